#include "ui/sync/conflicts_screen.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <future>
#include <nlohmann/json.hpp>

#include "data/app_database.h"
#include "data/identifiers.h"
#include "domain/local_base.h"
#include "domain/operations.h"
#include "domain/register.h"
#include "support/database_fixture.h"
#include "support/stand_in_sync.h"
#include "theme_check.h"
#include "ui/kit/controls.h"
#include "ui/kit/overlays.h"
#include "ui/kit/page_stack.h"
#include "ui/kit/state_switch.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

// The server's side of a conflict over three fields. The message must list them in this order,
// which is neither alphabetical nor the order of the columns in the edit. Its server_version of 7
// is ahead of the 4 the fixture gives the device.
const char* const threeFields =
    R"({"fields":[{"field":"technical_status","server":"limited"},{"field":"notes","server":"Сервер"},)"
    R"({"field":"display_name","server":"Блок с сервера"}],"server_version":7})";

// Holds a signed-in, bound installation with one device known to the server. The database fixture
// is declared first because db() is already called while reg and ops are being initialised, and
// members are initialised in declaration order.
class ConflictsScreenTest : public ::testing::Test {
  protected:
    ConflictsScreenTest() {
        sync.signedIn_ = true;
        sync.bound_ = true;
        device = ops.createDevice("Блок питания", "БП-1", std::nullopt, std::nullopt, ManufacturedDate());
        // The device is made to look synchronised: it gets a server version, and whatever creating
        // it queued is marked as confirmed. Otherwise a leftover pending row could be taken for
        // one queued by a test.
        db().execute("UPDATE devices SET server_version = 4");
        db().execute("UPDATE sync_outbox SET status = 'confirmed'");
    }
    ~ConflictsScreenTest() override { stack.reset(); }
    AppDatabase& db() { return fixture.db(); }

    // A device edit of the given fields, answered by the server as a conflict with these details.
    std::string editConflict(const std::vector<std::string>& fields, const char* details) {
        // Starts from the device's present name and the "unknown" status, so that only the fields
        // asked for differ from what is stored.
        DeviceEdit edit{.displayName = device.displayName,
                        .manufactured = ManufacturedDate(),
                        .technicalStatus = "unknown"};
        for (const std::string& field : fields) {
            if (field == "technical_status") edit.technicalStatus = "faulty";
            // The counter gives each call new text, "Треск 1", then "Треск 2". A test that edits
            // the same device repeatedly thus makes a real change every time.
            if (field == "notes") edit.notes = "Треск " + std::to_string(++edits);
            if (field == "display_name") edit.displayName = "Блок питания 24 В";
        }
        // The edit goes through the ordinary operation, so the outbox row carries the real payload
        // with old and new values. conflictOn() then finds that row by its kind and status.
        ops.updateDevice(device.id, edit);
        return conflictOn("update_device", "fields_changed", details);
    }
    // An operation queued by hand and answered as a conflict.
    std::string queuedConflict(const std::string& kind, const Json& payload, const Json& details) {
        // Bypasses Operations, so the payload may name devices or projects that don't exist
        // locally. The new row has to be pending for conflictOn() to find it.
        db().syncOutbox().insert(SyncOutboxCompanion::insert(newUuid(), newUuid(), kind, dumpJson(payload),
                                                             makeUtcInstant(2024, 5, 17, 9, 0)));
        return conflictOn(kind, "conflict", dumpJson(details));
    }
    std::string conflictOn(const std::string& kind, const char* code, const std::string& details) {
        // Takes the newest pending row of the kind, since rowid grows with each insert here. The
        // row must already be queued, and rows that are confirmed or in conflict are passed over.
        const auto row =
            db().syncOutbox().selectOne("kind = ? AND status = 'pending'", params(kind), "rowid DESC");
        EXPECT_TRUE(row.has_value()) << kind;
        // Has the shape of a server answer for one operation. The details are parsed first so that
        // they are nested as an object and not stored as a quoted string.
        const Json response = {{"operation_id", row->operationId},
                               {"status", "conflict"},
                               {"code", code},
                               {"message", "Изменено на сервере"},
                               {"details", *parseJson(details)}};
        db().execute("UPDATE sync_outbox SET status = 'conflict', response = ? WHERE id = ?",
                     params(dumpJson(response), row->id));
        return row->id;
    }
    // Lets a test tell a deleted row from one with another status without handling an optional.
    std::string statusOf(const std::string& rowId) {
        const auto row = db().syncOutbox().selectOne("id = ?", params(rowId));
        return row ? row->status : "removed";
    }

