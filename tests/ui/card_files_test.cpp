#include "ui/card_files.h"

#include <QBuffer>
#include <QImage>

#include "card_test_support.h"
#include "common/sha256.h"
#include "platform/protected_store.h"
#include "support/fake_sync_server.h"
#include "sync/sync_controller.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/overlays.h"
#include "worker_settle.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;

class CardFilesTest : public test::CardFixture {
  protected:
    ~CardFilesTest() override {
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
        const std::string eventId = newUuid();
        operations().addEntry(shown.id, eventId, true, QuickEntryKind::fault, std::nullopt, "Снимок");
        files().attach(eventId, name, source);
    }
    // A picture in the format its name says (PNG or JPEG, the forms of a phone's photo).
    std::filesystem::path picture(const std::string& name = "picture.png") {
        const std::filesystem::path file = sources.path() / name;
        QImage image(800, 600, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        EXPECT_TRUE(image.save(QString::fromStdString(file.string()))) << "no image writer for " << name;
        return file;
    }
    // A file record whose content is only on the server.
    std::string remoteFile(const std::string& bytes, const std::string& name) {
        const std::string id = newUuid();
        const std::filesystem::path scratch = sources.path() / ("remote-" + id);
        std::ofstream(scratch, std::ios::binary) << bytes;
        auto blob =
            FileBlobsCompanion::insert(id, sha256OfFile(scratch), std::int64_t(bytes.size()), systemNow());
        blob.originalFilename = name;
        blob.mimeType = std::string("application/pdf");
        db().fileBlobs().insert(blob);
        auto link = AttachmentLinksCompanion::insert(newUuid(), id, systemNow());
        link.deviceId = shown.id;
        db().attachmentLinks().insert(link);
        return id;
    }
    void makeController() {
        SyncController::Options options;
        options.interval = 1h;
        options.api.headTimeout = 3s;
        options.api.bodyTimeout = 3s;
        sync = std::make_unique<SyncController>(db(), tokens, folder.path() / "backups", files(),
                                                "linux/0.1.0+0/stage", std::move(options));
        sync->start();
    }
    void showFiles(bool archived = false) {
        if (!section) {
            CardFiles::Downloader download;
            if (sync) {
                download = [this](const std::string& blobId, std::function<void(std::exception_ptr)> done) {
                    sync->downloadFile(blobId, std::move(done));
                };
            }
            section = new CardFiles(
                reg(), download,
                [this, archived](std::function<void()> after) {
                    ++reloads;
                    showFiles(archived);
                    if (after) after();
                },
                {}, window.get());
            section->resize(800, 600);
            section->show();
        }
        section->display(onWorker([&] { return reg().attachments().ofDevice(shown.id); }), archived);
    }
    FilePreview* previewOf(const Attachment& attachment) {
        QWidget* tile = find("file-" + QString::fromStdString(attachment.link.id));
        return tile ? dynamic_cast<FilePreview*>(tile->findChild<QWidget*>("file-preview")) : nullptr;
    }
    QString snack() {
        auto* bar = window->findChild<SnackBar*>();
        return bar && bar->isVisible() ? bar->text() : QString();
    }

    Device shown = device("Насос", "Н-4");
    test::FakeSyncServer server;
    SecureTokenStore tokens{"norvane.tokens.card-files", makeProtectedStore()};
    std::unique_ptr<SyncController> sync;
    CardFiles* section = nullptr;
    int reloads = 0;
};

TEST_F(CardFilesTest, TilesPreviewImagesHereAndShowIconsForDocumentsAndMissingContent) {
    PreviewCache::instance().clear();
    attachToEntry("щиток.png", picture());
    const std::filesystem::path document = sources.path() / "акт.pdf";
    std::ofstream(document, std::ios::binary) << "%PDF-1.4 акт";
    attachToEntry("акт.pdf", document);
    const std::string remote = remoteFile("далёкий файл", "паспорт.pdf");
    showFiles();

    const auto attachments = onWorker([&] { return reg().attachments().ofDevice(shown.id); });
    ASSERT_EQ(attachments.size(), 3u);
    ASSERT_TRUE(waitFor([&] { return previewOf(attachments[0])->shown() == FilePreview::Shown::picture; }));
    EXPECT_EQ(previewOf(attachments[1])->shown(), FilePreview::Shown::document);
    EXPECT_EQ(previewOf(attachments[2])->shown(), FilePreview::Shown::missing);
    // Decoded at the size of the box, not of the picture.
    const auto cached = PreviewCache::instance().cached(attachments[0].blob.id);
    ASSERT_TRUE(cached);
    EXPECT_LE(cached->width(), 280 * 2);
    EXPECT_LT(cached->width(), 800);

    QWidget* tile = find("file-" + QString::fromStdString(attachments[0].link.id));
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
    ASSERT_TRUE(attachments[0].isImage());
    ASSERT_TRUE(waitFor([&] { return PreviewCache::instance().cached(attachments[0].blob.id).has_value(); }));
    test::drainUi();
    EXPECT_EQ(previewOf(attachments[0])->shown(), FilePreview::Shown::document);
}

TEST_F(CardFilesTest, DownloadingSignedOutTellsToSignInAndLeavesTheTile) {
    const std::string remote = remoteFile("далёкий файл", "паспорт.pdf");
    makeController();
    showFiles();
    click("download-" + QString::fromStdString(remote));
    EXPECT_TRUE(section->downloading().count(remote));
    ASSERT_TRUE(waitFor([&] { return section->downloading().empty(); }));
    EXPECT_EQ(snack().toStdString(), "Чтобы скачать файл, войдите на сервер");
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
    ASSERT_EQ(attachments[0].blob.id, attachments[1].blob.id) << "one content, two links";

    click("detach-" + QString::fromStdString(attachments[0].link.id));
    auto* dialog = window->findChild<ConfirmDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QLabel*>("confirm-text")->text().toStdString(),
              "«акт.pdf» перестанет показываться у этой записи. Сам файл не удаляется: он остаётся на "
              "устройстве, а "
              "если привязан ещё куда-то, виден там.");
    dialog->acceptButton()->click();
    ASSERT_TRUE(waitFor([&] { return reloads == 1; }));
    EXPECT_EQ(snack().toStdString(), "Файл откреплён здесь; у него ещё привязок: 1.");

