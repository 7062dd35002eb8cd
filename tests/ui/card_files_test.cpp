/*
 * Checks how a device's attached files are listed, previewed, downloaded and detached, over a real
 * database, file store and worker. A test first writes records and content, then shows them in one
 * of two ways: showFiles() puts a bare CardFiles section over a CardFileWork whose reloads are
 * counted, while openCard() builds the whole device card. Widgets are then found by object names
 * made of link or blob ids, and waitFor() lets the event loop deliver the worker's answers. A test
 * that needs downloads calls makeController() first, since both ways take the controller as it
 * stands at that moment.
 */
#include "ui/card/card_files.h"

#include <QBuffer>
#include <QImage>
#include <atomic>

#include "card_test_support.h"
#include "common/sha256.h"
#include "data/file_store.h"
#include "data/identifiers.h"
#include "platform/protected_store.h"
#include "support/fake_sync_server.h"
#include "sync/sync_controller.h"
#include "ui/card/device_card.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/overlays.h"
#include "worker_settle.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;

class CardFilesTest : public test::CardFixture {
  protected:
    ~CardFilesTest() override {
        // The controller was built over db(), files() and tokens, so it is disposed and destroyed
        // before the tokens are cleared and before the base destructor closes the register.
        if (sync) sync->dispose();
        sync.reset();
        try {
            tokens.clear();
        } catch (const TokenStoreError&) {
            // No password store answers here, so nothing was kept in one.
        }
    }
    // A file saved on an entry of the shown device, as the entry sheet saves it.
    void attachToEntry(const std::string& name, const std::filesystem::path& source) {
        // A new entry is made on each call, so attaching the same document twice gives two entries
        // with a link each, not a second link on one entry.
        const std::string eventId = newUuid();
        operations().addEntry(shown.id, eventId, true, QuickEntryKind::fault, std::nullopt, "Снимок");
        files().attach(eventId, name, source);
    }
    // A picture in the format its name says (PNG or JPEG, the forms of a phone's photo).
    std::filesystem::path picture(const std::string& name = "picture.png") {
        const std::filesystem::path file = sources.path() / name;
        QImage image(800, 600, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        // With no format given, QImage::save picks the writer from the file's suffix. The check is
        // an EXPECT because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(image.save(QString::fromStdString(file.string()))) << "no image writer for " << name;
        return file;
    }
    // A file record whose content is only on the server.
    std::string remoteFile(const std::string& bytes, const std::string& name) {
        const std::string id = newUuid();
        const std::filesystem::path scratch = sources.path() / ("remote-" + id);
        // The stream is a temporary, so it is closed and flushed at the end of this statement; the
        // hash below then reads the complete file.
        std::ofstream(scratch, std::ios::binary) << bytes;
        // The row carries the true hash and size of the bytes, but nothing is put in the file
        // store. That is what makes the content count as missing here, while a download of the
        // same bytes can still match the record.
        auto blob =
            FileBlobsCompanion::insert(id, sha256OfFile(scratch), std::int64_t(bytes.size()), systemNow());
        blob.originalFilename = name;
        // Recorded as a PDF whatever the name says; a test that wants a picture preview has to
        // update the row to an image type.
        blob.mimeType = std::string("application/pdf");
        db().fileBlobs().insert(blob);
        auto link = AttachmentLinksCompanion::insert(newUuid(), id, systemNow());
        // Linked to the device itself, not to an entry, so the tile names the device as its
        // target.
        link.deviceId = shown.id;
        db().attachmentLinks().insert(link);
        return id;
    }
    void makeController() {
        SyncController::Options options;
        // An hour outlasts a test, so the interval does not come round during one. The two 3 s
        // timeouts add up to 6 s, within the 10 s that waitFor() allows.
        options.interval = 1h;
        options.api.headTimeout = 3s;
        options.api.bodyTimeout = 3s;
        sync = std::make_unique<SyncController>(db(), tokens, folder.path() / "backups", files(),
                                                "linux/0.1.0+0/stage", std::move(options));
        sync->start();
    }
    // The first call builds the work and the section; later calls just hand the same section a
    // fresh list. The reload callback keeps the archived flag of that first call.
    void showFiles(bool archived = false) {
        if (!section) {
            // Stays an empty function when makeController() has not run, and the section then
            // offers no download.
            CardFileWork::Downloader download;
            if (sync) {
                download = [this](const std::string& blobId, std::function<void(std::exception_ptr)> done) {
                    sync->downloadFile(blobId, std::move(done));
                };
            }
            work = std::make_unique<CardFileWork>(reg(), download,
                                                  [this, archived](std::function<void()> after) {
                                                      // The reload is counted and the new list displayed
                                                      // before the continuation runs, so what the section
                                                      // does afterwards meets the updated tiles.
                                                      ++reloads;
                                                      showFiles(archived);
                                                      if (after) after();
                                                  });
            section = new CardFiles(*work, window.get());
            section->resize(800, 600);
            section->show();
        }
        // The read goes through the worker's queue, so it sees whatever was queued there earlier,
        // a detach included.
        section->display(onWorker([&] { return reg().attachments().ofDevice(shown.id); }), archived);
    }
    FilePreview* previewOf(const Attachment& attachment) {
        // The tile is looked up by link id, not blob id, because two links may share one blob.
        // Null comes back while no such tile exists, for instance during a rebuild.
        QWidget* tile = find("file-" + QString::fromStdString(attachment.link.id));
        return tile ? dynamic_cast<FilePreview*>(tile->findChild<QWidget*>("file-preview")) : nullptr;
    }
    // The card as the application builds it, with the controller when one was made.
    DeviceCard* openCard() {
        card = new DeviceCard(reg(), shown.id, nullptr, sync.get(), defaultCardParts(), window.get());
        card->resize(900, 900);
        card->show();
        bool loaded = false;
        // The lambda writes to a local by reference, so the connection is cut before returning;
        // otherwise a later reload would write into a frame that is gone.
        QObject::connect(card, &DeviceCard::loaded, card, [&loaded] { loaded = true; });
        EXPECT_TRUE(waitFor([&] { return loaded; }));
        QObject::disconnect(card, &DeviceCard::loaded, card, nullptr);
        return card;
    }
    Attachment onlyAttachment() {
        const auto attachments = onWorker([&] { return reg().attachments().ofDevice(shown.id); });
        EXPECT_EQ(attachments.size(), 1u);
        // A failed EXPECT does not stop the function, so at() is used: on an empty list it throws
        // instead of reading past the end.
        return attachments.at(0);
    }
    void acceptDialog() {
        // A dialog already answered can still be a child of the window until its deletion is
        // processed, so its mere presence proves nothing; one that is not done is awaited.
        ASSERT_TRUE(waitFor([&] {
            for (auto* dialog : window->findChildren<ConfirmDialog*>()) {
                if (!dialog->isDone()) return true;
            }
            return false;
        }));
        for (auto* dialog : window->findChildren<ConfirmDialog*>()) {
            if (!dialog->isDone()) dialog->acceptButton()->click();
        }
    }
    QString snack() {
        auto* bar = window->findChild<SnackBar*>();
        // A hidden bar counts as no message. The empty string differs from the texts awaited, so a
        // polling test simply goes on waiting.
        return bar && bar->isVisible() ? bar->text() : QString();
    }

    // Can be created in a member initialiser because the base constructor has already opened the
    // register.
    Device shown = device("Насос", "Н-4");
    test::FakeSyncServer server;
    // Declared before sync, which is built over it, so that it is also destroyed after it.
    SecureTokenStore tokens{"norvane.tokens.card-files", makeProtectedStore()};
    std::unique_ptr<SyncController> sync;
    std::unique_ptr<CardFileWork> work;
    // Both widgets are children of the window, which deletes them; these are plain pointers for
    // the tests to reach them by.
    CardFiles* section = nullptr;
    DeviceCard* card = nullptr;
    // Counts the reloads asked for through showFiles(); a card made by openCard() reloads itself
    // and leaves this at 0.
    int reloads = 0;
};

TEST_F(CardFilesTest, TilesPreviewImagesHereAndShowIconsForDocumentsAndMissingContent) {
    // The cache is shared by the whole process, so it is emptied to make the entry read below come
    // from this test's own decode.
    PreviewCache::instance().clear();
    attachToEntry("щиток.png", picture());
    const std::filesystem::path document = sources.path() / "акт.pdf";
    std::ofstream(document, std::ios::binary) << "%PDF-1.4 акт";
    attachToEntry("акт.pdf", document);
    const std::string remote = remoteFile("далёкий файл", "паспорт.pdf");
    showFiles();

    const auto attachments = onWorker([&] { return reg().attachments().ofDevice(shown.id); });
    ASSERT_EQ(attachments.size(), 3u);
    // The picture has to be decoded first, so this tile is waited for; the other two are then
    // checked as they stand.
    ASSERT_TRUE(waitFor([&] { return previewOf(attachments[0])->shown() == FilePreview::Shown::picture; }));
    EXPECT_EQ(previewOf(attachments[1])->shown(), FilePreview::Shown::document);
    EXPECT_EQ(previewOf(attachments[2])->shown(), FilePreview::Shown::missing);
    // Decoded at the size of the box, not of the picture.
    const auto cached = PreviewCache::instance().cached(attachments[0].blob.id);
    ASSERT_TRUE(cached);
    // The bound is 560 pixels against the 800 of picture(), so a decode at full size fails here.
    EXPECT_LE(cached->width(), 280 * 2);
    EXPECT_LT(cached->width(), 800);

    QWidget* tile = find("file-" + QString::fromStdString(attachments[0].link.id));
    // The target text follows the link: this file hangs on the fault entry made by
    // attachToEntry(), the remote one below on the device directly.
    EXPECT_EQ(tile->findChild<QLabel*>("file-target")->text().toStdString(), "к записи: Неисправность");
    QWidget* far = find("file-" + QString::fromStdString(attachments[2].link.id));
    EXPECT_EQ(far->findChild<QLabel*>("file-target")->text().toStdString(), "к экземпляру");
    EXPECT_EQ(far->findChild<QLabel*>("file-missing")->text().toStdString(), "содержимого нет на устройстве");
    EXPECT_EQ(far->findChild<QAbstractButton*>("download-" + QString::fromStdString(remote)), nullptr)
        << "no controller, no download";
}

TEST_F(CardFilesTest, AJpegPhotoIsDecodedIntoItsPreviewAsAPngIs) {
    // The build must ship the JPEG decoder (Qt's image format plugin) beside the application; without it the
    // tile falls back to the document icon.
    PreviewCache::instance().clear();
    attachToEntry("щиток.jpg", picture("щиток.jpg"));
    showFiles();
    const auto attachments = onWorker([&] { return reg().attachments().ofDevice(shown.id); });
    ASSERT_EQ(attachments.size(), 1u);
    // The decoded picture (a null one when no decoder read it) is cached before the tile is told.
    ASSERT_TRUE(waitFor([&] { return PreviewCache::instance().cached(attachments[0].blob.id).has_value(); }));
    const auto cached = PreviewCache::instance().cached(attachments[0].blob.id);
    ASSERT_FALSE(cached->isNull()) << "the JPEG was not decoded";
    EXPECT_TRUE(waitFor([&] { return previewOf(attachments[0])->shown() == FilePreview::Shown::picture; }));
    EXPECT_LT(cached->width(), 800);
    const QColor middle = cached->pixelColor(cached->width() / 2, cached->height() / 2);
    // JPEG is lossy, so the colour is compared with a margin. Dark cyan has green 128 and red 0:
    // green may come out from 120 to 136, red up to 8.
    EXPECT_NEAR(middle.green(), QColor(Qt::darkCyan).green(), 8);
    EXPECT_NEAR(middle.red(), QColor(Qt::darkCyan).red(), 8);
}

TEST_F(CardFilesTest, AFileThatCannotBeDecodedShowsTheDocumentIcon) {
    const std::filesystem::path broken = sources.path() / "снимок.heic";
    std::ofstream(broken, std::ios::binary) << "ftypheic not really";
    attachToEntry("снимок.heic", broken);
    showFiles();
    const auto attachments = onWorker([&] { return reg().attachments().ofDevice(shown.id); });
    ASSERT_EQ(attachments.size(), 1u);
    // The file counts as an image although its bytes are none, so the preview does go through a
    // decoding attempt, and the icon below is the result of its failure.
    ASSERT_TRUE(attachments[0].isImage());
    // has_value() is true for a cached null image too, so this wait ends once the failed attempt
    // has been recorded.
    ASSERT_TRUE(waitFor([&] { return PreviewCache::instance().cached(attachments[0].blob.id).has_value(); }));
    // The cache is filled before the tile hears of it, so the queued notice gets its turn before
    // the tile is examined.
    test::drainUi();
    EXPECT_EQ(previewOf(attachments[0])->shown(), FilePreview::Shown::document);
}

TEST_F(CardFilesTest, DownloadingSignedOutTellsToSignInAndLeavesTheTile) {
    const std::string remote = remoteFile("далёкий файл", "паспорт.pdf");
    // Made before showFiles(), which would otherwise build the section without a download. Nobody
    // signs in, so the attempt has to fail.
    makeController();
    showFiles();
    click("download-" + QString::fromStdString(remote));
    // The click marks the blob as downloading at once, before an answer can arrive.
    EXPECT_TRUE(section->downloading().count(remote));
    ASSERT_TRUE(waitFor([&] { return section->downloading().empty(); }));
    EXPECT_EQ(snack().toStdString(), "Чтобы скачать файл, войдите на сервер");
    // A failed download also asks for a reload, and just one; after it the tile offers the button
    // again.
    EXPECT_EQ(reloads, 1);
    EXPECT_TRUE(visible("download-" + QString::fromStdString(remote)));
}

TEST_F(CardFilesTest, DetachingTellsHowManyLinksTheFileKeeps) {
    const std::filesystem::path document = sources.path() / "акт.pdf";
    std::ofstream(document, std::ios::binary) << "%PDF-1.4 акт";
    attachToEntry("акт.pdf", document);
    attachToEntry("акт.pdf", document);
    showFiles();
    auto attachments = onWorker([&] { return reg().attachments().ofDevice(shown.id); });
    ASSERT_EQ(attachments.size(), 2u);
    // Equal bytes are stored as one blob, which is what gives the count in the message below
    // something to count.
    ASSERT_EQ(attachments[0].blob.id, attachments[1].blob.id) << "one content, two links";

    click("detach-" + QString::fromStdString(attachments[0].link.id));
    auto* dialog = window->findChild<ConfirmDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QLabel*>("confirm-text")->text().toStdString(),
              "«акт.pdf» перестанет показываться у этой записи. Сам файл не удаляется: он остаётся на "
              "устройстве, а "
              "если привязан ещё куда-то, виден там.");
    dialog->acceptButton()->click();
    // One of two links is gone, so 2 - 1 = 1 remains and is named. The second detach leaves 0 and
    // gets the other wording.
    ASSERT_TRUE(waitFor([&] { return reloads == 1; }));
    EXPECT_EQ(snack().toStdString(), "Файл откреплён здесь; у него ещё привязок: 1.");

