/*
 * Swaps Qt's process-wide message handler for one that copies warning texts into the live object,
 * which a test reads back as lines or as one text. One static mutex guards both the pointer to
 * that object and its lines.
 */
#pragma once

#include <QString>
#include <QtGlobal>
#include <mutex>
#include <string>
#include <vector>

namespace norvane::test {

// Collects the warnings logged while it lives, from any thread; the handler before it comes back after.
class WarningLog {
  public:
    WarningLog() {
        std::lock_guard lock(mutex());
        current() = this;
        previous_ = qInstallMessageHandler(&WarningLog::handle);
    }
    ~WarningLog() {
        // The old handler goes back first; a call of handle still under way then finds this object
        // whole or, after the lock, null.
        qInstallMessageHandler(previous_);
        std::lock_guard lock(mutex());
        current() = nullptr;
    }
    WarningLog(const WarningLog&) = delete;
    WarningLog& operator=(const WarningLog&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex());
        return lines_;
    }
    // All lines as one text, one per line.
    std::string text() const {
        std::string out;
        for (const std::string& line : lines()) out += line + "\n";
        return out;
    }

  private:
    static std::mutex& mutex() {
        static std::mutex instance;
        return instance;
    }
    static WarningLog*& current() {
        static WarningLog* instance = nullptr;
        return instance;
    }
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& text) {
        // Other message types are dropped here, not passed on to previous_.
        if (type != QtWarningMsg) return;
        std::lock_guard lock(mutex());
        if (current() != nullptr) current()->lines_.push_back(text.toStdString());
    }

    QtMessageHandler previous_ = nullptr;
    std::vector<std::string> lines_;
};

}  // namespace norvane::test
