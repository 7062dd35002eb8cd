/*
 * Runs jobs on a queue's worker and checks how the result or the exception gets back to the thread
 * the test runs on. Deliveries need that thread's event loop, so the tests wait with qWaitFor or
 * drain and do not block. Where order matters, a Gate holds the worker until the competing jobs
 * are queued or the owner is destroyed. Failures that reach the user are observed through the
 * visible failure dialog, found among the top-level widgets.
 */
#include "ui/shell/async.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/errors.h"
#include "data/app_database.h"
#include "support/database_fixture.h"

namespace norvane {
namespace {

// Waits until every job posted to queue so far has run and its delivery has reached the UI thread: the
// queue runs in order, and so do the deliveries it posts.
void drain(WorkQueue& queue) {
    // Owns the delivery below, so it must outlive the wait: a delivery whose owner is gone is
    // dropped, and reached would stay false.
    QObject marker;
    bool reached = false;
    runAsync(
        &marker, queue, [] {}, [&] { reached = true; });
    // On a timeout the assertion returns from drain alone; the calling test carries on with its
    // next lines.
    ASSERT_TRUE(QTest::qWaitFor([&] { return reached; }, 10000));
}

// Lets a test hold a worker until it opens the gate, so answers can be made to arrive in any order.
class Gate {
  public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate lets a wait that begins after open() return at once, and sends a spurious
        // wakeup back to sleep.
        changed_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

QMessageBox* failureDialog() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // A dialog that is closed but still exists is hidden and does not count.
        if (widget->objectName() == "failure-dialog" && widget->isVisible())
            return qobject_cast<QMessageBox*>(widget);
    }
    return nullptr;
}

void closeFailureDialogs() {
    while (QMessageBox* box = failureDialog()) {
        QTest::mouseClick(box->findChild<QPushButton*>("failure-ok"), Qt::LeftButton);
        QApplication::processEvents();
    }
}

TEST(AsyncTest, ResultArrivesOnTheUiThread) {
    WorkQueue queue;
    QObject owner;
    std::thread::id workerThread;
    std::optional<std::thread::id> deliveredOn;
    int value = 0;
    runAsync(
        &owner, queue,
        [&workerThread]() {
            // Written on the worker without a lock; the test reads it only after the delivery,
            // which follows the end of the job.
            workerThread = std::this_thread::get_id();
            return 42;
        },
        [&](int result) {
            deliveredOn = std::this_thread::get_id();
            value = result;
        });
    ASSERT_TRUE(QTest::qWaitFor([&] { return deliveredOn.has_value(); }, 5000));
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(*deliveredOn == std::this_thread::get_id());
    EXPECT_FALSE(workerThread == std::this_thread::get_id());
}

TEST(AsyncTest, ANewerTypeAheadReadStopsTheOlderOneHalfWayAndOnlyItsAnswerShows) {
    test::DatabaseFixture fixture;
    Register reg(fixture.db());
    TypeAhead line;
    QObject owner;
    std::vector<QString> applied;
    std::atomic<bool> firstStarted = false;
    std::atomic<bool> firstStopped = false;
    // A statement that would count for minutes unless it is stopped.
    runLatest(
        &owner, reg, line,
        [&] {
            firstStarted = true;
            try {
                fixture.db().connection().select(
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
            } catch (const ReadAbandoned&) {
                firstStopped = true;
                // Swallowing the exception here would let the job go on and return "старый" as an
                // ordinary answer.
                throw;
            }
            return QString("старый");
        },
        [&](QString answer) { applied.push_back(answer); });
    // The first read has to be running before the second is posted; still queued, it would never
    // start and firstStopped would stay false.
    ASSERT_TRUE(QTest::qWaitFor([&] { return firstStarted.load(); }, 5000));
    runLatest(
        &owner, reg, line, [] { return QString("новый"); },
        [&](QString answer) { applied.push_back(answer); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return applied.size() == 1; }, 10000));
    // The new answer alone does not prove the old one was dropped, so anything still on its way is
    // let in before the checks.
    drain(reg.worker());
    EXPECT_TRUE(firstStopped);
    EXPECT_EQ(applied, std::vector<QString>{"новый"});
    // No failure dialog for the stopped read either.
    EXPECT_EQ(failureDialog(), nullptr);
}

TEST(AsyncTest, ReadsQueuedBehindANewerOneNeverStart) {
    test::DatabaseFixture fixture;
    Register reg(fixture.db());
    TypeAhead line;
    QObject owner;
    Gate gate;
    // Occupies the worker so that all three reads are queued before one can start.
    reg.worker().post([&] { gate.wait(); });
    std::atomic<int> started = 0;
    std::vector<int> applied;
    for (int keystroke = 1; keystroke <= 3; ++keystroke) {
        // The jobs run after the loop has ended, so keystroke is captured by value.
        runLatest(
            &owner, reg, line,
            [&started, keystroke] {
                ++started;
                return keystroke;
            },
            [&](int answer) { applied.push_back(answer); });
    }
    gate.open();
    drain(reg.worker());
    // Reads 1 and 2 are already outdated when the gate opens, so the counter rises once, for read
    // 3.
    EXPECT_EQ(started, 1);
    EXPECT_EQ(applied, std::vector<int>{3});
}

TEST(AsyncTest, AnswerForAScreenThatIsGoneIsDropped) {
    WorkQueue queue;
    auto owner = std::make_unique<QObject>();
    Gate gate;
    std::atomic<bool> ran = false;
    bool delivered = false;
    bool failed = false;
    runAsync(
        owner.get(), queue,
        [&]() {
            gate.wait();
            ran = true;
            throw OperationRefused("не должно дойти");
        },
        [&]() { delivered = true; }, AsyncFailure{[&] { failed = true; }, {}});
    // The owner must go while the job is still held; with the gate opened first, the failure could
    // reach a living owner.
    owner.reset();
    gate.open();
    drain(queue);
    // Shows that the job did run, so the silence comes from dropping its outcome.
    EXPECT_TRUE(ran);
    EXPECT_FALSE(delivered);
    EXPECT_FALSE(failed);
    EXPECT_EQ(failureDialog(), nullptr);
}

TEST(AsyncTest, FailureResetsBusyAndGoesToTheReporterUnlessHandled) {
    WorkQueue queue;
    QWidget screen;
    screen.show();
    bool busy = true;
    // The job only throws, so its int result is spelled out to match the handler. The second
    // failure callback returns false, meaning not handled, which passes the error on to the
    // reporter.
    runAsync(
        &screen, queue, []() -> int { throw OperationRefused("Экземпляр не найден"); }, [](int) {},
        AsyncFailure{[&] { busy = false; }, [](std::exception_ptr) { return false; }});
    ASSERT_TRUE(QTest::qWaitFor([&] { return failureDialog() != nullptr; }, 5000));
    // Checked while the dialog is still open: the reset does not wait for the user to dismiss it.
    EXPECT_FALSE(busy);
    QMessageBox* box = failureDialog();
    EXPECT_EQ(box->text(), "Экземпляр не найден");
    auto* ok = box->findChild<QPushButton*>("failure-ok");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), "Понятно");
    // The second half expects no dialog, so this one has to be gone first.
    closeFailureDialogs();
    EXPECT_EQ(failureDialog(), nullptr);

    // A screen that shows the refusal itself keeps the reporter quiet.
    QString shown;
    runAsync(
        &screen, queue, []() -> int { throw OperationRefused("Проект не найден"); }, [](int) {},
        AsyncFailure{{}, [&](std::exception_ptr error) {
                         shown = FailureReporter::messageOf(error);
                         return true;
                     }});
    // An absent dialog cannot be waited for; draining gives a point after which the failure has
    // been dealt with.
    drain(queue);
    EXPECT_EQ(shown, "Проект не найден");
    EXPECT_EQ(failureDialog(), nullptr);
}

TEST(AsyncTest, FailureOfTheDeliveryItselfIsReported) {
    WorkQueue queue;
    QWidget screen;
    // The job succeeds and the exception comes from the handler on the UI thread, with no failure
    // callbacks given, so the reporter gets it.
    runAsync(
        &screen, queue, []() { return 1; }, [](int) { throw std::runtime_error("сбой при показе"); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return failureDialog() != nullptr; }, 5000));
    // Not one of our own errors: its English text is not shown.
    EXPECT_EQ(failureDialog()->text(), "Непредвиденная внутренняя ошибка");
    closeFailureDialogs();
}

}  // namespace
}  // namespace norvane
