#include "ui/sync/status_screen.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <fstream>
#include <future>

#include "data/actor_setting.h"
#include "data/app_database.h"
#include "data/integrity_guard.h"
#include "domain/operations.h"
#include "domain/register.h"
#include "support/database_fixture.h"
#include "support/raw_sqlite.h"
#include "support/stand_in_sync.h"
#include "ui/kit/buttons.h"
#include "ui/kit/page_stack.h"
#include "worker_settle.h"

namespace norvane {
namespace {

// Two device types, one location, two devices with a code each and a journal entry: 7 rows.
const char* const smallExport = R"({
  "format": "norvane-export",
  "format_version": 1,
  "tables": {
    "device_types": [{"id": "t1", "name": "Насос"}, {"id": "t2", "name": "Щит"}],
    "locations": [{"id": "l1", "name": "Цех"}],
    "devices": [{"id": "d1", "display_name": "Насос главный", "device_type_id": "t1"},
                {"id": "d2", "display_name": "Щит питания", "device_type_id": "t2"}],
    "device_identifiers": [{"id": "i1", "device_id": "d1", "code_original": "НС-1", "is_primary": true}],
    "device_events": [{"id": "e1", "device_id": "d1", "event_type": "note"}]
  }
})";

class StatusScreenTest : public ::testing::Test {
  protected:
    ~StatusScreenTest() override { stack.reset(); }

