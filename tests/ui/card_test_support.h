#pragma once

// What the tests of the card's sheets and sections share: a real data folder opened as start-up opens it,
// a window to hold the sheets, a file picker that answers with prepared files, and a gate that holds a
// step of a sheet's work on the database worker.

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>

#include "data/app_database.h"
#include "domain/register.h"
#include "platform/utf8_path.h"
#include "support/temp_dir.h"
#include "ui/card/card_sheet.h"
#include "ui/kit/file_picker.h"

namespace norvane::test {

// Types text key by key as a keyboard does, any letters included (QTest::keyClicks knows only ASCII); a
// disabled widget takes none of it.
inline void typeText(QWidget* widget, const QString& text) {
    for (const QChar ch : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_A, QString(ch), Qt::NoModifier);
}

// A placement ends only in a later whole second than it began: waits until the clock has entered the
// next second, so that whatever was installed before the call may be moved or removed.
inline void waitForTheNextSecond() {
    using std::chrono::floor;
    using std::chrono::seconds;
    using std::chrono::system_clock;
    const auto begun = floor<seconds>(system_clock::now());
    ASSERT_TRUE(QTest::qWaitFor([&] { return floor<seconds>(system_clock::now()) > begun; }, 5000));
}

// Answers each pick with the next prepared path, or as a cancel when none is left.
class PreparedPicker : public FilePicker {
  public:
    void pick(QWidget*, const QString&, const QString&,
              std::function<void(std::optional<QString>)> done) override {
        std::optional<QString> next;
        if (!paths.empty()) {
            next = paths.front();
            paths.pop_front();
        }
        done(next);
    }
    std::deque<QString> paths;
};

// Holds the worker at one named step until released.
class StepGate {
  public:
    explicit StepGate(std::string step) : step_(std::move(step)) {
        setSheetWorkerHook([this](std::string_view step) {
            if (step != step_) return;
            std::unique_lock lock(mutex_);
            reached_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
        });
    }
    ~StepGate() {
        release();
        setSheetWorkerHook({});
    }
    bool reached() {
        std::lock_guard lock(mutex_);
        return reached_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::string step_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool open_ = false;
};

// A data folder opened as start-up opens it, and a window over which sheets open. reopen() is the next
// start of the application over the same folder.
class CardFixture : public testing::Test {
  protected:
    CardFixture() {
        setFilePicker(&picker);
        start();
    }
    ~CardFixture() override {
        stop();
        setFilePicker(nullptr);
    }
    void start() {
        opened = openRegister(folder.path());
        window = std::make_unique<QWidget>();
        window->resize(900, 900);
        window->show();
    }
    void stop() {
        window.reset();
        opened.reset();
    }
    void restart() {
        stop();
        start();
    }
    Register& reg() { return *opened->reg; }
    AppDatabase& db() { return *opened->db; }
    FileStore& files() { return *opened->fileStore; }
    Operations operations() { return reg().operations(); }
    Device device(const std::string& name, const std::string& code = {}) {
        return operations().createDevice(name, code, std::nullopt, std::nullopt, ManufacturedDate());
    }
    // A file to pick, outside the data folder.
    // NAME and the returned path are UTF-8, whatever code page the system has.
    QString sourceFile(const std::string& name, const std::string& content = "содержимое") {
        const std::filesystem::path file = sources.path() / pathOfUtf8(name);
        std::ofstream(file, std::ios::binary) << content << name;
        return QString::fromStdString(utf8OfPath(file));
    }
    template <class T = QWidget>
    T* find(const QString& key) {
        return window->findChild<T*>(key);
    }
    void click(const QString& key) {
        QCoreApplication::processEvents();
        auto* button = find<QAbstractButton>(key);
        ASSERT_NE(button, nullptr) << key.toStdString();
        ASSERT_TRUE(button->isVisibleTo(window.get())) << key.toStdString();
        ASSERT_TRUE(button->isEnabled()) << key.toStdString();
        button->click();
        // A sheet the click closed goes at once, so that the next find meets the next sheet's elements.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // As UTF-8, so that a failure prints it as text.
    std::string textOf(const QString& key) {
        QCoreApplication::processEvents();
        auto* label = find<QLabel>(key);
        return label && label->isVisibleTo(window.get()) ? label->text().toStdString() : std::string();
    }
    bool visible(const QString& key) {
        QCoreApplication::processEvents();
        QWidget* widget = find(key);
        return widget && widget->isVisibleTo(window.get());
    }
    static bool waitFor(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 10000); }
    // Runs on the register's worker and waits for it: the same order as the screens' own reads.
    template <class Work>
    auto onWorker(Work work) {
        std::promise<decltype(work())> answer;
        auto future = answer.get_future();
        reg().worker().post([&] {
            try {
                if constexpr (std::is_void_v<decltype(work())>) {
                    work();
                    answer.set_value();
                } else {
                    answer.set_value(work());
                }
            } catch (...) {
                answer.set_exception(std::current_exception());
            }
        });
        while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return future.get();
    }

    TempDir folder;
    TempDir sources;
    PreparedPicker picker;
    std::unique_ptr<OpenedRegister> opened;
    std::unique_ptr<QWidget> window;
};

// The result a sheet completed with, once it has.
struct SheetResult {
    std::optional<bool> value;
    std::function<void(bool)> callback() {
        return [this](bool changed) { value = changed; };
    }
};

}  // namespace norvane::test
