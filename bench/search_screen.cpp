// The home screen on a register of 100,000 devices (1,000,000 events, an assembly of 12 children): how long
// the UI thread is held while a page of 500 rows is added to 1,500 shown rows, while a composition of 12
// children opens, and while ten characters are typed into the search field (the reads run on the
// register's worker). Each is timed as the longest stall of the UI thread's event loop during the gesture,
// and beside it the same list drawn by a bare QListView over a string model, the floor of a list in Qt.
//
// Targets: adding a page and opening a composition at most 50 ms, every stall while typing under 16 ms.

#include "ui/search/search_screen.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QStringListModel>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "data/app_database.h"
#include "data/identifiers.h"
#include "domain/register.h"
#include "raw_statement.h"
#include "ui/kit/page_stack.h"
#include "ui/search/search_results.h"
#include "ui/shell/theme.h"

namespace {

using namespace norvane;
using bench::exec;
using bench::Statement;

constexpr int devicesTotal = 100000;
constexpr int eventsPerDevice = 10;
constexpr int assemblyChildren = 12;

std::int64_t dayAt(int year, unsigned month, unsigned day) {
    return toUnixSeconds(makeUtcInstant(year, month, day));
}

struct Fixture {
    std::filesystem::path folder;
    std::unique_ptr<AppDatabase> db;
    std::unique_ptr<Register> reg;
    std::string assemblyName;
};

// The register through the raw API: every device with a code, ten events each, and one assembly, "Агрегат
// сборки", with twelve children; its name sorts first, so it stands first in the list.
Fixture& fixture() {
    static std::unique_ptr<Fixture> built;
    if (built) return *built;
    built = std::make_unique<Fixture>();
    built->folder =
        std::filesystem::temp_directory_path() / ("norvane-bench-screen-" + std::to_string(::getpid()));
    std::filesystem::create_directories(built->folder);
    built->db = std::make_unique<AppDatabase>(built->folder / "norvane.sqlite");
    built->db->open();
    sqlite3* db = built->db->connection().rawHandle();
    Statement device(db,
                     "INSERT INTO devices (id, display_name, display_name_normalized, technical_status, "
                     "manufactured_year) VALUES (?, ?, ?, ?, ?)");
    Statement identifier(db,
                         "INSERT INTO device_identifiers (id, device_id, code_original, code_normalized, "
                         "is_primary, valid_from) VALUES (?, ?, ?, ?, 1, ?)");
    Statement event(db,
                    "INSERT INTO device_events (id, device_id, event_type, title, occurred_at, "
                    "occurred_date_precision, recorded_at, status) VALUES (?, ?, ?, ?, ?, 'exact', ?, "
                    "'confirmed')");
    Statement membership(db,
                         "INSERT INTO assembly_memberships (id, parent_device_id, child_device_id, "
                         "installed_at, installed_date_precision, removed_date_precision, slot_label) VALUES "
                         "(?, ?, ?, ?, 'day', 'unknown', ?)");
    static const char* const statuses[] = {"serviceable", "faulty", "unknown", "limited"};
    static const char* const eventTypes[] = {"note", "fault", "repair", "test"};
    int number = 0;
    const auto addDevice = [&](const std::string& name) {
        const std::string id = newUuid();
        const std::string code = std::to_string(10 + number % 80) + "." + std::to_string(1000 + number);
        device.text(1, id)
            .text(2, name)
            .text(3, normalizeName(name))
            .text(4, statuses[number % 4])
            .integer(5, 1990 + number % 30)
            .run();
        identifier.text(1, newUuid())
            .text(2, id)
            .text(3, code)
            .text(4, normalizeCode(code))
            .integer(5, dayAt(2020, 1, 1))
            .run();
        for (int i = 0; i < eventsPerDevice; ++i) {
            const std::int64_t at =
                dayAt(2015, 1, 1) + std::int64_t(number * 31 + i * 7919) % (3600LL * 24 * 3000);
            event.text(1, newUuid())
                .text(2, id)
                .text(3, eventTypes[(number + i) % 4])
                .text(4, "Запись " + std::to_string(i))
                .integer(5, at)
                .integer(6, at + 60)
                .run();
        }
        ++number;
        return id;
    };
    exec(db, "BEGIN IMMEDIATE");
    built->assemblyName = "Агрегат сборки";
    const std::string assembly = addDevice(built->assemblyName);
    for (int child = 0; child < assemblyChildren; ++child) {
        const std::string id = addDevice("Блок сборки " + std::to_string(child));
        membership.text(1, newUuid())
            .text(2, assembly)
            .text(3, id)
            .integer(4, dayAt(2024, 1, 1 + unsigned(child)))
            .text(5, "A" + std::to_string(child + 1))
            .run();
    }
    while (number < devicesTotal) addDevice("Насос ЦНС " + std::to_string(number));
    exec(db, "COMMIT");
    exec(db, "ANALYZE");
    built->reg = std::make_unique<Register>(*built->db);
    return *built;
}

// The longest time the UI thread's event loop went without turning while body ran and until done() held.
class StallMeter {
  public:
    template <class Body, class Done>
    double longestStallMs(Body body, Done done) {
        QElapsedTimer clock;
        clock.start();
        qint64 last = clock.nsecsElapsed();
        qint64 longest = 0;
        QTimer tick;
        tick.setInterval(0);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
        tick.start();
        last = clock.nsecsElapsed();
        body();
        while (!done())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        // The paint that follows the change is part of it.
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        return double(longest) / 1e6;
    }
};

struct Screen {
    PageStack stack;
    SearchScreen* screen = nullptr;
    int applied = 0;