    // Row changes made before this call are picked up by the first load. The page is pushed above
    // an empty root, as it would be when opened from another page, and the call returns once
    // loading has ended.
    void open() {
        stack = std::make_unique<PageStack>();
        stack->setRoot(new QWidget);
        stack->resize(1000, 900);
        stack->show();
        screen = new ConflictsScreen(reg, sync);
        stack->push(screen);
        settle();
    }
    void settle() {
        // Both conditions are needed: loaded() stays true during a later reload, so on its own it
        // would let a test read the cards before they are rebuilt.
        ASSERT_TRUE(QTest::qWaitFor([&] { return screen->state().loaded() && !screen->isLoading(); }, 10000));
    }
    template <class T = QWidget>
    T* find(const std::string& key) {
        // Searches from the window and not from the page, so anything laid over the page is found
        // too. The result is null when the name is absent or belongs to another widget type, and
        // the tests use that to check that something isn't offered.
        return stack->window()->findChild<T*>(QString::fromStdString(key));
    }
    QPushButton* button(const std::string& prefix, const std::string& rowId) {
        return find<QPushButton>(prefix + rowId);
    }
    // Clicks the button and waits until the action and the reload after it have ended.
    void act(QPushButton* pressed) {
        ASSERT_NE(pressed, nullptr);
        // click() does nothing on a disabled button, so without this check the mistake would show
        // up only as a timeout.
        ASSERT_TRUE(pressed->isEnabled());
        bool ended = false;
        // Connected before the click, so that an action ending at once isn't missed. It is
        // disconnected afterwards because the lambda refers to a local variable of this call.
        auto connection = QObject::connect(screen, &ConflictsScreen::actionEnded, [&] { ended = true; });
        pressed->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, 10000));
        QObject::disconnect(connection);
        settle();
    }
    QString toast() {
        auto* bar = stack->window()->findChild<SnackBar*>();
        return bar ? bar->text() : QString();
    }
    // Segment 0 takes the server's value and segment 1 the user's own. Choosing the segment that
    // is already selected clears the choice, so this toggles and isn't safe to repeat blindly.
    void choose(const std::string& rowId, const std::string& field, int segment) {
        auto* choice = find<SegmentedChoice>("conflict-choice-" + rowId + "-" + field);
        ASSERT_NE(choice, nullptr) << field;
        choice->segment(segment)->click();
    }

    test::DatabaseFixture fixture;
    Register reg{db()};
    Operations ops{db()};
    StandInSync sync;
    Device device;
    int edits = 0;
    std::unique_ptr<PageStack> stack;
    // Belongs to the widget tree under the stack, so it is valid only between open() and the next
    // reset of the stack.
    ConflictsScreen* screen = nullptr;
};

