// The home page's bar with its badges and the three banners, the synchronisation page signed out and signed
// in, the local database page and the update tile and banner in each state of the update controller.

#include <QApplication>
#include <QVBoxLayout>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>

#include "data/app_database.h"
#include "data/integrity_guard.h"
#include "data/outbox.h"
#include "domain/register.h"
#include "shots.h"
#include "sync/sync_status.h"
#include "ui/kit/page_stack.h"
#include "ui/search/search_screen.h"
#include "ui/sync/status_screen.h"
#include "ui/sync/sync_screen.h"
#include "ui/shell/theme.h"
#include "ui/shell/update_banner.h"
#include "update/update_controller.h"

namespace norvane::shots {
namespace {

class ShownSync : public SyncStatus {
  public:
    bool signedIn() const override { return signedIn_; }
    bool busy() const override { return busy_; }
    std::optional<std::string> serverUrl() const override { return std::string("https://sync.norvane.example"); }
    std::optional<std::string> userName() const override { return std::string("Иванов И. И."); }
    std::optional<Instant> lastSyncAt() const override { return fromUnixSeconds(1765870200); }
    std::optional<std::string> login() const override { return std::string("ivanov"); }
    std::optional<std::string> lastResult() const override { return result_; }
    // Fixed at false, so whatever text result_ holds is shown as the outcome of a failed run.
    bool lastOk() const override { return false; }
    bool isBound() const override { return true; }
    bool syncNow() override { return false; }
    void signIn(const std::string&, const std::string&, const std::string&, Done) override {}
    void signOut(Done) override {}
    // Emits changed() so that a page already open redraws itself; setBusy does the same.
    void setSignedIn(bool signedIn) {
        signedIn_ = signedIn;
        Q_EMIT changed();
    }

    // Emits nothing, so an open page would not learn of the new text. The shoot calls it before it
    // builds a new SyncScreen.
    void setResult(std::string result) { result_ = std::move(result); }
    void setBusy(bool busy) {
        busy_ = busy;
        Q_EMIT changed();
    }

  private:
    bool signedIn_ = true;
    bool busy_ = false;
    std::string result_ = "Синхронизация остановлена: Сервер не отвечает";
};

// Offers one build; a download stops half-way until released.
class ShownSource : public UpdateSource {
  public:
    // Must run on a thread other than the one that calls release(), since it blocks here while
    // holdCheck is set. The failure and the missing offer are decided after the wait, by the flags
    // as they are then.
    std::optional<UpdateOffer> check() override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !holdCheck; });
        if (failCheck) throw UpdateCheckFailed("Сервер обновлений не отвечает");
        if (!offer) return std::nullopt;
        UpdateOffer made;
        made.version = "0.23.0";
        // Higher than the 37 given in AppInfo, so the offer counts as newer than the running
        // build.
        made.build = 41;
        made.url = "https://updates.norvane.example/stage/norvane-0.23.0.zip";
        // Sixty-four characters, the length of a SHA-256 digest written in hex.
        made.sha256 = std::string(64, 'a');
        made.notes = "Исправлен поиск по серийным номерам.";
        made.fileName = "norvane-0.23.0.zip";
        return made;
    }
    std::filesystem::path download(const UpdateOffer& made, const DownloadProgress& progress) override {
        // Reported before the wait, so the progress stands at 0.45 for as long as the download is
        // held. The shoot waits for a value above 0.4.
        progress(45, 100);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !holdDownload; });
        // A path alone; no file is written, and ShownInstaller ignores the path it is given.
        return "/updates/" + made.fileName;
    }
    // Lifts both holds at once. After releasing a held check, the shoot therefore has to set
    // holdDownload again before it installs.
    void release() {
        std::lock_guard lock(mutex_);
        holdCheck = false;
        holdDownload = false;
        changed_.notify_all();
    }
    // Needs no notification: setting the hold cannot let a waiting thread go on.
    void holdChecks() {
        std::lock_guard lock(mutex_);
        holdCheck = true;
    }

    bool offer = true;
    // Looked at before offer, so a check fails even when there is a build to offer.
    bool failCheck = false;
    bool holdCheck = false;
    // Downloads are held from the start, while checks run through unless holdChecks() is called.
    bool holdDownload = true;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

