/*
 * Shows a card's attachments as tiles and lets the user download absent content or detach a file.
 * CardFiles draws the tiles from the data last given to display(), while CardFileWork carries out
 * the requests and remembers which are under way. Its changed() signal makes CardFiles draw again,
 * so that spinners and disabled buttons follow the work; a reload is asked for when a download
 * ends or a detach succeeds. Pictures are decoded on pool threads into a shared cache, guarded by
 * a mutex, and handed back to the previews through the UI thread.
 */
#include "ui/card/card_files.h"

#include <QCache>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMutex>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRunnable>
#include <QThreadPool>
#include <QVBoxLayout>

#include "common/errors.h"
#include "common/uuid_form.h"
#include "platform/utf8_path.h"
#include "sync/api_exception.h"
#include "ui/card/card_sheet.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/layout.h"
#include "ui/kit/overlays.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/shell/async.h"
#include "ui/shell/labels.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

// The preview box; the tile takes the same width, and decoding aims at twice both measures.
constexpr int tileWidth = 140;
constexpr int previewHeight = 110;
// A picture larger than this in memory is not decoded at all (megabytes).
constexpr int decodeLimitMegabytes = 128;

// The mutex has to be held for reads too: QCache does no locking, and looking up an entry changes
// its order of use.
struct Previews {
    QMutex mutex;
    // Cost in kilobytes; about 32 megabytes of previews stay.
    QCache<QString, QImage> images{32 * 1024};
};

// Created at first use; C++ runs the initialisation once even when two threads arrive together.
Previews& previews() {
    static Previews shared;
    return shared;
}

// Gives a null image when the file cannot be read or decoded, or would need more memory than the
// allocation limit.
QImage decodePreview(const std::filesystem::path& file) {
    QImageReader reader(QString::fromStdString(utf8OfPath(file)));
    // Applies the orientation stored in the file, without which many phone photos would lie on
    // their side.
    reader.setAutoTransform(true);
    // Asked before decoding, so that the decoder can scale while it reads. A format that cannot
    // tell its size gives an invalid one, and the picture is then read in full.
    const QSize size = reader.size();
    if (size.isValid() && !size.isEmpty()) {
        // Twice the box, for screens with a scale of two; never larger than the picture itself.
        const QSize box(tileWidth * 2, previewHeight * 2);
        // Covers the box instead of fitting inside it: 4000 by 3000 becomes 293 by 220 for a box
        // of 280 by 220. A 200 by 150 picture would have to grow to that size, so it is read as it
        // is.
        const QSize scaled = size.scaled(box, Qt::KeepAspectRatioByExpanding);
        if (scaled.width() < size.width()) reader.setScaledSize(scaled);
    }
    return reader.read();
}

QString fileNameOf(const Attachment& attachment) {
    const auto& name = attachment.blob.originalFilename;
    // An absent and an empty name are treated alike, so the tile and the question before a detach
    // have something to show.
    return name && !name->empty() ? QString::fromStdString(*name) : QStringLiteral("файл");
}

}  // namespace

// The allocation limit is a setting of the whole process and holds for other QImageReader uses
// too. Since requests are made through this instance, it is in force before the first decode here.
PreviewCache& PreviewCache::instance() {
    static PreviewCache cache;
    // Decoding must never ask for more memory than a preview is worth.
    QImageReader::setAllocationLimit(decodeLimitMegabytes);
    return cache;
}

// The image is copied while the lock is held. QImage shares its pixels, so the copy is cheap, and
// it stays valid when the cache drops the entry later.
std::optional<QImage> PreviewCache::cached(const std::string& blobId) const {
    QMutexLocker lock(&previews().mutex);
    if (const QImage* image = previews().images.object(QString::fromStdString(blobId))) return *image;
    return std::nullopt;
}