// Follows one case from its first display to the empty page. The server's status is taken together
// with the user's own notes and name, so the stored device must end up as a mix of both sides.
TEST_F(ConflictsScreenTest, ThreeFieldsDecidedFieldByFieldThenTheCaseIsGoneAndASyncStarts) {
    const std::string id = editConflict({"technical_status", "notes", "display_name"}, threeFields);
    open();

    ASSERT_NE(find("conflict-card-" + id), nullptr);
    EXPECT_EQ(find<QLabel>("conflict-message-" + id)->text(),
              "С другого устройства уже изменено: техническое состояние, заметки, название. Применить вашу "
              "правку автоматически нельзя.");
    EXPECT_EQ(find<QLabel>("conflict-server-" + id + "-technical_status")->text(),
              "работоспособно с ограничениями");
    EXPECT_EQ(find<QLabel>("conflict-mine-" + id + "-technical_status")->text(), "неисправно");
    // The line about what the user saw comes from the old value in the payload. The device had no
    // notes before the edit, hence the dash.
    EXPECT_EQ(find<QLabel>("conflict-base-" + id + "-notes")->text(), "Вы видели: —");
    EXPECT_EQ(find<QLabel>("conflict-server-" + id + "-display_name")->text(), "Блок с сервера");
    EXPECT_EQ(find<QLabel>("conflict-mine-" + id + "-display_name")->text(), "Блок питания 24 В");
    EXPECT_NE(button("conflict-accept-", id), nullptr);
    EXPECT_NE(button("conflict-keep-", id), nullptr);
    // The choices per field don't exist until the user asks for them; the card first offers only
    // decisions for the case as a whole.
    EXPECT_EQ(find("conflict-choice-" + id + "-notes"), nullptr);

    button("conflict-pick-", id)->click();
    QPushButton* apply = button("conflict-apply-", id);
    ASSERT_NE(apply, nullptr);
    EXPECT_EQ(button("conflict-accept-", id), nullptr);
    // Applying needs a choice for each disputed field. With two of three made it is still
    // disabled, and it is enabled by the third.
    EXPECT_FALSE(apply->isEnabled());
    choose(id, "technical_status", 0);
    choose(id, "notes", 1);
    EXPECT_FALSE(apply->isEnabled());
    choose(id, "display_name", 1);
    EXPECT_TRUE(apply->isEnabled());
    // Deselecting the chosen segment takes the choice back.
    choose(id, "notes", 1);
    EXPECT_FALSE(apply->isEnabled());
    EXPECT_EQ(screen->state().choiceOf(id, "notes"), std::nullopt);
    choose(id, "notes", 1);
    EXPECT_TRUE(apply->isEnabled());

    act(apply);
    EXPECT_EQ(toast(), "Решение принято");
    EXPECT_EQ(sync.syncCalls, 1);
    EXPECT_EQ(find("conflict-card-" + id), nullptr);
    EXPECT_FALSE(screen->state().picking(id));
    const auto* empty = screen->findChild<StateSwitch*>();
    EXPECT_EQ(empty->state(), StateSwitch::State::empty);
    EXPECT_EQ(find<QLabel>("conflicts-empty")->text(),
              "Конфликтов нет. Всё, что вы внесли, либо ушло на сервер, либо ждёт отправки.");
    // Read from the database and not from the page, to show that the decision was really stored.
    const Device stored = *db().devices().selectOne("id = ?", params(device.id));
    EXPECT_EQ(stored.technicalStatus, "limited");
    EXPECT_EQ(stored.displayName, "Блок питания 24 В");
    // The row is queued again and not closed, because the notes and the name keep the user's
    // values and still have to reach the server.
    EXPECT_EQ(statusOf(id), "pending");
}

TEST_F(ConflictsScreenTest, CancellingFieldByFieldKeepsTheCaseAndChoicesSurviveAReload) {
    const std::string id = editConflict({"technical_status", "notes"},
                                        R"({"fields":[{"field":"technical_status","server":"limited"},)"
                                        R"({"field":"notes","server":"Сервер"}]})");
    // A second, unrelated case is needed because deciding it triggers the reload that the first
    // card has to survive.
    const std::string other = queuedConflict("install", {{"child_device_id", device.id}}, Json::object());
    open();
    EXPECT_FALSE(screen->state().picking(id));
    // The reload after a decision on another case keeps this card's choices.
    button("conflict-pick-", id)->click();
    choose(id, "notes", 0);
    act(button("conflict-retry-", other));
    EXPECT_TRUE(screen->state().picking(id));
    EXPECT_EQ(find<SegmentedChoice>("conflict-choice-" + id + "-notes")->selected(), 0);

    QPushButton* cancel = button("conflict-pick-cancel-", id);
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    EXPECT_FALSE(screen->state().picking(id));
    EXPECT_NE(button("conflict-accept-", id), nullptr);
    // Cancelling only leaves the choosing mode. The outbox row isn't touched, so the case can
    // still be decided later.
    EXPECT_EQ(statusOf(id), "conflict");
}

