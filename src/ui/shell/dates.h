#pragma once

// The one way every screen shows dates: instants at a precision, partial dates, intervals, and the colour
// of a doubtful date.

#include <QColor>
#include <QLabel>
#include <QString>
#include <optional>

#include "common/instant.h"
#include "domain/interval.h"
#include "domain/partial_dates.h"

namespace norvane {

struct Theme;

// At least two digits, filled with "0" on the left.
QString two(int value);
// The month form: "янв.", ..., "мая", "июня", "июля", ..., "дек."; month 1 to 12.
QString monthName(int month);

// Only the exact precision is turned into local time; coarser dates show their stored UTC calendar day.
QString formatDate(std::optional<Instant> instant, DatePrecision precision, bool estimated = false);
QString formatPartialDate(std::optional<int> year, std::optional<int> month, std::optional<int> day,
                          bool estimated, const QString& missingYear);
QString formatInterval(const Interval& interval);
// An instant as its local calendar day, "14.03.2021", whatever the precision it was recorded with.
QString formatShortDate(Instant instant);

QColor doubtfulDateColor(const Theme& theme);
// Under the shown theme.
QColor doubtfulDateColor();

// A date as text; a doubtful one in the doubtful colour.
class DateText : public QLabel {
  public:
    DateText(const QString& text, bool doubtful, QWidget* parent = nullptr);
    bool doubtful() const { return doubtful_; }

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void restyle();
    bool doubtful_;
};

}  // namespace norvane