void PreviewCache::request(const std::string& blobId, const std::filesystem::path& file, QObject* receiver,
                           std::function<void(const QImage&)> done) {
    // Held weakly, because the receiver may be destroyed while the picture is being decoded.
    QPointer<QObject> guard(receiver);
    // The job owns copies of the id and the path, as the caller's references may be gone before a
    // pool thread starts it.
    QThreadPool::globalInstance()->start([blobId, file, guard, done = std::move(done)] {
        QImage image = decodePreview(file);
        {
            // Taken only after decoding, so a slow picture does not make cached() wait on the UI
            // thread.
            QMutexLocker lock(&previews().mutex);
            // In kilobytes and at least 1: 293 by 220 pixels of 4 bytes are 257840 bytes, which
            // costs 251. A failed decode is stored as well, as a null image of cost 1, and is not
            // tried again while it stays in the cache.
            const int cost = std::max<qsizetype>(1, image.sizeInBytes() / 1024);
            // The cache takes ownership and may delete the new object at once if it costs more
            // than the whole capacity. Code after this line must use image, not the inserted
            // pointer.
            previews().images.insert(QString::fromStdString(blobId), new QImage(image), int(cost));
        }
        detail::postToUi(guard, [done, image] { done(image); });
    });
}

// Decodes already under way still insert their pictures afterwards.
void PreviewCache::clear() {
    QMutexLocker lock(&previews().mutex);
    previews().images.clear();
}

FilePreview::FilePreview(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("file-preview"));
    setFixedSize(tileWidth, previewHeight);
}

void FilePreview::setPicture(const QImage& picture) {
    // A failed decode arrives as a null image, from the cache or from the background, and ends up
    // as the document icon.
    if (picture.isNull()) return setIcon(Shown::document);
    picture_ = picture;
    shown_ = Shown::picture;
    update();
}

// Letting go of the picture frees its pixels once the cache has dropped them too. Together with
// setPicture() this keeps picture_ filled only while shown_ says picture.
void FilePreview::setIcon(Shown icon) {
    shown_ = icon;
    picture_ = QImage();
    update();
}

void FilePreview::paintEvent(QPaintEvent*) {
    const Theme& theme = ThemeController::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    box.addRoundedRect(QRectF(rect()), 10, 10);
    // Set before the background and the picture are drawn, so that both get the rounded corners.
    painter.setClipPath(box);
    painter.fillRect(rect(), theme.surfaceContainerHighest);
    if (shown_ == Shown::picture) {
        // Filled and clipped to the box, centred.
        const QSize scaled = picture_.size().scaled(size(), Qt::KeepAspectRatioByExpanding);
        // The offsets turn negative on the side that overflows: a 400 by 200 picture in the 140 by
        // 110 box is scaled to 220 by 110 and starts at x = -40, losing 40 pixels left and right.
        const QRect target(QPoint((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled);
        painter.drawImage(target, picture_);
        return;
    }
    QPen pen(theme.onSurfaceVariant, 2);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const QPointF centre = QRectF(rect()).center();
    if (shown_ == Shown::document) {
        // A page with a folded corner and three lines.
        const QRectF page(centre.x() - 14, centre.y() - 18, 28, 36);
        QPainterPath outline;
        outline.moveTo(page.topLeft());
        // Stopping 9 short of the right edge and going on 9 below the top cuts the corner off at a
        // slant.
        outline.lineTo(page.right() - 9, page.top());
        outline.lineTo(page.right(), page.top() + 9);
        outline.lineTo(page.bottomRight());
        outline.lineTo(page.bottomLeft());
        outline.closeSubpath();
        painter.drawPath(outline);
        for (int i = 0; i < 3; ++i) {
            // The lines lie 16, 22 and 28 below the top of the page, under the cut corner and
            // within its height of 36.
            const double y = page.top() + 16 + i * 6;
            painter.drawLine(QPointF(page.left() + 6, y), QPointF(page.right() - 6, y));
        }
    } else {
        // A cloud, struck through.
        QPainterPath cloud;
        cloud.addEllipse(QPointF(centre.x() - 9, centre.y() + 2), 9, 8);
        cloud.addEllipse(QPointF(centre.x() + 2, centre.y() - 4), 11, 11);
        cloud.addEllipse(QPointF(centre.x() + 12, centre.y() + 3), 8, 7);
        // simplified() merges the three overlapping ellipses into one outline; otherwise their
        // arcs would show inside the cloud.
        painter.drawPath(cloud.simplified());
        painter.drawLine(QPointF(centre.x() - 18, centre.y() - 16),
                         QPointF(centre.x() + 20, centre.y() + 16));
    }
}

// The register is kept by address and has to outlive this object. Both functions may be empty:
// without a downloader download() does nothing, and without a reload function reload() only emits
// changed() and runs what follows.
CardFileWork::CardFileWork(Register& reg, Downloader download, Reload reload, QObject* parent)
    : QObject(parent), reg_(&reg), download_(std::move(download)), reload_(std::move(reload)) {
    setObjectName(QStringLiteral("card-file-work"));
}

// The signal goes out first, so the tiles lose their spinner or disabled button without waiting
// for new data. Callers must therefore take the id out of its set before calling this. With a
// reload function, after is passed on to it; else it runs here.
void CardFileWork::reload(std::function<void()> after) {
    Q_EMIT changed();
    if (reload_) {
        reload_(std::move(after));
    } else if (after) {
        after();
    }
}

void CardFileWork::download(const std::string& blobId, QWidget* window) {
    // A blob already on its way is not requested again, so one answer belongs to one entry in the
    // set.
    if (!download_ || downloading_.count(blobId)) return;
    // Marked before the downloader is called, so that even an immediate answer finds the entry to
    // erase.
    downloading_.insert(blobId);
    Q_EMIT changed();
    // The window and this object can each be gone when the answer comes. They are checked
    // separately: the message needs only the window, the bookkeeping only this object.
    QPointer<QWidget> messages(window);
    QPointer<CardFileWork> self(this);
    download_(blobId, [self, messages, blobId](std::exception_ptr failure) {
        // The failures named below turn into a message; any other is set aside here and reported
        // once the bookkeeping is done.
        std::exception_ptr unhandled;
        QString message = QStringLiteral("Файл скачан и проверен");
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const ApiException& refused) {
                message = QStringLiteral("Сервер отказал: ") + QString::fromStdString(refused.message());
            } catch (const FileTransferError& error) {
                message = QString::fromStdString(error.message());
            } catch (const NetworkFailure& error) {
                message = QString::fromStdString(error.message());
            } catch (const AuthRequired& error) {
                message = QString::fromStdString(error.message());
            } catch (...) {
                unhandled = std::current_exception();
            }
        }
        if (!unhandled && messages) SnackBar::show(messages, message);
        if (self) {
            // Erased after a failure too, or the tile would keep its spinner and the file could
            // not be requested again.
            self->downloading_.erase(blobId);
            self->reload({});
        }
        // Comes last, so that the mark is already gone whatever the reporter does.
        if (unhandled) FailureReporter::report(unhandled);
    });
}