// Sets three kinds side by side on one page: an edit of one field, an installation, and a project
// assignment. The absence of a button matters as much as its presence, since it shows which
// decisions the kind doesn't allow.
TEST_F(ConflictsScreenTest, WhatEachKindOfCaseOffers) {
    const std::string one = editConflict({"notes"}, R"({"fields":[{"field":"notes","server":"Сервер"}]})");
    // The parent id is random and has no local device, so the name "Стойка 3" can come only from
    // the "current" part of the server's details.
    const std::string install =
        queuedConflict("install", {{"child_device_id", device.id}, {"parent_device_id", newUuid()}},
                       {{"current", {{"parent_name", "Стойка 3"}}}});
    const std::string assign = queuedConflict(
        "assign_to_project", {{"device_id", device.id}, {"project_id", newUuid()}}, Json::object());
    open();

    // One field: no choice per field.
    EXPECT_NE(button("conflict-accept-", one), nullptr);
    EXPECT_NE(button("conflict-keep-", one), nullptr);
    EXPECT_EQ(button("conflict-pick-", one), nullptr);

    EXPECT_NE(button("conflict-retry-", install), nullptr);
    EXPECT_EQ(button("conflict-withdraw-", install), nullptr);
    EXPECT_EQ(button("conflict-accept-", install), nullptr);
    EXPECT_EQ(button("conflict-keep-", install), nullptr);
    EXPECT_EQ(find<QLabel>("conflict-current-" + install)->text(), "Сейчас на сервере: Стойка 3");
    EXPECT_TRUE(
        find<QLabel>("conflict-other-" + install)->text().startsWith("Этот конфликт здесь не решается"));
    EXPECT_EQ(find<QLabel>("conflict-message-" + install)->text(), "Изменено на сервере");

    EXPECT_NE(button("conflict-withdraw-", assign), nullptr);
    EXPECT_NE(button("conflict-retry-", assign), nullptr);
    EXPECT_TRUE(find<QLabel>("conflict-other-" + assign)->text().startsWith("Можно отменить свою операцию"));
    // This case has empty details, so there is nothing to say about the server's state and the
    // label is left out altogether.
    EXPECT_EQ(find("conflict-current-" + assign), nullptr);
}

// Runs each decision through the page and checks that only a signed-in user starts a
// synchronisation. When the operation still has to be sent, the toast depends on that as well;
// accepting the server's value or withdrawing leaves nothing to announce.
TEST_F(ConflictsScreenTest, SignedOutADecisionIsStoredWithoutASyncAndSaysWhenItGoes) {
    struct Case {
        const char* name;
        bool signedIn;
        const char* button;
        const char* toast;
    };
    const Case cases[] = {
        {"keep mine, signed in", true, "conflict-keep-", "Ваше значение отправляется заново"},
        {"keep mine, signed out", false, "conflict-keep-",
         "Ваше значение будет отправлено при следующей синхронизации"},
        {"accept the server's, signed out", false, "conflict-accept-", "Принято серверное значение"},
        {"retry, signed in", true, "conflict-retry-", "Операция поставлена на повтор"},
        {"retry, signed out", false, "conflict-retry-",
         "Операция будет отправлена при следующей синхронизации"},
        {"withdraw, signed out", false, "conflict-withdraw-",
         "Операция отменена, на экране то, что на сервере"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All passes share one database, so unfinished rows of the previous pass are removed and
        // the page holds a single case.
        db().execute("DELETE FROM sync_outbox WHERE status <> 'confirmed'");
        const std::string prefix = c.button;
        std::string id;
        // Each button exists only for certain kinds, so the prefix decides what to queue: an
        // installation for a retry, a new project for a withdrawal, and a field edit for the rest.
        if (prefix == "conflict-retry-") {
            id = queuedConflict("install", {{"child_device_id", device.id}}, Json::object());
        } else if (prefix == "conflict-withdraw-") {
            ops.createProject(NewProject{.name = "Ремонт"});
            id = conflictOn("create_project", "conflict", "{}");
        } else {
            id = editConflict({"notes"}, R"({"fields":[{"field":"notes","server":"Сервер"}]})");
        }
        sync.signedIn_ = c.signedIn;
        sync.syncCalls = 0;
        open();
        act(button(prefix, id));
        EXPECT_EQ(toast(), c.toast);
        EXPECT_EQ(sync.syncCalls, c.signedIn ? 1 : 0);
        EXPECT_EQ(find("conflict-card-" + id), nullptr);
        EXPECT_NE(statusOf(id), "conflict");
        // Closes the page before the next pass deletes rows and opens a new one.
        stack.reset();
    }
}

// "Повторить отправку" of an install whose slot is still taken: the cycle it starts meets the same conflict,
// and once the cycle has ended the page shows the case again, as the synchronisation page counts it.
TEST_F(ConflictsScreenTest, ARetriedCaseThatTheCycleRefusesAgainIsShownOnceTheCycleEnds) {
    const std::string install = queuedConflict("install", {{"child_device_id", device.id}}, Json::object());
    open();
    act(button("conflict-retry-", install));
    EXPECT_EQ(sync.syncCalls, 1);
    EXPECT_EQ(find("conflict-card-" + install), nullptr);

    sync.setBusy(true);
    // Works only because the retry made the row pending again: conflictOn() looks for a pending
    // installation and answers it with a conflict a second time.
    conflictOn("install", "slot_taken", "{}");
    // The change from busy to idle marks the end of the cycle. No button is pressed here, so the
    // page has to reload by itself.
    sync.setBusy(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return find("conflict-card-" + install) != nullptr; }, 10000));
    settle();
    // The page and the queue counter must agree, or the user would be told of conflicts that can't
    // be found on the page.
    EXPECT_EQ(screen->state().cases().size(),
              static_cast<size_t>(QueueSummary::of(LocalBase(db()).outboxCounts()).conflicts));
}

