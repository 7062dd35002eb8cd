#pragma once

// The card's section "Состав на дату": for the end of a picked day, the chain of assemblies the device
// stood in, what stood inside it by reliable records, and what may have stood inside it by records that are
// not reliable enough. It keeps its own state across the card's reloads; the latest pick or reset wins.

#include <QDate>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/register.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace norvane {

class ProgressStrip;

struct CompositionOnDay {
    std::vector<CompositionEntry> stood;
    std::vector<CompositionEntry> possibly;
    std::vector<Device> chain;
};

CompositionOnDay readCompositionOnDay(const Register& reg, const std::string& deviceId, CalendarDay day);

class CompositionOnDate : public QWidget {
  public:
    CompositionOnDate(Register& reg, std::string deviceId, QWidget* parent = nullptr);

    // Runs on the worker before each read; tests hold answers back with it.
    void setBeforeRead(std::function<void()> hook) { beforeRead_ = std::move(hook); }

    // What the date button and the reset button do.
    void pick(QDate day);
    void reset();

    const std::optional<QDate>& day() const { return day_; }
    bool isLoading() const { return loading_; }
    const CompositionOnDay& result() const { return result_; }

  private:
    void redraw();

    Register* reg_;
    std::string deviceId_;
    std::function<void()> beforeRead_;
    std::optional<QDate> day_;
    CompositionOnDay result_;
    bool loading_ = false;
    QString error_;
    std::uint64_t request_ = 0;
    QPushButton* pickButton_;
    QPushButton* resetButton_;
    ProgressStrip* progress_;
    QWidget* resultBox_ = nullptr;
    QVBoxLayout* layout_;
};

}  // namespace norvane