// Works on the link and not on the blob: the same file can be attached in several places, and each
// link is detached by itself.
void CardFileWork::detach(const std::string& linkId, QWidget* window) {
    if (detaching_.count(linkId)) return;
    detaching_.insert(linkId);
    Q_EMIT changed();
    QPointer<QWidget> messages(window);
    QPointer<CardFileWork> self(this);
    // Captured separately, so that the operation does not reach through this object, which may be
    // destroyed in the meantime.
    Register* reg = reg_;
    // Stays silent when the window has closed.
    auto tell = [messages](const QString& message) {
        if (messages) SnackBar::show(messages, message);
    };
    // Owned by the window, so that the answer is told even when the card has closed meanwhile.
    runAsync(
        window ? static_cast<QObject*>(window) : this, *reg,
        [reg, linkId] { return reg->operations().detachAttachment(linkId); },
        [self, linkId, tell](std::int64_t others) {
            // The count goes into the text as the number of links the file still has: 0 picks the
            // first sentence, 2 ends the second one with "2.".
            const QString message = others == 0
                                        ? QStringLiteral("Файл откреплён. Сам файл остался на устройстве.")
                                        : QStringLiteral("Файл откреплён здесь; у него ещё привязок: ") +
                                              QString::number(others) + ".";
            // With this object gone there is no mark to remove and nothing to reload; only the
            // message is left to give.
            if (!self) return tell(message);
            self->detaching_.erase(linkId);
            // The message is passed along as the step after the reload and not shown right away.
            self->reload([tell, message] { tell(message); });
        },
        {[self, linkId] {
             // Unlike the path above, this removes the mark and redraws without asking for a
             // reload.
             if (!self) return;
             self->detaching_.erase(linkId);
             Q_EMIT self->changed();
         },
         [tell](std::exception_ptr failure) {
             try {
                 // Rethrown to find its type: a refusal is told to the user and answered with
                 // true, anything else gives false to say that it was not dealt with here.
                 std::rethrow_exception(failure);
             } catch (const OperationRefused& refused) {
                 tell(QString::fromStdString(refused.message()));
                 return true;
             } catch (...) {
                 return false;
             }
         }});
}

