/*
 * Runs the page of unsent work against a real database and a real file store in a temporary
 * directory. A test first seeds rows through Operations, DraftRepository or plain SQL, then calls
 * open(), which builds the page in a fresh stack and waits until its load has ended. Checks find
 * widgets by object name and compare their texts, visibility and positions. The deletion tests
 * click through the confirmation dialog, then look at both the draft row and the staged photo
 * directory. A few tests skip the page and call PendingWork or pendingOperationTexts directly.
 */
#include "ui/sync/pending_screen.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "data/app_database.h"
#include "data/draft_repository.h"
#include "data/file_store.h"
#include "data/identifiers.h"
#include "domain/operations.h"
#include "domain/register.h"
#include "support/database_fixture.h"
#include "sync/sync_settings.h"
#include "theme_check.h"
#include "ui/kit/overlays.h"
#include "ui/kit/page_stack.h"
#include "ui/kit/state_switch.h"
#include "ui/kit/text.h"
#include "ui/shell/theme.h"
#include "worker_settle.h"

namespace norvane {
namespace {

class PendingScreenTest : public ::testing::Test {
  protected:
    // The store is prepared before any test body runs, so stagePhoto() can be called at once.
    PendingScreenTest() { store.prepare(); }
    // The page goes first; the register's worker then ends its queued work before the database goes.
    ~PendingScreenTest() override { stack.reset(); }

    AppDatabase& db() { return fixture.db(); }

    // Seed the database before calling this, since it returns only after the page has loaded. It
    // may be called again in one test: the stack is replaced, and a pointer to a widget of the
    // earlier page must not be used afterwards.
    void open() {
        stack = std::make_unique<PageStack>();
        stack->setRoot(new QWidget);
        stack->resize(1000, 900);
        stack->show();
        screen = new PendingScreen(reg);
        stack->push(screen);
        settle();
    }
    // A failed ASSERT here leaves only this helper, not the calling test, so after a timeout the
    // test body still runs on.
    void settle() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return screen->view() && !screen->isLoading(); }, 10000));
    }
    // Searches the whole window, hidden widgets included. Null therefore means the widget was not
    // built, while shown() also tells a hidden one apart.
    template <class T = QWidget>
    T* find(const QString& key) {
        return stack->window()->findChild<T*>(key);
    }
    bool shown(const QString& key) {
        QWidget* widget = find(key);
        return widget && widget->isVisibleTo(stack.get());
    }
    // Waits up to five seconds for a snack bar and returns an empty string if none comes, so a
    // missing toast shows up as a text mismatch and not as a crash.
    QString toast() {
        SnackBar* bar = nullptr;
        (void)QTest::qWaitFor([&] { return (bar = stack->window()->findChild<SnackBar*>()) != nullptr; },
                              5000);
        return bar ? bar->text() : QString();
    }

    // A draft for the device's next entry, with one photo staged under the entry's id.
    Draft draftWithPhoto(const Device& device, const std::string& entryId) {
        DraftRepository(db()).save(device.id, Json{{"event_id", entryId}, {"text", "Не включается"}});
        stagePhoto(entryId);
        // Read back from the database because the caller needs the id the draft was stored under;
        // the delete button is named after it.
        return *DraftRepository(db()).find(device.id);
    }
    void stagePhoto(const std::string& entryId) {
        const auto source = fixture.dir().path() / ("photo-" + entryId + ".jpg");
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before stage() reads the file. The text only has to exist; it is no real image.
        std::ofstream(source) << "jpeg " << entryId;
        store.stage(source, entryId);
    }
    bool staged(const std::string& entryId) { return std::filesystem::exists(store.stagingDir(entryId)); }
    void clickDelete(const Draft& draft) {
        auto* button = find<QToolButton>(QString::fromStdString("draft-delete-" + draft.id));
        ASSERT_NE(button, nullptr);
        button->click();
    }
    void confirm(bool yes) {
        QPushButton* answer = nullptr;
        // The dialog may appear some time after the click, so its button is polled for. Yes and no
        // have different object names.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return (answer = find<QPushButton>(yes ? "draft-delete-confirm" : "confirm-reject")) !=
                       nullptr;
            },
            5000));
        answer->click();
    }
    // The first file save, stopped for good with a reason, as the start-up recovery leaves it.
    void failedFileSave(const std::optional<std::string>& name, const std::optional<std::string>& reason) {
        const std::string id = newUuid();
        db().fileSaveJournal().insert(FileSaveJournalCompanion::insert(
            id, "needs_attention", "/tmp/incoming/x", makeUtcInstant(2024, 5, 17, 9, 0),
            makeUtcInstant(2024, 5, 17, 9, 5)));
        // The name and the reason are written by a separate update so that nullopt reaches the
        // columns as NULL.
        db().execute("UPDATE file_save_journal SET original_filename = ?, last_error = ? WHERE id = ?",
                     params(name, reason, id));
    }
    void setStatus(const std::string& kind, const std::string& status, const std::string& error) {
        // Changes every outbox row of this kind. To give two operations of one kind different
        // states, a test would need a narrower condition.
        db().execute("UPDATE sync_outbox SET status = ?, last_error = ? WHERE kind = ?",
                     params(status, error, kind));
    }

    // The order of these members matters: store, reg and ops all use the database of the fixture,
    // and reg also uses the store. Members are destroyed in reverse, so the fixture goes last.
    test::DatabaseFixture fixture;
    FileStore store{db(), fixture.dir().path()};
    Register reg{db(), &store};
    Operations ops{db()};
    std::unique_ptr<PageStack> stack;
    // Points at the page inside the stack; it dangles once the stack is reset, until open() sets
    // it again.
    PendingScreen* screen = nullptr;
};