TEST_F(ConflictsScreenTest, ACaseDecidedElsewhereShowsTheResolversTextAndLeavesThePage) {
    const std::string id = editConflict({"notes"}, R"({"fields":[{"field":"notes","server":"Сервер"}]})");
    open();
    // A synchronisation cycle settled the row meanwhile.
    db().execute("UPDATE sync_outbox SET status = 'confirmed' WHERE id = ?", params(id));
    act(button("conflict-keep-", id));
    EXPECT_EQ(toast(), "Конфликт уже решён или операция ушла дальше");
    // Nothing was decided, so there is nothing to send. The page still reloads, which is what
    // removes the stale card.
    EXPECT_EQ(sync.syncCalls, 0);
    EXPECT_EQ(find("conflict-card-" + id), nullptr);
    EXPECT_FALSE(screen->state().busy());
}

TEST_F(ConflictsScreenTest, WhileADecisionRunsEveryCardIsDisabledButCancel) {
    const std::string id = editConflict({"technical_status", "notes"},
                                        R"({"fields":[{"field":"technical_status","server":"limited"},)"
                                        R"({"field":"notes","server":"Сервер"}]})");
    const std::string install = queuedConflict("install", {{"child_device_id", device.id}}, Json::object());
    open();
    button("conflict-pick-", id)->click();
    // Both fields are chosen beforehand, which enables the apply button. When it is found disabled
    // below, the running decision is the only reason left.
    choose(id, "technical_status", 0);
    choose(id, "notes", 0);
    // The worker is held, so that the decision stays running while the page is looked at.
    std::promise<void> release;
    // Shared because the posted job keeps its own copy of the future. If a check fails before the
    // release, destroying the promise also ends the wait, so the worker isn't left blocked.
    std::shared_future<void> held = release.get_future().share();
    ASSERT_TRUE(reg.worker().post([held] { held.wait(); }));
    // Clicked directly and not through act(), which would wait for an end that can't come while
    // the worker is held.
    button("conflict-retry-", install)->click();
    EXPECT_TRUE(screen->state().busy());
    EXPECT_FALSE(button("conflict-retry-", install)->isEnabled());
    EXPECT_FALSE(button("conflict-apply-", id)->isEnabled());
    // Cancelling only changes what the page shows and needs no worker, so it stays available.
    EXPECT_TRUE(button("conflict-pick-cancel-", id)->isEnabled());
    bool ended = false;
    QObject::connect(screen, &ConflictsScreen::actionEnded, [&] { ended = true; });
    release.set_value();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, 10000));
    settle();
    EXPECT_FALSE(screen->state().busy());
    // The reload kept both choices, so the button is enabled again without another click.
    EXPECT_TRUE(button("conflict-apply-", id)->isEnabled());
}

}  // namespace
}  // namespace norvane

namespace norvane {
namespace {

// Every part of a card, field by field with a choice made, takes the new theme's colours.
TEST_F(ConflictsScreenTest, ThemeSwitchLeavesNoOldColour) {
    const std::string id = editConflict({"technical_status", "notes"},
                                        R"({"fields":[{"field":"technical_status","server":"limited"},)"
                                        R"({"field":"notes","server":"Сервер"}]})");
    // Adds a card of another kind, with the label for the server's current state, so that its
    // parts are checked as well.
    queuedConflict("install", {{"child_device_id", device.id}}, {{"current", {{"parent_name", "Стойка 3"}}}});
    ThemeController* controller = ThemeController::instance();
    ASSERT_NE(controller, nullptr);
    controller->force(ThemeMode::light);
    open();
    button("conflict-pick-", id)->click();
    choose(id, "notes", 1);
    // Switches the theme away and back and returns a description of whatever kept an old colour,
    // so an empty string means success and anything else is printed.
    const std::string traces = test::themeRoundTripTraces(stack->window(), *controller);
    EXPECT_TRUE(traces.empty()) << traces;
    // The controller is shared by the whole process, so the mode is set back to light for the
    // tests that run later.
    controller->force(ThemeMode::light);
}

}  // namespace
}  // namespace norvane