    // The page goes onto the stack above a blank root. The fixture keeps only a plain pointer to
    // it and never deletes it, so screen is valid only as long as the stack holds the page. The
    // closing settle() lets the page's first read finish, so a test can look at the counts at
    // once.
    void open() {
        stack = std::make_unique<PageStack>();
        stack->setRoot(new QWidget);
        screen = new StatusScreen(
            reg, [this] { ++changes; }, &sync);
        stack->push(screen);
        stack->resize(900, 1000);
        stack->show();
        settle();
    }
    void settle() { test::settleWorker(reg); }
    // Looks the widget up by object name and then checks its type, so an absent key and a widget
    // of another class both give null. The expectation records the failure but does not stop the
    // test, so a caller that dereferences the result needs a key that exists.
    template <class T = QWidget>
    T* find(const QString& key) {
        auto* found = dynamic_cast<T*>(screen->findChild<QWidget*>(key));
        EXPECT_NE(found, nullptr) << key.toStdString();
        return found;
    }
    QString message() { return find<QLabel>("status-message")->text(); }
    // Binary mode keeps the bytes as given. The stream is a temporary that closes at the end of
    // its statement, so the content is complete on disk before the path is returned.
    std::filesystem::path writeFile(const std::string& name, const std::string& content) {
        const auto path = fixture.dir().path() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    void loadPath(const QString& path) {
        find<QLineEdit>("export-path")->setText(path);
        find<QPushButton>("export-load")->click();
        // Two waits are needed: isBusy() covers the load itself, and settle() the reads still
        // queued on the worker. Checking the counts after the first alone could meet the old
        // numbers.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->isBusy(); }, 10000));
        settle();
    }
    // Two devices sharing one current code, with the rule's index dropped as in an old file.
    void makeDuplicateCodes() {
        // The index must go before the insert, which would otherwise be refused: "н-1" and "Н-1"
        // differ as typed but both normalize to "Н-1". The guard runs last, so that it meets the
        // duplicate already in place.
        fixture.db().execute("DROP INDEX uq_identifiers_active_code");
        test::runScript(
            fixture.db().connection(),
            "INSERT INTO devices (id, display_name, display_name_normalized) VALUES ('d1', 'Насос', "
            "'насос'), ('d2', 'Мотор', 'мотор');"
            "INSERT INTO device_identifiers (id, device_id, code_original, code_normalized) VALUES "
            "('i1', 'd1', 'н-1', 'Н-1'), ('i2', 'd2', 'Н-1', 'Н-1');");
        IntegrityGuard(fixture.db()).ensure();
    }

    test::DatabaseFixture fixture;
    Register reg{fixture.db()};
    StandInSync sync;
    std::unique_ptr<PageStack> stack;
    StatusScreen* screen = nullptr;
    // Counts the calls of the callback given to the page, so a test can tell a gesture that
    // changed something from one that was refused.
    int changes = 0;
};

TEST_F(StatusScreenTest, ShowsEveryCountedTableUnderItsTitle) {
    Operations(fixture.db()).createDevice("Насос", "НС-1", std::nullopt, std::nullopt, ManufacturedDate());
    open();
    ASSERT_EQ(screen->counts().size(), 13u);
    EXPECT_EQ(find<QLabel>("count-devices")->text(), "1");
    // Creating a device also queues an operation for sending, so one call gives a row in both
    // tables.
    EXPECT_EQ(find<QLabel>("count-sync_outbox")->text(), "1");
    EXPECT_EQ(tableTitle("devices"), "Экземпляры");
    EXPECT_EQ(tableTitle("sync_outbox"), "Ожидают отправки");
    EXPECT_EQ(tableTitle("projects"), "Проекты");
    // Every counted table has a Russian title; only a table the page does not know keeps its name.
    for (const auto& [table, count] : screen->counts())
        EXPECT_FALSE(tableTitle(table).contains(QRegularExpression("[A-Za-z]"))) << table;
    EXPECT_EQ(tableTitle("some_table"), "some_table");
    EXPECT_FALSE(find<QWidget>("integrity-issues")->isVisibleTo(screen));
}

TEST_F(StatusScreenTest, AnExportLoadsIntoAnEmptyDatabaseOnlyAndEveryFailureIsItsMessage) {
    open();
    const auto good = writeFile("export.json", smallExport);
    const auto notJson = writeFile("broken.json", "{ not json");
    const auto other = writeFile("other.json", R"({"format":"something-else","format_version":1})");

    loadPath(QString());
    EXPECT_EQ(message(), "Файл не найден: ");
    // The spaces around the path are trimmed before the lookup: the expected message holds the
    // bare path.
    loadPath("  " + QString::fromStdString((fixture.dir().path() / "missing.json").string()) + " ");
    EXPECT_EQ(message(),
              "Файл не найден: " + QString::fromStdString((fixture.dir().path() / "missing.json").string()));
    // A directory exists on disk but is no file to load, so it gets the same answer as a missing
    // path.
    loadPath(QString::fromStdString(fixture.dir().path().string()));
    EXPECT_TRUE(message().startsWith("Файл не найден: "));
    loadPath(QString::fromStdString(notJson.string()));
    // Only the prefix is compared, since what follows it is the wording of the underlying failure.
    EXPECT_TRUE(message().startsWith("Не удалось загрузить: ")) << message().toStdString();
    loadPath(QString::fromStdString(other.string()));
    // This file is valid JSON, so it gets past the parser and is refused for its format name, in
    // the page's own words without the prefix.
    EXPECT_EQ(message(), "Файл не похож на выгрузку Norvane");
    EXPECT_EQ(changes, 0);

    loadPath(QString::fromStdString(good.string()));
    EXPECT_EQ(message(), "Загружено записей: 7");
    EXPECT_EQ(find<QLabel>("count-devices")->text(), "2");
    EXPECT_EQ(find<QLabel>("count-device_types")->text(), "2");
    EXPECT_EQ(changes, 1);

    // A second load meets a database that holds rows: refused, the counts unchanged.
    loadPath(QString::fromStdString(good.string()));
    // The refusal is neither a success nor an unexpected failure, so both prefixes must be absent.
    EXPECT_FALSE(message().startsWith("Загружено"));
    EXPECT_FALSE(message().startsWith("Не удалось загрузить: "));
    EXPECT_EQ(find<QLabel>("count-devices")->text(), "2");
    EXPECT_EQ(changes, 1);
}

TEST_F(StatusScreenTest, ALoadNamesTheListsOfTheFileItLeftOut) {
    open();
    std::string text = smallExport;
    // The last five characters, two spaces, a brace, a line break and a brace, close "tables" and
    // the whole object. They are replaced by two more lists and the same closing, so the text
    // stays valid JSON. The lists left out do not enter the total, which stays 7, and are named
    // with their own sizes, 2 and 1.
    text.replace(text.rfind("  }\n}"), 5,
                 "  ,\"projects\": [{\"id\": \"p1\"}, {\"id\": \"p2\"}],\n"
                 "  \"file_blobs\": [{\"id\": \"b1\"}]\n  }\n}");
    loadPath(QString::fromStdString(writeFile("with-projects.json", text).string()));
    EXPECT_EQ(message(), "Загружено записей: 7. Не загружены: «Проекты» (2), «Файлы» (1)");
    EXPECT_EQ(find<QLabel>("count-projects")->text(), "0");
}

TEST_F(StatusScreenTest, TheAuthorsHintFollowsTheSignIn) {
    open();
    auto* hint = find<QLabel>("actor-hint");
    EXPECT_TRUE(hint->text().contains("Учётных записей пока нет")) << hint->text().toStdString();
    sync.signedIn_ = true;
    sync.notify();
    EXPECT_FALSE(hint->text().contains("Учётных записей пока нет")) << hint->text().toStdString();
    EXPECT_TRUE(hint->text().contains("Вход на сервер её не меняет"));
    sync.signedIn_ = false;
    sync.notify();
    EXPECT_TRUE(hint->text().contains("Учётных записей пока нет"));
}

TEST_F(StatusScreenTest, TheLoadButtonIsBusyWhileTheFileLoads) {
    open();
    const auto good = writeFile("export.json", smallExport);
    // The worker is held, so the load waits in the queue while the page shows it runs.
    std::promise<void> release;
    // A shared future can be copied, and so can the lambda that captures it; a plain future can
    // only be moved.
    std::shared_future<void> held = release.get_future().share();
    reg.worker().post([held] { held.wait(); });
    find<QLineEdit>("export-path")->setText(QString::fromStdString(good.string()));
    find<QPushButton>("export-load")->click();
    auto* button = find<BusyButton>("export-load");
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->text(), "Загрузка…");
    // A click on a disabled button does nothing, so no second load is queued. A second one would
    // be refused over the loaded rows and would replace the message expected below.
    button->click();
    release.set_value();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->isBusy(); }, 10000));
    EXPECT_EQ(button->text(), "Загрузить");
    EXPECT_EQ(message(), "Загружено записей: 7");
}