// However few rows there are, each section takes its own height from the top and the rest of the page stays
// empty under the last one, also after the window grows.
TEST_F(PendingScreenTest, FewRowsStandAtTheTopWithoutBandsBetweenThem) {
    const Device pump = ops.createDevice("Насос 3", "Н-3", std::nullopt, std::nullopt, ManufacturedDate());
    // Confirmed operations are not listed, so the creation of the device drops out and only the
    // entry below makes a row.
    db().execute("UPDATE sync_outbox SET status = 'confirmed'");
    ops.addEntry(pump.id, newUuid(), false, QuickEntryKind::note, std::nullopt, "Проверен");
    // The second pass adds a draft and opens the page anew, so the last section is first the
    // operations and then the drafts.
    for (const bool withDraft : {false, true}) {
        if (withDraft) DraftRepository(db()).save(pump.id, Json{{"event_id", newUuid()}, {"text", "Течь"}});
        open();
        for (const int height : {900, 1400}) {
            stack->resize(1000, height);
            // Lets the resize reach the layouts before any geometry is read.
            QApplication::processEvents();
            auto* view = find<PendingOperationsView>("pending-operations");
            ASSERT_TRUE(view && view->isVisibleTo(stack.get()));
            // Equal heights mean the list neither scrolls inside itself nor stretches into spare
            // room.
            EXPECT_EQ(view->height(), view->contentHeight()) << height;
            QWidget* head = find("pending-operations-head");
            // Both edges are mapped into the page's coordinates, as the widgets have different
            // parents. A head 30 high placed at y 100 gives 130, and the list may then start at
            // 142 at the latest.
            const int headBottom = head->mapTo(screen, QPoint(0, head->height())).y();
            EXPECT_LE(view->mapTo(screen, QPoint()).y() - headBottom, 12) << height;
            QWidget* last = view;
            if (withDraft) {
                const auto drafts = find("pending-body")->findChildren<ClampLabel*>("draft-label");
                ASSERT_EQ(drafts.size(), 1);
                // The label is only part of its row, so the bottom edge is taken from the widget
                // around it.
                last = drafts.front()->parentWidget();
            }
            const int lastBottom = last->mapTo(screen, QPoint(0, last->height())).y();
            // The same limit holds for both window heights: spare room shared out between the
            // sections would push the last row down in the 1400 window.
            EXPECT_LT(lastBottom, 500) << height << (withDraft ? " with a draft" : "");
        }
    }
}