    attachments = onWorker([&] { return reg().attachments().ofDevice(shown.id); });
    ASSERT_EQ(attachments.size(), 1u);
    click("detach-" + QString::fromStdString(attachments[0].link.id));
    // The dialog answered earlier may still be among the window's children, so the search is for
    // one that is not done.
    ASSERT_TRUE(waitFor([&] {
        for (auto* shownDialog : window->findChildren<ConfirmDialog*>()) {
            if (!shownDialog->isDone()) return true;
        }
        return false;
    }));
    for (auto* shownDialog : window->findChildren<ConfirmDialog*>()) {
        if (!shownDialog->isDone()) shownDialog->acceptButton()->click();
    }
    ASSERT_TRUE(waitFor([&] { return reloads == 2; }));
    EXPECT_EQ(snack().toStdString(), "Файл откреплён. Сам файл остался на устройстве.");
    EXPECT_TRUE(visible("files-none"));
}

TEST_F(CardFilesTest, AnArchivedCardListsFilesWithoutDetaching) {
    const std::filesystem::path document = sources.path() / "акт.pdf";
    std::ofstream(document, std::ios::binary) << "%PDF-1.4 акт";
    attachToEntry("акт.pdf", document);
    showFiles(true);
    const auto attachments = onWorker([&] { return reg().attachments().ofDevice(shown.id); });
    ASSERT_EQ(attachments.size(), 1u);
    // visible() is false both for a missing widget and for a hidden one, so either way of leaving
    // the button out passes.
    EXPECT_FALSE(visible("detach-" + QString::fromStdString(attachments[0].link.id)));
}