class ShownInstaller : public UpdateInstaller {
  public:
    InstallOutcome install(const std::filesystem::path&) override {
        // Called before the outcome is returned, while the controller is still installing; this is
        // the one moment when that state can be drawn. Left empty, the installation just reports
        // that it started.
        if (whileInstalling) whileInstalling();
        return InstallOutcome::started;
    }
    std::function<void()> whileInstalling;
};

// Ids are built from status and index, such as "shot-pending0" with the operation
// "op-shot-pending0". A second call with the same status would repeat them.
void queue(AppDatabase& db, const std::string& status, int times) {
    for (int index = 0; index < times; ++index) {
        const std::string id = "shot-" + status + std::to_string(index);
        SyncOutboxCompanion row = SyncOutboxCompanion::insert(id, "op-" + id, "create_device", "{}", systemNow());
        // Set on the companion before the insert, so the row is stored with this status from the
        // beginning.
        row.status = status;
        db.syncOutbox().insert(row);
    }
}

// Two cards sharing one current code in a file whose index was dropped, as an old file may hold them.
void duplicateCodes(AppDatabase& db) {
    // Must go first: with the unique index in place, the second card could not take the same
    // active code.
    db.execute("DROP INDEX IF EXISTS uq_identifiers_active_code");
    db.execute(
        "INSERT INTO devices (id, display_name, display_name_normalized) VALUES ('shot-d1', 'Насос резервный', "
        "'насос резервный'), ('shot-d2', 'Мотор', 'мотор')");
    db.execute(
        "INSERT INTO device_identifiers (id, device_id, code_original, code_normalized) VALUES "
        "('shot-i1', 'shot-d1', 'НС-77', 'НС-77'), ('shot-i2', 'shot-d2', 'НС-77', 'НС-77')");
    // Runs after both cards are stored, so the guard meets a file that already holds the
    // duplicate.
    IntegrityGuard(db).ensure();
}

void waitUntil(const std::function<bool()>& condition) {
    // On a timeout a message is written and the shoot goes on, so the picture is still saved, in
    // whatever state the screen has.
    if (!QTest::qWaitFor(condition, 10000)) std::cerr << "a state of the synchronisation pictures did not come\n";
}

// Posts an empty task as a marker. It counts on the worker running tasks in order: when the marker
// has run, the loads posted earlier have too. The extra 80 ms let their results reach the screen.
void waitForWorker(Register& reg) {
    bool done = false;
    reg.worker().post([&done] { done = true; });
    waitUntil([&] { return done; });
    QTest::qWait(80);
}

}  // namespace