TEST_F(PendingScreenTest, EverySectionInItsPlaceWithItsColours) {
    const Device pump = ops.createDevice("Насос 3", "Н-3", std::nullopt, std::nullopt, ManufacturedDate());
    const Device rack = ops.createDevice("Стойка", "С-1", std::nullopt, std::nullopt, ManufacturedDate());
    db().execute("UPDATE sync_outbox SET status = 'confirmed'");
    // The archiving comes before the entry on purpose, because the order of the rows is checked
    // below.
    ops.archiveDevice(rack.id);
    setStatus("archive_device", "failed_permanent", "Карточка заблокирована на сервере");
    ops.addEntry(pump.id, newUuid(), false, QuickEntryKind::note, std::nullopt, "Проверен");
    setStatus("device_event", "conflict", "Изменено на сервере");
    failedFileSave("акт.pdf", "Нет места на диске");
    const Draft draft = draftWithPhoto(pump, newUuid());
    // A draft of a kind the page has no wording for. It still counts, which makes two drafts, and
    // its label shows the bare kind.
    db().drafts().insert(DraftsCompanion::insert("odd-draft", "checklist", "{}", makeUtcInstant(2024, 1, 1),
                                                 makeUtcInstant(2024, 1, 1)));

    open();

    EXPECT_TRUE(shown("pending-intro"));
    EXPECT_EQ(find<QLabel>("pending-files-head-count")->text(), "1");
    EXPECT_EQ(find<QLabel>("pending-operations-head-count")->text(), "2");
    EXPECT_EQ(find<QLabel>("pending-drafts-head-count")->text(), "2");
    // The sections run files, operations, drafts from the top.
    const auto top = [&](const char* key) { return find(key)->mapTo(screen, QPoint()).y(); };
    EXPECT_LT(top("pending-intro"), top("pending-files-head"));
    EXPECT_LT(top("pending-files-head"), top("pending-operations-head"));
    EXPECT_LT(top("pending-operations-head"), top("pending-drafts-head"));

    auto* reason = find<QLabel>("file-issue-reason");
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(reason->text(), "Нет места на диске");
    EXPECT_EQ(reason->property("role").toString(), "error");

    // Newest first: the entry in conflict, then the archiving the server refused for good, each with why.
    PendingOperationsModel* operations = screen->operations();
    // Two creations, one archiving and one entry were made, and the confirmed creations are left
    // out. textsAt() below relies on both rows being there.
    ASSERT_EQ(operations->rowCount(), 2);
    const PendingOperationTexts& conflict = operations->textsAt(0);
    EXPECT_EQ(conflict.kind, "Запись в журнале");
    EXPECT_EQ(conflict.status, "конфликт: нужно решение");
    EXPECT_TRUE(conflict.needsPerson);
    EXPECT_EQ(conflict.lastError, "Изменено на сервере");
    const PendingOperationTexts& refused = operations->textsAt(1);
    EXPECT_EQ(refused.kind, "Убрана в архив");
    EXPECT_EQ(refused.summary, QString::fromStdString(rack.displayName));
    EXPECT_EQ(refused.status, "отклонено сервером");
    EXPECT_TRUE(refused.needsPerson);
    EXPECT_EQ(refused.lastError, "Карточка заблокирована на сервере");
    auto* view = find<PendingOperationsView>("pending-operations");
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->isVisibleTo(stack.get()));
    EXPECT_EQ(view->height(), view->contentHeight());

    const auto labels = find(QStringLiteral("pending-body"))->findChildren<ClampLabel*>("draft-label");
    QStringList texts;
    for (const ClampLabel* label : labels) texts << label->text();
    EXPECT_TRUE(texts.contains(QString::fromStdString("Незаконченная запись: " + pump.displayName)))
        << texts.join("|").toStdString();
    EXPECT_TRUE(texts.contains("checklist"));
    EXPECT_NE(find(QString::fromStdString("draft-delete-" + draft.id)), nullptr);
}

TEST_F(PendingScreenTest, OnlyConflictsAndRefusalsAskForAPerson) {
    struct Case {
        const char* status;
        bool needsPerson;
    };
    // The four states without a person's part include failed_retryable: a failure alone is not
    // enough to ask for a decision.
    const Case cases[] = {{"pending", false}, {"sending", false},         {"failed_retryable", false},
                          {"conflict", true}, {"failed_permanent", true}, {"paused", false}};
    for (const Case& c : cases) {
        PendingOperation operation{
            .kind = "install", .createdAt = makeUtcInstant(2024, 5, 17, 9, 0), .status = c.status};
        EXPECT_EQ(pendingOperationTexts(operation).needsPerson, c.needsPerson) << c.status;
    }
}

TEST_F(PendingScreenTest, OneFailedFileSaveAloneAndTheIntroOnlyWhileUnbound) {
    failedFileSave(std::nullopt, std::nullopt);
    open();
    EXPECT_TRUE(shown("pending-intro"));
    EXPECT_EQ(find<QLabel>("pending-files-head-count")->text(), "1");
    EXPECT_FALSE(shown("pending-operations-head"));
    EXPECT_FALSE(shown("pending-drafts-head"));
    // With NULL in last_error the row still says something, using a fixed text in place of the
    // reason.
    EXPECT_EQ(find<QLabel>("file-issue-reason")->text(), "причина не записана");

    // Bound to a server: the operations go there, the intro would be wrong.
    SyncSettings(db()).setCursor(12);
    // Destroys the old page before the new one is built; open() alone would create the new stack
    // first and only then drop the old one.
    stack.reset();
    open();
    // The intro is not merely hidden for a bound database, it is not built at all.
    EXPECT_EQ(find("pending-intro"), nullptr);
    EXPECT_TRUE(shown("pending-files-head"));
}

