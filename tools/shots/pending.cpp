// The pending-work page with every section and the conflicts page, field by field.

#include <QPushButton>
#include <nlohmann/json.hpp>

#include "data/app_database.h"
#include "data/draft_repository.h"
#include "data/identifiers.h"
#include "domain/operations.h"
#include "shots.h"
#include "sync/sync_status.h"
#include "ui/kit/controls.h"
#include "ui/kit/page_stack.h"
#include "ui/kit/text.h"
#include "ui/search/search_screen.h"
#include "ui/shell/main_window.h"
#include "ui/shell/root.h"
#include "ui/sync/conflicts_screen.h"
#include "ui/sync/pending_screen.h"

namespace norvane::shots {
namespace {

// Signed out: the decisions wait for the next synchronisation.
class SignedOut : public SyncStatus {
  public:
    // The answers are constants and the class holds no state, so a screen given this object reads
    // the same status whenever it asks.
    bool signedIn() const override { return false; }
    bool busy() const override { return false; }
    std::optional<std::string> serverUrl() const override { return std::nullopt; }
    std::optional<std::string> userName() const override { return std::nullopt; }
    std::optional<Instant> lastSyncAt() const override { return std::nullopt; }
    std::optional<std::string> lastResult() const override { return std::nullopt; }
    // True together with an empty lastResult(): no run has taken place, so there is no failure to
    // report.
    bool lastOk() const override { return true; }
    bool isBound() const override { return false; }
    // Nothing is started here, so the outbox rows keep the statuses that seedPending gave them.
    bool syncNow() override { return false; }
    void signIn(const std::string&, const std::string&, const std::string&, Done) override {}
    void signOut(Done) override {}
};

// Finds a device by the start of its display name: "Датчик температуры" becomes the pattern
// "Датчик температуры%". There is no ordering, so the name must be long enough to fit a single
// device. A percent sign or underscore in the name would act as a LIKE wildcard.
std::string deviceNamed(AppDatabase& db, const char* name) {
    // The display name carries the code after the name.
    const auto row =
        db.selectFirst("SELECT id FROM devices WHERE display_name LIKE ?", params(std::string(name) + "%"));
    // A missing device gives an empty id, not an error; callers have to notice it themselves.
    return row ? row->text("id").value_or("") : std::string();
}

// The newest unconfirmed row of the kind, answered by the server as a conflict with these details.
void conflictOn(AppDatabase& db, const std::string& kind, const char* code, const Json& details) {
    // The highest rowid is the row queued last. A row already turned into a conflict is no longer
    // pending, so a second call for the same kind cannot pick it again.
    const auto row = db.syncOutbox().selectOne("kind = ? AND status = 'pending'", params(kind), "rowid DESC");
    if (!row) return;
    // The stored answer repeats the row's own operation id, and the details keep the shape the
    // caller chose: a list of fields for an edit, the current parent for an installation.
    const Json response = {{"operation_id", row->operationId},
                           {"status", "conflict"},
                           {"code", code},
                           {"message", "Место уже занято другим экземпляром"},
                           {"details", details}};
    // Status, error text and response change in one statement, so the row is never a conflict
    // without its details.
    db.execute("UPDATE sync_outbox SET status = 'conflict', last_error = ?, response = ? WHERE id = ?",
               params(std::string("Изменено на сервере"), dumpJson(response), row->id));
}

// Leaves four unconfirmed operations: an edit and an installation in conflict, an archiving
// refused for good, and a note still waiting. A file save that needs attention and an unsent draft
// fill the other sections.
void seedPending(AppDatabase& db) {
    populate(db);
    // The profile outlives one theme's run. The journal row is written near the end of the
    // seeding, so finding one means the rows are already there and must not be doubled.
    if (db.fileSaveJournal().countWhere() > 0) return;
    // Whatever is already in the outbox is put aside as confirmed, so conflictOn and the page meet
    // just the operations queued below.
    db.execute("UPDATE sync_outbox SET status = 'confirmed'");
    Operations ops(db);
    // All four ids are looked up before the edit below changes a display name.
    const std::string power = deviceNamed(db, "Блок питания БП-24");
    const std::string relay = deviceNamed(db, "Реле защиты РЗ-10");
    const std::string sensor = deviceNamed(db, "Датчик температуры");
    const std::string cabinet = deviceNamed(db, "Шкаф управления ШУ-1");
    // The devices get version 4 before the edit is made; the conflict below then reports version
    // 7, a later state on the server.
    db.execute("UPDATE devices SET server_version = 4");

    // An empty id from deviceNamed matches no row, so a missing device ends the seeding here,
    // before any operation is queued.
    const auto found = db.devices().selectOne("id = ?", params(power));
    if (!found) {
        std::cerr << "the pending pictures found no device to edit\n";
        return;
    }
    const Device& current = *found;
    // An edit carries the whole card, not just the differences. Type, location and manufacturing
    // date are passed back as read, so that they do not become changes of their own.
    ops.updateDevice(power, DeviceEdit{.displayName = "Блок питания БП-24 М",
                                       .deviceTypeId = current.deviceTypeId,
                                       .currentLocationId = current.currentLocationId,
                                       .manufactured = ManufacturedDate::of(current),
                                       .technicalStatus = "faulty",
                                       .notes = "Греется на полной нагрузке",
                                       .individualRestrictions = ""});
    // Three fields differ from the server. The shoot below answers two of them first and leaves
    // the notes open, so both answered and unanswered rows appear in one picture.
    conflictOn(db, "update_device", "fields_changed",
               {{"fields", Json::array({{{"field", "display_name"}, {"server", "БП-24 (резерв)"}},
                                        {{"field", "technical_status"}, {"server", "serviceable"}},
                                        {{"field", "notes"}, {"server", "Проверен 12.05, замечаний нет"}}})},
                {"server_version", 7}});
    // The row goes straight into the outbox instead of through Operations, so the sensor is not
    // moved into the cabinet locally. The two new ids are the row's own and the operation's.
    db.syncOutbox().insert(SyncOutboxCompanion::insert(
        newUuid(), newUuid(), "install",
        dumpJson(Json{{"child_device_id", sensor}, {"parent_device_id", cabinet}, {"slot", "3"}}),
        makeUtcInstant(2024, 5, 17, 9, 0)));
    // These details name the present parent and list no fields, unlike the edit above, which gives
    // the page a second form of conflict.
    conflictOn(db, "install", "slot_taken", {{"current", {{"parent_name", "Шкаф управления ШУ-2"}}}});

    ops.archiveDevice(relay);
    // The archiving has just queued its row; the update finds it by kind and turns it into a final
    // refusal with a reason to show.
    db.execute(
        "UPDATE sync_outbox SET status = 'failed_permanent', last_error = ? WHERE kind = 'archive_device'",
        params(std::string("Сервер отказал: карточка участвует в открытом заказе")));
    // Nothing below touches this row's status, so it stays as the plain waiting operation.
    ops.addEntry(sensor, newUuid(), false, QuickEntryKind::note, std::nullopt, "Откалиброван");

    const std::string saveId = newUuid();
    db.fileSaveJournal().insert(FileSaveJournalCompanion::insert(saveId, "needs_attention", "incoming/x.part",
                                                                 makeUtcInstant(2024, 5, 17, 9, 0),
                                                                 makeUtcInstant(2024, 5, 17, 9, 4)));
    // The file name and the error are not among the values given to insert, so they are added
    // afterwards through the kept saveId.
    db.execute("UPDATE file_save_journal SET original_filename = ?, last_error = ? WHERE id = ?",
               params(std::string("Акт проверки 12-05.pdf"),
                      std::string("Копия файла короче исходного: диск заполнен"), saveId));
    DraftRepository(db).save(cabinet, Json{{"event_id", newUuid()}, {"text", "Заменить вентилятор"}});
}

void open(MainWindow& window, Page* page) {
    window.pages()->push(page);
    // A fixed wait, not a condition: it gives the page time to load its rows and finish drawing
    // before the picture is taken.
    QTest::qWait(400);
}

}  // namespace

// The sync object is declared before the window, so it outlives the screens that hold it. Seeding
// happens in the onWorker hook during start-up, which is why the services are read after waitFor
// and settle. The first page is closed before the window grows for the taller conflicts page.
NORVANE_SHOTS {
    qputenv("NORVANE_PROFILE", "shots-pending");
    SignedOut sync;
    StartupHooks hooks;
    hooks.onWorker = [](Services& services) { seedPending(*services.opened->db); };
    hooks.makeHome = [](Services& services, QWidget* parent) {
        return makeSearchHome(services, nullptr, nullptr, parent);
    };
    MainWindow window(hooks);
    window.resize(1280, 900);
    window.show();
    waitFor(window.root());
    settle(window);
    Services* services = window.root()->services();
    if (!services) {
        std::cerr << "no services for the pending pictures\n";
        return;
    }
    open(window, new PendingScreen(services->reg()));
    save(&window, QStringLiteral("pending"));
    window.pages()->back();

    window.resize(1280, 1200);
    auto* conflicts = new ConflictsScreen(services->reg(), sync);
    open(window, conflicts);
    save(&window, QStringLiteral("conflicts"));
    for (const ConflictCase& conflict : conflicts->state().cases()) {
        // The installation conflict has no fields to choose between, so it keeps its first
        // appearance.
        if (!conflict.canPickFields()) continue;
        const QString id = QString::fromStdString(conflict.row.id);
        if (auto* pick = waitForChild<QPushButton>(&window, QStringLiteral("conflict-pick-") + id))
            pick->click();
        QTest::qWait(100);
        // The two choices take different segments, 1 for the name and 0 for the status, so the
        // picture shows both sides selected.
        for (const auto& [field, segment] :
             {std::pair{"display_name", 1}, std::pair{"technical_status", 0}}) {
            const QString key = QStringLiteral("conflict-choice-") + id + QStringLiteral("-") + field;
            if (auto* choice = waitForChild<SegmentedChoice>(&window, key)) choice->segment(segment)->click();
        }
    }
    QTest::qWait(100);
    save(&window, QStringLiteral("conflicts-by-field"));

    // The field-by-field decision applied: the other case is left, its card no taller than its content.
    for (const ConflictCase& conflict : conflicts->state().cases()) {
        // The second pass completes the same case and applies it.
        if (!conflict.canPickFields()) continue;
        const QString id = QString::fromStdString(conflict.row.id);
        for (const ConflictField& field : conflict.fields) {
            const QString key =
                QStringLiteral("conflict-choice-") + id + QStringLiteral("-") + qs(field.field);
            auto* choice = window.findChild<SegmentedChoice*>(key);
            // A negative selection means no answer yet. The name and status keep what the first
            // pass chose; the notes get segment 1, so no field is left open when the decision is
            // applied.
            if (choice && choice->selected() < 0) choice->segment(1)->click();
        }
        QTest::qWait(50);
        if (auto* apply = waitForChild<QPushButton>(&window, QStringLiteral("conflict-apply-") + id)) {
            // Counted before the click, because the decision is known to be applied when the list
            // gets shorter, for example from two cases to one. After five seconds a message is
            // written and the shoot goes on.
            int before = int(conflicts->state().cases().size());
            apply->click();
            if (!QTest::qWaitFor([&] { return int(conflicts->state().cases().size()) < before; }, 5000))
                std::cerr << "the decision was not applied\n";
        }
        // Applying has changed the list this loop walks, so it must not take another step.
        // Stopping also leaves the installation conflict for the last picture.
        break;
    }
    QTest::qWait(300);
    save(&window, QStringLiteral("conflicts-after-decision"));
    window.pages()->back();
    qunsetenv("NORVANE_PROFILE");
}

// One operation waiting, and nothing else: its row takes its own height at the top of the page.
NORVANE_SHOTS {
    qputenv("NORVANE_PROFILE", "shots-pending-one");
    StartupHooks hooks;
    hooks.onWorker = [](Services& services) {
        AppDatabase& db = *services.opened->db;
        // Asked before populate, which would make the answer false every time. The second window
        // size and the second theme find a filled register and add no second note.
        const bool fresh = db.isEmpty();
        populate(db);
        if (!fresh) return;
        // With the earlier rows confirmed, the note added next is the single operation that waits.
        db.execute("UPDATE sync_outbox SET status = 'confirmed'");
        Operations(db).addEntry(deviceNamed(db, "Датчик температуры"), newUuid(), false, QuickEntryKind::note,
                                std::nullopt, "Откалиброван");
    };
    hooks.makeHome = [](Services& services, QWidget* parent) {
        return makeSearchHome(services, nullptr, nullptr, parent);
    };
    for (const QSize size : {QSize(1280, 900), QSize(800, 600)}) {
        // Each size gets a window of its own, so the layout is built at that size and not reached
        // by resizing.
        MainWindow window(hooks);
        window.resize(size);
        window.show();
        waitFor(window.root());
        settle(window);
        Services* services = window.root()->services();
        if (!services) continue;
        open(window, new PendingScreen(services->reg()));
        save(&window,
             size.width() == 800 ? QStringLiteral("pending-one-800") : QStringLiteral("pending-one"));
        window.pages()->back();
    }
    qunsetenv("NORVANE_PROFILE");
}

}  // namespace norvane::shots