    Screen() {
        screen = new SearchScreen(*fixture().reg, nullptr, &stack);
        QObject::connect(screen, &SearchScreen::applied, [this] { ++applied; });
        stack.setRoot(screen);
        stack.resize(1280, 800);
        stack.show();
        waitApplied(0);
    }
    void waitApplied(int before) {
        while (applied <= before)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
    SearchResultsView* view() { return screen->results(); }
    void clickKey(const QString& key) {
        auto* model = static_cast<SearchResultsModel*>(view()->model());
        const int row = model->rowOfKey(key.startsWith("expand-") ? "row-" + key.mid(7) : key);
        view()->scrollTo(model->index(row));
        QCoreApplication::processEvents();
        QTest::mouseClick(view()->viewport(), Qt::LeftButton, {}, view()->rectOf(key).center());
    }
    void setPageSize(int size) {
        auto* field = screen->findChild<QComboBox*>("page-size");
        const int index = field->findData(size);
        field->setCurrentIndex(index);
        const int before = applied;
        Q_EMIT field->activated(index);
        waitApplied(before);
    }
};

void AppendPage(benchmark::State& state) {
    Screen shown;
    shown.setPageSize(500);
    for (auto _ : state) {
        state.PauseTiming();
        // 1,500 rows shown, the next 500 asked for.
        shown.setPageSize(500);
        for (int page = 0; page < 2; ++page) {
            const int before = shown.applied;
            shown.clickKey("show-more");
            shown.waitApplied(before);
        }
        state.ResumeTiming();
        const int before = shown.applied;
        const double stall = StallMeter().longestStallMs([&] { shown.clickKey("show-more"); },
                                                         [&] { return shown.applied > before; });
        state.SetIterationTime(stall / 1000.0);
    }
    state.counters["rows"] = double(shown.screen->shownRows());
}

void OpenComposition(benchmark::State& state) {
    Screen shown;
    const QString expand =
        "expand-" + QString::fromStdString(shown.screen->state().results().front().device.id);
    auto* model = static_cast<SearchResultsModel*>(shown.view()->model());
    for (auto _ : state) {
        state.PauseTiming();
        if (shown.screen->state().isExpanded(shown.screen->state().results().front().device.id))
            shown.clickKey(expand);
        const int rows = model->rowCount();
        state.ResumeTiming();
        const double stall = StallMeter().longestStallMs(
            [&] { shown.clickKey(expand); }, [&] { return model->rowCount() == rows + assemblyChildren; });
        state.SetIterationTime(stall / 1000.0);
    }
}

// As a keyboard delivers a letter; QTest's key clicks know only ASCII.
void typeCharacter(QLineEdit* field, QChar character) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(character));
    QApplication::sendEvent(field, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(character));
    QApplication::sendEvent(field, &release);
}

// The worst stall of every keystroke of every run, and which keystroke it was (0 is the first letter).
double worstKeystrokeMs = 0;
int worstKeystroke = -1;

void TypeTenCharacters(benchmark::State& state) {
    Screen shown;
    auto* field = shown.screen->findChild<QLineEdit*>("search");
    const QString text = QStringLiteral("насос цнс 1");
    double medianStall = 0;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!field->text().isEmpty()) {
            const int cleared = shown.applied;
            field->clear();
            shown.waitApplied(cleared);
        }
        state.ResumeTiming();
        std::vector<double> stalls;
        for (int i = 0; i < 10; ++i) {
            const int before = shown.applied;
            stalls.push_back(StallMeter().longestStallMs(
                [&] { typeCharacter(field, text.at(i)); },
                [&] { return shown.applied > before || !shown.screen->isLoading(); }));
        }
        const auto worst = std::max_element(stalls.begin(), stalls.end());
        state.SetIterationTime(*worst / 1000.0);
        if (*worst > worstKeystrokeMs) {
            worstKeystrokeMs = *worst;
            worstKeystroke = int(worst - stalls.begin());
        }
        std::sort(stalls.begin(), stalls.end());
        medianStall += (stalls[4] + stalls[5]) / 2;
        ++runs;
    }
    // The target is for every keystroke, so the figure is the worst of all, not a mean of the runs' worst.
    state.counters["worst_ms"] = worstKeystrokeMs;
    state.counters["worst_key"] = worstKeystroke;
    state.counters["median_ms"] = medianStall / runs;
}

// The floor: a bare list of as many strings, drawn and extended the same way.
void BareListAppend(benchmark::State& state) {
    QStringList rows;
    for (int i = 0; i < 2000; ++i) rows << QStringLiteral("Насос ЦНС %1").arg(i);
    QStringListModel model;
    QListView view;
    view.setModel(&model);
    view.resize(1280, 800);
    view.show();
    for (auto _ : state) {
        state.PauseTiming();
        model.setStringList(rows.mid(0, 1500));
        QCoreApplication::processEvents();
        state.ResumeTiming();
        const double stall = StallMeter().longestStallMs(
            [&] {
                model.insertRows(1500, 500);
                for (int i = 1500; i < 2000; ++i) model.setData(model.index(i), rows[i]);
            },
            [] { return true; });
        state.SetIterationTime(stall / 1000.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ThemeController theme(application);
    theme.force(ThemeMode::light);
    fixture();
    benchmark::RegisterBenchmark("BareListAppend500To1500", BareListAppend)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(9);
    benchmark::RegisterBenchmark("SearchScreenAppend500To1500", AppendPage)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(9);
    benchmark::RegisterBenchmark("SearchScreenOpenComposition12", OpenComposition)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(9);
    benchmark::RegisterBenchmark("SearchScreenTypeTenCharacters", TypeTenCharacters)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf(
        "typing: the worst stall of all keystrokes %.1f ms, keystroke %d (target: every stall under "
        "16 ms)\n",
        worstKeystrokeMs, worstKeystroke);
    std::filesystem::remove_all(fixture().folder);
    return 0;
}