TEST_F(StatusScreenTest, TheRecheckReportsWhatIsLeftAndTheBlockGoesOnceNothingIs) {
    makeDuplicateCodes();
    open();
    ASSERT_EQ(screen->issues().size(), 1u);
    EXPECT_TRUE(find<QWidget>("integrity-issues")->isVisibleTo(screen));

    find<QPushButton>("integrity-recheck")->click();
    // The wait is on the callback count, which rises by one with each finished re-check, also when
    // violations remain.
    ASSERT_TRUE(QTest::qWaitFor([&] { return changes == 1; }, 10000));
    EXPECT_EQ(message(), "Нарушения остались: 1.");

    // The second device gets a code of its own, "Н-2", so no code is shared and the next re-check
    // finds nothing.
    fixture.db().execute(
        "UPDATE device_identifiers SET code_original = 'н-2', code_normalized = 'Н-2' WHERE id = 'i2'");
    find<QPushButton>("integrity-recheck")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return changes == 2; }, 10000));
    EXPECT_EQ(message(), "Нарушений не осталось.");
    EXPECT_TRUE(screen->issues().empty());
    EXPECT_FALSE(find<QWidget>("integrity-issues")->isVisibleTo(screen));
}

TEST_F(StatusScreenTest, TheSignatureIsSavedTrimmedAndABlankOneRemovesIt) {
    ActorSetting(fixture.db()).write("Петров П.");
    open();
    auto* field = find<QLineEdit>("actor-field");
    EXPECT_EQ(field->text(), "Петров П.");

    field->setText("  Иванов И.  ");
    find<QPushButton>("actor-save")->click();
    settle();
    EXPECT_EQ(message(), "Подпись автора сохранена.");
    EXPECT_EQ(ActorSetting(fixture.db()).read(), "Иванов И.");

    field->setText("   ");
    find<QPushButton>("actor-save")->click();
    settle();
    EXPECT_EQ(message(), "Подпись автора убрана.");
    // Three spaces trim to nothing, and the setting is then removed rather than stored as an empty
    // string.
    EXPECT_EQ(ActorSetting(fixture.db()).read(), std::nullopt);
}

}  // namespace
}  // namespace norvane