TEST_F(PendingScreenTest, AServerChangeThatDidNotFitIsShownWithItsReasonAndOneThatWaitsIsNot) {
    SyncSettings(db()).setCursor(12);
    const std::string reason =
        "не легла в локальную базу: установка «Блок питания БП-1» в «Стойка С-1», место «слот 1», — здесь "
        "это "
        "место занято «Блок питания БП-2»; снимите или переставьте его здесь";
    // Both rows are held back, but the reason of the second says that unsent local operations are
    // in its way. Only the first was turned down by the local database, so the count below is 1
    // and not 2.
    db().execute(
        "INSERT INTO held_changes (kind, entity_id, row, cursor, reason) VALUES "
        "('assembly_memberships', 'm-1', '{}', 3, ?), ('devices', 'd-1', '{}', 4, ?)",
        params(reason, std::string("по сущности есть неотправленные операции")));
    open();
    ASSERT_NE(find<QLabel>("pending-refused-head-count"), nullptr);
    EXPECT_EQ(find<QLabel>("pending-refused-head-count")->text(), "1");
    ASSERT_NE(find<QLabel>("refused-m-1"), nullptr);
    EXPECT_EQ(find<QLabel>("refused-m-1")->text(), QString::fromStdString(reason));
    EXPECT_EQ(find("refused-d-1"), nullptr);
    EXPECT_FALSE(shown("pending-operations-head"));
}

TEST_F(PendingScreenTest, DeletingADraftTakesItsPhotosAndTheLastOneLeavesTheEmptyPage) {
    const Device pump = ops.createDevice("Насос 3", "Н-3", std::nullopt, std::nullopt, ManufacturedDate());
    // The creation of the device would otherwise stay listed, and the page could not become empty
    // after the draft is gone.
    db().execute("DELETE FROM sync_outbox");
    const std::string entryId = newUuid();
    const Draft draft = draftWithPhoto(pump, entryId);
    const std::string otherEntry = newUuid();
    // Photos under an id no draft refers to; they show that the deletion reaches only its own
    // directory.
    stagePhoto(otherEntry);
    open();

    // Cancelled: the draft stays and nothing is read again.
    int loads = 0;
    // Connected after open(), so the first load is not counted and any later one is a reload.
    QObject::connect(screen, &PendingScreen::loaded, [&] { ++loads; });
    clickDelete(draft);
    confirm(false);
    // Without this wait the zero below could hold merely because a reload had not finished yet.
    test::settleWorker(reg);
    EXPECT_EQ(loads, 0);
    EXPECT_TRUE(DraftRepository(db()).find(pump.id).has_value());

    clickDelete(draft);
    confirm(true);
    // The reload follows the deletion, so once it is counted the database and the staging
    // directory can be checked.
    ASSERT_TRUE(QTest::qWaitFor([&] { return loads == 1; }, 5000));
    EXPECT_FALSE(DraftRepository(db()).find(pump.id).has_value());
    EXPECT_FALSE(staged(entryId));
    EXPECT_TRUE(staged(otherEntry));
    EXPECT_EQ(screen->findChild<StateSwitch*>()->state(), StateSwitch::State::empty);
    EXPECT_EQ(screen->findChild<StateSwitch*>()->emptyText()->text(), "Ничего не ждёт отправки.");
}

TEST_F(PendingScreenTest, ADraftWhoseEntryIsSavedIsRefusedWithItsToast) {
    const Device pump = ops.createDevice("Насос 3", "Н-3", std::nullopt, std::nullopt, ManufacturedDate());
    const std::string entryId = newUuid();
    // The entry is saved under the same id the draft carries, which ties the two together and
    // makes the draft more than an unfinished text.
    ops.addEntry(pump.id, entryId, true, QuickEntryKind::note, std::nullopt, "Проверен");
    const Draft draft = draftWithPhoto(pump, entryId);
    open();
    int loads = 0;
    QObject::connect(screen, &PendingScreen::loaded, [&] { ++loads; });

    clickDelete(draft);
    confirm(true);
    EXPECT_EQ(toast(),
              "Запись уже сохранена в журнале, не все фотографии. Её нельзя отменить, только дополнить "
              "(«Сохранить») или исправить в истории.");
    // A refusal changes nothing: no reload, and both the draft and its staged photo stay for
    // another attempt.
    EXPECT_EQ(loads, 0);
    EXPECT_TRUE(DraftRepository(db()).find(pump.id).has_value());
    EXPECT_TRUE(staged(entryId));
}

