#pragma once

// The section "Фото и файлы" of the device card: every file on the device or on one of its entries, an
// image previewed when its content is here, a download for content that is not, and detaching.

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/register.h"

class QVBoxLayout;

namespace norvane {

class FlowLayout;

// Decodes previews off the UI thread, scaled while decoding and within an allocation limit, and keeps
// them per file record. A file that cannot be decoded has no preview.
class PreviewCache {
  public:
    static PreviewCache& instance();
    // The preview when it is decoded already.
    std::optional<QImage> cached(const std::string& blobId) const;
    // Decodes file on a worker thread; done runs on the UI thread while receiver lives, with a null image
    // when the file cannot be decoded.
    void request(const std::string& blobId, const std::filesystem::path& file, QObject* receiver,
                 std::function<void(const QImage&)> done);
    // For tests: forgets everything decoded.
    void clear();
};

// The preview box of a tile: the picture clipped to it, or the icon of a document or of missing content.
class FilePreview : public QWidget {
  public:
    enum class Shown { picture, document, missing };
    explicit FilePreview(QWidget* parent = nullptr);
    void setPicture(const QImage& picture);
    void setIcon(Shown icon);
    Shown shown() const { return shown_; }
    QSize sizeHint() const override { return {140, 110}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Shown shown_ = Shown::document;
    QImage picture_;
};

class CardFiles : public QWidget {
  public:
    // Fetches one file's content; done runs on the UI thread with nothing on success, else the failure.
    using Downloader =
        std::function<void(const std::string& blobId, std::function<void(std::exception_ptr)> done)>;
    // Reloads the card; after runs once the card shows the new data.
    using Reload = std::function<void(std::function<void()> after)>;

    // The blobs whose download runs; the card keeps it, so that it outlives a section built anew.
    using Downloading = std::shared_ptr<std::set<std::string>>;

    // download absent: the card has no synchronisation controller, so nothing offers "Скачать".
    CardFiles(Register& reg, Downloader download, Reload reload, Downloading downloading = {},
              QWidget* parent = nullptr);
    void display(const std::vector<Attachment>& attachments, bool archived);

    const std::set<std::string>& downloading() const { return *downloading_; }
    void download(const Attachment& attachment);
    void detach(const Attachment& attachment);

  private:
    QWidget* tile(const Attachment& attachment);
    void redraw();

    Register* reg_;
    Downloader download_;
    Reload reload_;
    std::vector<Attachment> attachments_;
    bool archived_ = false;
    Downloading downloading_;
    QVBoxLayout* layout_;
    QWidget* body_ = nullptr;
};

}  // namespace norvane