CardFiles::CardFiles(CardFileWork& work, QWidget* parent)
    : QWidget(parent), work_(&work), layout_(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("card-files"));
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(8);
    auto* title = new QLabel(QStringLiteral("Фото и файлы"));
    title->setProperty("role", QStringLiteral("title"));
    title->setFont(typeFont(TypeRole::title));
    layout_->addWidget(title);
    // Tiles keep no state of their own about running work; each signal builds them anew from what
    // CardFileWork remembers.
    connect(&work, &CardFileWork::changed, this, &CardFiles::redraw);
}

void CardFiles::display(const std::vector<Attachment>& attachments, bool archived,
                        const std::set<std::string>& lost) {
    // Copies are kept because redraw() also runs on later signals, when the caller's arguments no
    // longer exist.
    attachments_ = attachments;
    archived_ = archived;
    lost_ = lost;
    redraw();
}

void CardFiles::redraw() {
    // Not deleted at once: a click on a button inside the old body can lead here through
    // download() and changed(), and the button must survive until its own signal has been
    // delivered.
    if (body_) body_->deleteLater();
    body_ = new QWidget;
    if (attachments_.empty()) {
        auto* layout = new QVBoxLayout(body_);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* none = new QLabel(QStringLiteral("файлов нет"));
        none->setObjectName(QStringLiteral("files-none"));
        layout->addWidget(none);
    } else {
        auto* flow = new FlowLayout(body_, 12);
        for (const Attachment& attachment : attachments_) flow->addWidget(tile(attachment));
    }
    layout_->addWidget(body_);
    // Shown at once, so that no layout in between measures the section without its tiles.
    body_->show();
}

// The picture of an image that is here (read in the background the first time), else the icon of a
// document or of content that is not here.
void CardFiles::showPreview(FilePreview* preview, const Attachment& attachment, bool available) {
    // Tested first, because the cache may still hold a picture whose file is gone from the device.
    if (!available) {
        preview->setIcon(FilePreview::Shown::missing);
    } else if (!attachment.isImage()) {
        preview->setIcon(FilePreview::Shown::document);
    } else if (auto cached = PreviewCache::instance().cached(attachment.blob.id)) {
        preview->setPicture(*cached);
    } else {
        // Shown until the decoded picture arrives, and for good when there is no file to read.
        preview->setIcon(FilePreview::Shown::document);
        std::optional<std::filesystem::path> file;
        try {
            if (const auto files = work_->reg().storedFiles()) file = files->fileOf(attachment.blob);
        } catch (const FileStoreError&) {
            // A storage key the store refuses names no file: the document icon stays.
        }
        if (file) {
            // A redraw can discard this preview during the decode. The picture still reaches the
            // cache, where the next tile for the blob finds it.
            QPointer<FilePreview> target(preview);
            PreviewCache::instance().request(attachment.blob.id, *file, preview,
                                             [target](const QImage& image) {
                                                 if (target) target->setPicture(image);
                                             });
        }
    }
}