// Runs only inside a private keyring session (tests/with_keyring.sh), where signing in can keep its tokens.
TEST_F(CardFilesTest, KeyringDownloadSignedInFetchesTheFileAndThePreviewAppears) {
    if (qEnvironmentVariableIsEmpty("NORVANE_KEYRING_SESSION"))
        GTEST_SKIP() << "needs a private keyring session";
    QImage image(640, 480, QImage::Format_RGB32);
    image.fill(Qt::darkRed);
    QByteArray png;
    {
        // The inner scope closes the buffer before the byte array is read.
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
    }
    const std::string bytes = png.toStdString();
    const std::string remote = remoteFile(bytes, "табличка.png");
    FileBlobsCompanion change;
    // remoteFile() records a PDF; without this change the tile would not be treated as a picture
    // after the download.
    change.mimeType = std::string("image/png");
    db().fileBlobs().update(change, "id = ?", params(remote));
    server.addUser("ivanov", "пароль", "Иванов И. И.");
    // The server hands out the very bytes whose hash and size the record holds, so the downloaded
    // content matches it.
    server.putFile(remote, bytes);
    makeController();
    bool signedIn = false;
    sync->signIn("ivanov", "пароль", server.url(), [&](std::exception_ptr failure) {
        // A failed ASSERT leaves just this lambda; signedIn then stays false and the wait below
        // runs out.
        ASSERT_FALSE(failure);
        signedIn = true;
    });
    // Signing in may be followed by further work of the controller, so the download starts once it
    // is idle too.
    ASSERT_TRUE(waitFor([&] { return signedIn && !sync->busy(); }));
    showFiles();
    click("download-" + QString::fromStdString(remote));
    ASSERT_TRUE(waitFor([&] { return section->downloading().empty(); }));
    EXPECT_EQ(snack().toStdString(), "Файл скачан и проверен");
    // Read again after the download, because an Attachment fetched earlier would still describe
    // the missing content.
    const auto attachments = onWorker([&] { return reg().attachments().ofDevice(shown.id); });
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_TRUE(attachments[0].isAvailable());
    ASSERT_TRUE(waitFor([&] { return previewOf(attachments[0])->shown() == FilePreview::Shown::picture; }));
}