TEST_F(PendingScreenTest, ADraftWithoutAUsableEntryIdClearsNoOtherStagedPhotos) {
    const Device pump = ops.createDevice("Насос 3", "Н-3", std::nullopt, std::nullopt, ManufacturedDate());
    const std::string otherEntry = newUuid();
    stagePhoto(otherEntry);
    // An empty string, a text with a path step and a number: none is a usable entry id. Each round
    // saves the draft again, because the round before deleted it.
    for (const Json& eventId : {Json(""), Json("../" + otherEntry), Json(7)}) {
        DraftRepository(db()).save(pump.id, Json{{"event_id", eventId}, {"text", "x"}});
        Draft draft = *DraftRepository(db()).find(pump.id);
        // The draft's own id stands in, so the clean-up looks under that id and the photos staged
        // under otherEntry remain.
        EXPECT_EQ(PendingWork::entryIdOf(draft), draft.id) << eventId.dump();
        PendingWork(db(), store).deleteDraft(draft);
        EXPECT_FALSE(DraftRepository(db()).find(pump.id).has_value()) << eventId.dump();
        EXPECT_TRUE(staged(otherEntry)) << eventId.dump();
    }
    // Here the fallback fails too, since the draft's id is no UUID either, and the answer is
    // nullopt.
    Draft unnamed{.id = "not-a-uuid", .kind = "quick_entry", .payload = R"({"event_id":""})"};
    EXPECT_EQ(PendingWork::entryIdOf(unnamed), std::nullopt);
}

TEST_F(PendingScreenTest, ADraftWithoutADeviceIsLeftAloneAndOneOfAGoneDeviceHasNoName) {
    db().drafts().insert(DraftsCompanion::insert("loose", "quick_entry", "{}", makeUtcInstant(2024, 1, 1),
                                                 makeUtcInstant(2024, 1, 1)));
    db().drafts().insert(DraftsCompanion::insert("gone", "quick_entry", "{}", makeUtcInstant(2024, 1, 1),
                                                 makeUtcInstant(2024, 1, 1)));
    // The id is set by plain SQL so that the draft can name a device that does not exist.
    db().execute("UPDATE drafts SET device_id = 'no-such-device' WHERE id = 'gone'");
    open();
    const auto labels = find(QStringLiteral("pending-body"))->findChildren<ClampLabel*>("draft-label");
    ASSERT_EQ(labels.size(), 2);
    // Neither draft has a device name to show, so the label ends without the colon and name that
    // other drafts carry.
    EXPECT_EQ(labels[0]->text(), "Незаконченная запись");
    EXPECT_EQ(labels[1]->text(), "Незаконченная запись");

    find<QToolButton>("draft-delete-loose")->click();
    // The worker gets time to finish first; a dialog that was merely late would otherwise go
    // unnoticed.
    test::settleWorker(reg);
    EXPECT_EQ(find("confirm-dialog"), nullptr);
}

}  // namespace
}  // namespace norvane

namespace norvane {
namespace {

TEST_F(PendingScreenTest, ThemeSwitchLeavesNoOldColour) {
    const Device pump = ops.createDevice("Насос 3", "Н-3", std::nullopt, std::nullopt, ManufacturedDate());
    // A refused operation, a file error and a draft put the differently coloured parts on the page
    // at once, so the check covers more than plain text.
    setStatus("create_device", "failed_permanent", "Отказано");
    failedFileSave("акт.pdf", "Нет места на диске");
    draftWithPhoto(pump, newUuid());
    ThemeController* controller = ThemeController::instance();
    ASSERT_NE(controller, nullptr);
    controller->force(ThemeMode::light);
    open();
    const std::string traces = test::themeRoundTripTraces(stack->window(), *controller);
    EXPECT_TRUE(traces.empty()) << traces;
    // The controller is shared by all tests in the program, so the light theme is put back for
    // those that follow.
    controller->force(ThemeMode::light);
}

}  // namespace
}  // namespace norvane