QWidget* CardFiles::tile(const Attachment& attachment) {
    auto* tile = new QWidget;
    // Named after the link, as two tiles may show the same blob through different links.
    tile->setObjectName(QStringLiteral("file-") + QString::fromStdString(attachment.link.id));
    tile->setFixedWidth(tileWidth);
    auto* layout = new QVBoxLayout(tile);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);
    auto* preview = new FilePreview;
    layout->addWidget(preview);
    // Content recorded as here but gone from the store is shown as content that is not here.
    const bool available = attachment.isAvailable() && !lost_.count(attachment.blob.id);
    showPreview(preview, attachment, available);
    auto* name = new ClampLabel(fileNameOf(attachment), 1);
    name->setObjectName(QStringLiteral("file-name"));
    name->setSmall();
    layout->addWidget(name);
    // A link to an event may come without the event itself; the label is then looked up for an
    // empty type.
    const QString where =
        attachment.target == AttachmentTarget::event
            ? QStringLiteral("к записи: ") +
                  eventTypeLabel(attachment.event ? attachment.event->eventType : std::string())
            : QStringLiteral("к экземпляру");
    auto* whereLine = smallText(where);
    whereLine->setObjectName(QStringLiteral("file-target"));
    layout->addWidget(whereLine);
    if (!available) {
        auto* missing = smallText(QStringLiteral("содержимого нет на устройстве"));
        missing->setObjectName(QStringLiteral("file-missing"));
        layout->addWidget(missing);
        // Only a file record of the UUID form names a download path the store accepts.
        if (work_->canDownload() && isUuidForm(attachment.blob.id)) {
            // Looked up by blob, so all tiles of the same file show the spinner together.
            if (work_->downloading().count(attachment.blob.id)) {
                auto* spinner = new Spinner(16);
                spinner->setObjectName(QStringLiteral("downloading-") +
                                       QString::fromStdString(attachment.blob.id));
                // In line with the text of the compact buttons under it.
                auto* line = new QHBoxLayout;
                line->setContentsMargins(6, 2, 0, 2);
                line->addWidget(spinner);
                line->addStretch();
                layout->addLayout(line);
            } else {
                auto* button = new QPushButton(QStringLiteral("Скачать"));
                button->setObjectName(QStringLiteral("download-") +
                                      QString::fromStdString(attachment.blob.id));
                button->setProperty("compact", true);
                // The attachment is captured by value, since the next display() replaces the
                // vector this reference points into.
                connect(button, &QPushButton::clicked, this, [this, attachment] { download(attachment); });
                layout->addWidget(button, 0, Qt::AlignLeft);
            }
        }
    }
    // An archived card offers no detaching, though its absent files can still be downloaded.
    if (!archived_) {
        auto* button = new QPushButton(QStringLiteral("Открепить"));
        button->setObjectName(QStringLiteral("detach-") + QString::fromStdString(attachment.link.id));
        button->setProperty("compact", true);
        // A detach on its way is not asked for twice.
        button->setEnabled(!work_->detaching(attachment.link.id));
        connect(button, &QPushButton::clicked, this, [this, attachment] { detach(attachment); });
        layout->addWidget(button, 0, Qt::AlignLeft);
    }
    // Takes the spare height, so that the parts of a short tile stay together at the top.
    layout->addStretch();
    return tile;
}

void CardFiles::download(const Attachment& attachment) {
    // The window is passed for the messages because it outlives the tiles, which the next redraw
    // replaces.
    if (work_) work_->download(attachment.blob.id, window());
}

void CardFiles::detach(const Attachment& attachment) {
    // Checked here as well as at the button, so that the question is not asked for a link already
    // being detached.
    if (archived_ || !work_ || work_->detaching(attachment.link.id)) return;
    const QString name = fileNameOf(attachment);
    const QString text = QStringLiteral("«") + name + QStringLiteral("» перестанет показываться ") +
                         (attachment.target == AttachmentTarget::event ? QStringLiteral("у этой записи")
                                                                       : QStringLiteral("у этой карточки")) +
                         QStringLiteral(
                             ". Сам файл не удаляется: он остаётся на устройстве, а если привязан ещё "
                             "куда-то, виден там.");
    // The question may be answered after this section has gone, so the handler holds weak pointers
    // and its own copy of the link id and never uses this.
    QPointer<CardFileWork> work(work_);
    QPointer<QWidget> window = this->window();
    const std::string linkId = attachment.link.id;
    auto* dialog =
        ConfirmDialog::ask(this, QStringLiteral("Открепить файл?"), text, QStringLiteral("Открепить"),
                           QStringLiteral("Отмена"), [work, window, linkId](bool accepted) {
                               // The work object checks again whether the link is already being
                               // detached. If the window has closed, detach() gets null, takes
                               // itself as the receiver and shows no message.
                               if (accepted && work) work->detach(linkId, window);
                           });
    dialog->acceptButton()->setObjectName(QStringLiteral("detach-confirm"));
}

}  // namespace norvane