// Holds the card's reads on the worker once armed, until released; everything queued behind waits too.
class ReadHold {
  public:
    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }
    // On the worker.
    void enter() {
        // Unarmed reads pass straight through. The first armed one disarms the hold, so one read
        // is stopped per arm(), reports that it got here and sleeps. If release() came first, the
        // predicate is already true and it does not sleep at all.
        std::unique_lock lock(mutex_);
        if (!armed_) return;
        armed_ = false;
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    bool reached() {
        std::lock_guard lock(mutex_);
        return reached_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        // Stays set for the life of the object, so a hold that was released once does not stop a
        // read again; a test needs a new one for that.
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool reached_ = false;
    bool released_ = false;
};

TEST_F(CardFilesTest, ADetachAnsweredAfterTheCardReloadedIsShownOnTheRebuiltSection) {
    const std::filesystem::path document = sources.path() / "акт.pdf";
    std::ofstream(document, std::ios::binary) << "%PDF-1.4 акт";
    attachToEntry("акт.pdf", document);
    // Read before the hold is armed: onWorker() loops until its work has run, so calling it while
    // the worker is held would never return.
    const Attachment attached = onlyAttachment();
    auto hold = std::make_shared<ReadHold>();
    // Set after the first load, which openCard() waits for. The lambda shares ownership of the
    // hold, so it lives as long as the card can call it.
    openCard()->setBeforeRead([hold](CardRead read) {
        if (read == CardRead::card) hold->enter();
    });
    click("detach-" + QString::fromStdString(attached.link.id));
    // A reload starts while the question is open, so that it is applied before the detach answers.
    hold->arm();
    card->reload();
    // Once the read is known to be stopped on the worker, the detach accepted next must queue
    // behind it.
    ASSERT_TRUE(waitFor([&] { return hold->reached(); }));
    acceptDialog();
    // The reload now finishes first and rebuilds the section the question came from; the detach
    // answers after that, and its message still has to appear.
    hold->release();
    ASSERT_TRUE(waitFor([&] { return snack() == "Файл откреплён. Сам файл остался на устройстве."; }))
        << snack().toStdString();
    ASSERT_TRUE(waitFor([&] { return visible("files-none"); }));
    EXPECT_FALSE(visible("detach-" + QString::fromStdString(attached.link.id)));
}

TEST_F(CardFilesTest, ADetachWhoseReloadFailsIsToldAtOnce) {
    const std::filesystem::path document = sources.path() / "акт.pdf";
    std::ofstream(document, std::ios::binary) << "%PDF-1.4 акт";
    attachToEntry("акт.pdf", document);
    attachToEntry("акт.pdf", document);
    // Set on the test's thread and taken on the worker, hence atomic.
    auto failNext = std::make_shared<std::atomic<bool>>(false);
    openCard()->setBeforeRead([failNext](CardRead read) {
        // exchange(false) takes the flag while testing it, so a single card read throws and later
        // ones succeed.
        if (read == CardRead::card && failNext->exchange(false)) throw std::runtime_error("disk I/O error");
    });
    const auto attachments = onWorker([&] { return reg().attachments().ofDevice(shown.id); });
    ASSERT_EQ(attachments.size(), 2u);
    // Raised after the first load and the list above, so the read that fails is the one the detach
    // asks for.
    failNext->store(true);
    click("detach-" + QString::fromStdString(attachments[0].link.id));
    acceptDialog();
    ASSERT_TRUE(waitFor([&] { return snack() == "Файл откреплён здесь; у него ещё привязок: 1."; }))
        << snack().toStdString();
    EXPECT_FALSE(failNext->load()) << "the reload was tried";
    EXPECT_EQ(card->state().body(), CardBody::card) << "the card keeps what it showed";
}

TEST_F(CardFilesTest, ContentGoneFromTheStoreIsShownMissingAndOffersTheDownload) {
    const std::filesystem::path document = sources.path() / "акт.pdf";
    std::ofstream(document, std::ios::binary) << "%PDF-1.4 акт";
    attachToEntry("акт.pdf", document);
    const Attachment attached = onlyAttachment();
    ASSERT_TRUE(attached.isAvailable());
    // Deletes the stored content behind the records' back: the blob and link rows stay, and the
    // card has to notice that the file is gone.
    ASSERT_TRUE(std::filesystem::remove(files().fileOf(attached.blob)));
    const QString tileKey = "file-" + QString::fromStdString(attached.link.id);
    const QString downloadKey = "download-" + QString::fromStdString(attached.blob.id);

    struct Case {
        const char* name;
        bool controller;
        bool offersDownload;
    };
    // The case without a controller runs first, because makeController() leaves sync set for
    // whatever card is opened later.
    for (const Case& c : {Case{"no controller", false, false}, Case{"with a controller", true, true}}) {
        SCOPED_TRACE(c.name);
        if (c.controller) makeController();
        openCard();
        QWidget* tile = find(tileKey);
        ASSERT_NE(tile, nullptr);
        EXPECT_EQ(previewOf(attached)->shown(), FilePreview::Shown::missing);
        ASSERT_NE(tile->findChild<QLabel*>("file-missing"), nullptr);
        EXPECT_EQ(tile->findChild<QLabel*>("file-missing")->text().toStdString(),
                  "содержимого нет на устройстве");
        EXPECT_EQ(visible(downloadKey), c.offersDownload);
        // The old card goes before the next is opened; both would have tiles of the same names in
        // one window, and find() could return the stale one.
        delete card;
        card = nullptr;
    }
    // Signed out, the download says so, as for any file whose content is not here.
    openCard();
    // The controller from the second case is still there, so this third card offers the button,
    // and nobody is signed in.
    click(downloadKey);
    ASSERT_TRUE(waitFor([&] { return snack() == "Чтобы скачать файл, войдите на сервер"; }));
    ASSERT_TRUE(waitFor([&] { return visible(downloadKey); }));
}

// Runs only inside a private keyring session (tests/with_keyring.sh), where signing in can keep its tokens.
TEST_F(CardFilesTest, KeyringTwoDownloadsOnOneCardBothEndWithTheirPreviews) {
    if (qEnvironmentVariableIsEmpty("NORVANE_KEYRING_SESSION"))
        GTEST_SKIP() << "needs a private keyring session";
    std::vector<std::string> remotes;
    // Two colours make two different contents, so the records do not share a hash.
    for (const Qt::GlobalColor colour : {Qt::darkRed, Qt::darkGreen}) {
        QImage image(320, 240, QImage::Format_RGB32);
        image.fill(colour);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        const std::string bytes = png.toStdString();
        const std::string remote = remoteFile(bytes, "табличка.png");
        FileBlobsCompanion change;
        change.mimeType = std::string("image/png");
        db().fileBlobs().update(change, "id = ?", params(remote));
        server.putFile(remote, bytes);
        remotes.push_back(remote);
    }
    server.addUser("ivanov", "пароль", "Иванов И. И.");
    makeController();
    bool signedIn = false;
    sync->signIn("ivanov", "пароль", server.url(), [&](std::exception_ptr failure) {
        ASSERT_FALSE(failure);
        signedIn = true;
    });
    ASSERT_TRUE(waitFor([&] { return signedIn && !sync->busy(); }));
    openCard();
    // Both downloads are started before either is waited for, so they overlap on one card.
    for (const std::string& remote : remotes) click("download-" + QString::fromStdString(remote));
    for (const std::string& remote : remotes)
        EXPECT_TRUE(visible("downloading-" + QString::fromStdString(remote))) << "both tiles spin";

    const auto attachments = onWorker([&] { return reg().attachments().ofDevice(shown.id); });
    ASSERT_EQ(attachments.size(), 2u);
    ASSERT_TRUE(waitFor([&] {
        for (const Attachment& attachment : attachments) {
            FilePreview* preview = previewOf(attachment);
            // The card may be rebuilding as a download ends, so a tile can be absent for a moment;
            // that counts as not yet, not as a failure.
            if (!preview || preview->shown() != FilePreview::Shown::picture) return false;
        }
        return true;
    }));
    for (const std::string& remote : remotes)
        EXPECT_FALSE(visible("downloading-" + QString::fromStdString(remote)));
}

}  // namespace
}  // namespace norvane
