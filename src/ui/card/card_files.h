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

// The downloads and detaches of one card that are on their way. The card keeps it, since every complete
// load builds the files section anew while an answer must still reach the card: the answer reloads the
// card, and the section built then shows what still runs.
class CardFileWork : public QObject {
    Q_OBJECT

  public:
    // Fetches one file's content; done runs on the UI thread with nothing on success, else the failure.
    using Downloader =
        std::function<void(const std::string& blobId, std::function<void(std::exception_ptr)> done)>;
    // Reloads the card; after runs once that load has ended, whether it was applied or failed.
    using Reload = std::function<void(std::function<void()> after)>;

    // download absent: the card has no synchronisation controller, so nothing offers "Скачать".
    CardFileWork(Register& reg, Downloader download, Reload reload, QObject* parent = nullptr);

    Register& reg() const { return *reg_; }
    bool canDownload() const { return bool(download_); }
    const std::set<std::string>& downloading() const { return downloading_; }
    bool detaching(const std::string& linkId) const { return detaching_.count(linkId) > 0; }
    // Messages go to window, taken now, which outlives the card.
    void download(const std::string& blobId, QWidget* window);
    void detach(const std::string& linkId, QWidget* window);

  Q_SIGNALS:
    // What runs has changed: the shown section draws it.
    void changed();

  private:
    void reload(std::function<void()> after);

    Register* reg_;
    Downloader download_;
    Reload reload_;
    std::set<std::string> downloading_;
    std::set<std::string> detaching_;
};

class CardFiles : public QWidget {
  public:
    // work must outlive the section; the card owns it.
    CardFiles(CardFileWork& work, QWidget* parent = nullptr);
    // lost: the files recorded as here whose content is gone from the store.
    void display(const std::vector<Attachment>& attachments, bool archived,
                 const std::set<std::string>& lost = {});

    const std::set<std::string>& downloading() const { return work_->downloading(); }
    void download(const Attachment& attachment);
    void detach(const Attachment& attachment);

  private:
    void showPreview(FilePreview* preview, const Attachment& attachment, bool available);
    QWidget* tile(const Attachment& attachment);
    void redraw();

    QPointer<CardFileWork> work_;
    std::vector<Attachment> attachments_;
    std::set<std::string> lost_;
    bool archived_ = false;
    QVBoxLayout* layout_;
    QWidget* body_ = nullptr;
};

}  // namespace norvane
