#include "ui/async.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/errors.h"

namespace norvane {
namespace {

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
        changed_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

QMessageBox* failureDialog() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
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
    QObject owner;
    std::thread::id workerThread;
    std::optional<std::thread::id> deliveredOn;
    int value = 0;
    runAsync(
        &owner,
        [&workerThread]() {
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

TEST(AsyncTest, LatestRequestAppliesOnlyTheAnswerBegunLast) {
    QObject owner;
    LatestRequest latest;
    Gate firstGate;
    std::vector<QString> applied;
    std::atomic<int> finished = 0;
    runLatest(
        &owner, latest,
        [&]() {
            firstGate.wait();
            ++finished;
            return QString("старый");
        },
        [&](QString answer) { applied.push_back(answer); });
    runLatest(
        &owner, latest,
        [&]() {
            ++finished;
            return QString("новый");
        },
        [&](QString answer) { applied.push_back(answer); });
    EXPECT_EQ(latest.counter(), 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return applied.size() == 1; }, 5000));
    firstGate.open();  // the first answer now arrives after the second
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished == 2; }, 5000));
    QTest::qWait(50);
    EXPECT_EQ(applied, std::vector<QString>{"новый"});
}

TEST(AsyncTest, AnswerForAScreenThatIsGoneIsDropped) {
    auto owner = std::make_unique<QObject>();
    Gate gate;
    std::atomic<bool> ran = false;
    bool delivered = false;
    bool failed = false;
    runAsync(
        owner.get(),
        [&]() {
            gate.wait();
            ran = true;
            throw OperationRefused("не должно дойти");
        },
        [&]() { delivered = true; }, AsyncFailure{[&] { failed = true; }, {}});
    owner.reset();
    gate.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran.load(); }, 5000));
    QTest::qWait(50);
    EXPECT_FALSE(delivered);
    EXPECT_FALSE(failed);
    EXPECT_EQ(failureDialog(), nullptr);
}

TEST(AsyncTest, FailureResetsBusyAndGoesToTheReporterUnlessHandled) {
    QWidget screen;
    screen.show();
    bool busy = true;
    runAsync(
        &screen, []() -> int { throw OperationRefused("Экземпляр не найден"); }, [](int) {},
        AsyncFailure{[&] { busy = false; }, [](std::exception_ptr) { return false; }});
    ASSERT_TRUE(QTest::qWaitFor([&] { return failureDialog() != nullptr; }, 5000));
    EXPECT_FALSE(busy);
    QMessageBox* box = failureDialog();
    EXPECT_EQ(box->text(), "Экземпляр не найден");
    auto* ok = box->findChild<QPushButton*>("failure-ok");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), "Понятно");
    closeFailureDialogs();
    EXPECT_EQ(failureDialog(), nullptr);

    // A screen that shows the refusal itself keeps the reporter quiet.
    QString shown;
    runAsync(
        &screen, []() -> int { throw OperationRefused("Проект не найден"); }, [](int) {},
        AsyncFailure{{}, [&](std::exception_ptr error) {
                         shown = FailureReporter::messageOf(error);
                         return true;
                     }});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.isEmpty(); }, 5000));
    QTest::qWait(20);
    EXPECT_EQ(shown, "Проект не найден");
    EXPECT_EQ(failureDialog(), nullptr);
}

TEST(AsyncTest, FailureOfTheDeliveryItselfIsReported) {
    QWidget screen;
    runAsync(
        &screen, []() { return 1; }, [](int) { throw std::runtime_error("сбой при показе"); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return failureDialog() != nullptr; }, 5000));
    // Not one of our own errors: its English text is not shown.
    EXPECT_EQ(failureDialog()->text(), "Непредвиденная внутренняя ошибка");
    closeFailureDialogs();
}

}  // namespace
}  // namespace norvane