    attachments = onWorker([&] { return reg().attachments().ofDevice(shown.id); });
    ASSERT_EQ(attachments.size(), 1u);
    click("detach-" + QString::fromStdString(attachments[0].link.id));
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
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
    }
    const std::string bytes = png.toStdString();
    const std::string remote = remoteFile(bytes, "табличка.png");
    FileBlobsCompanion change;
    change.mimeType = std::string("image/png");
    db().fileBlobs().update(change, "id = ?", params(remote));
    server.addUser("ivanov", "пароль", "Иванов И. И.");
    server.putFile(remote, bytes);
    makeController();
    bool signedIn = false;
    sync->signIn("ivanov", "пароль", server.url(), [&](std::exception_ptr failure) {
        ASSERT_FALSE(failure);
        signedIn = true;
    });
    ASSERT_TRUE(waitFor([&] { return signedIn && !sync->busy(); }));
    showFiles();
    click("download-" + QString::fromStdString(remote));
    ASSERT_TRUE(waitFor([&] { return section->downloading().empty(); }));
    EXPECT_EQ(snack().toStdString(), "Файл скачан и проверен");
    const auto attachments = onWorker([&] { return reg().attachments().ofDevice(shown.id); });
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_TRUE(attachments[0].isAvailable());
    ASSERT_TRUE(waitFor([&] { return previewOf(attachments[0])->shown() == FilePreview::Shown::picture; }));
}

}  // namespace
}  // namespace norvane