// The folder is emptied first, so every theme starts from the same rows. The inner block ends
// before the folder is removed, which closes the database by then. In the second half the order of
// states matters: an offer has to be found before "failed-with-offer" can show a failed check
// beside it, and install() then uses that offer. The controller is disposed of while its source
// and installer still exist.
NORVANE_SHOTS {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "norvane-shots-sync";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
        AppDatabase db(dir / "norvane.sqlite");
        db.open();
        populate(db);
        duplicateCodes(db);
        queue(db, "pending", 3);
        queue(db, "conflict", 1);
        queue(db, "failed_permanent", 2);
        Register reg(db);
        ShownSync sync;
        auto source = std::make_shared<ShownSource>();
        auto installer = std::make_shared<ShownInstaller>();
        UpdateController update([] { return false; }, AppInfo{"0.22.0", 37, "linux", "stage"}, installer, source);
        update.check(true);
        waitUntil([&] { return update.state() == UpdateState::available; });

        PageStack stack;
        auto* home = new SearchScreen(reg, &sync, &stack);
        home->setUpdate(&update);
        RecoveryReport recovery;
        recovery.completed = 2;
        recovery.attention.resize(1);
        home->setRecovery(recovery, {});
        stack.setRoot(home);
        stack.resize(1280, 760);
        stack.show();
        waitUntil([&] { return !home->isLoading(); });
        waitForWorker(reg);
        save(&stack, QStringLiteral("home-bar-banners"));

        auto* syncPage = new SyncScreen(reg, sync, &update, &stack);
        stack.push(syncPage);
        waitForWorker(reg);
        save(&stack, QStringLiteral("sync-signed-in"));
        sync.setBusy(true);
        QTest::qWait(120);
        save(&stack, QStringLiteral("sync-busy"));
        sync.setBusy(false);
        sync.setSignedIn(false);
        waitForWorker(reg);
        save(&stack, QStringLiteral("sync-signed-out"));
        stack.back();
        QTest::qWait(50);

        // The server refused the sign-in during a run: the form says why and keeps the login.
        sync.setResult("Нужно войти заново: Сессия истекла, войдите снова");
        stack.push(new SyncScreen(reg, sync, &update, &stack));
        waitForWorker(reg);
        save(&stack, QStringLiteral("sync-signed-out-reason"));
        stack.back();
        QTest::qWait(50);

        stack.push(new StatusScreen(reg, {}, &sync));
        waitForWorker(reg);
        save(&stack, QStringLiteral("status"));
        stack.back();
        QTest::qWait(50);
        update.dispose();
    }

    // The banner and the tile together through the controller's states.
    auto source = std::make_shared<ShownSource>();
    auto installer = std::make_shared<ShownInstaller>();
    UpdateController update([] { return false; }, AppInfo{"0.22.0", 37, "linux", "stage"}, installer, source);
    QWidget holder;
    holder.setObjectName(QStringLiteral("update-views"));
    holder.resize(720, 300);
    auto* layout = new QVBoxLayout(&holder);
    layout->setContentsMargins(0, 0, 0, 16);
    layout->addWidget(new UpdateBanner(update));
    auto* tileBox = new QWidget;
    auto* tileLayout = new QVBoxLayout(tileBox);
    tileLayout->setContentsMargins(16, 8, 16, 0);
    tileLayout->addWidget(new UpdateStatusTile(update));
    layout->addWidget(tileBox);
    layout->addStretch(1);
    holder.show();
    const auto shoot = [&holder](const QString& state) {
        // Events run during this wait, so the views can follow the controller's last change. The
        // same function is called from whileInstalling, where the wait happens inside the
        // installer's call.
        QTest::qWait(80);
        save(&holder, QStringLiteral("update-") + state);
    };
    shoot(QStringLiteral("idle"));
    source->failCheck = true;
    update.check(true);
    waitUntil([&] { return update.state() == UpdateState::failed; });
    shoot(QStringLiteral("failed"));
    source->failCheck = false;
    source->offer = false;
    update.check(true);
    waitUntil([&] { return update.state() == UpdateState::upToDate; });
    shoot(QStringLiteral("up-to-date"));
    source->offer = true;
    source->holdChecks();
    update.check(true);
    shoot(QStringLiteral("checking"));
    source->release();
    waitUntil([&] { return update.state() == UpdateState::available; });
    shoot(QStringLiteral("available"));
    source->failCheck = true;
    update.check(true);
    waitUntil([&] { return update.state() == UpdateState::failed; });
    shoot(QStringLiteral("failed-with-offer"));
    source->failCheck = false;
    source->holdDownload = true;
    update.install();
    waitUntil([&] { return update.progress() && *update.progress() > 0.4; });
    shoot(QStringLiteral("downloading"));
    installer->whileInstalling = [&] { shoot(QStringLiteral("installing")); };
    source->release();
    waitUntil([&] { return update.state() == UpdateState::available; });
    shoot(QStringLiteral("install-started"));
    update.dispose();
    std::filesystem::remove_all(dir);
}

}  // namespace norvane::shots
