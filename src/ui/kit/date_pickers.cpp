/*
 * Two push buttons that show a date or a range of dates as their text and open a calendar when
 * clicked. A day picked there goes through setDate() or setRange(), which store it, rewrite the
 * text and emit a signal, but only when the value differs. Each opening makes a new calendar that
 * is deleted on closing, after which the field's guarded pointer reads null.
 */
#include "ui/kit/date_pickers.h"

#include <QCalendarWidget>
#include <QLocale>
#include <QScreen>

#include "ui/shell/dates.h"

namespace norvane {
namespace {

// The field is the calendar's parent, yet the Popup flag makes it a window of its own that closes
// on a click outside. An invalid date leaves the calendar's own selection.
QCalendarWidget* popUpCalendar(QWidget* field, const QDate& shown) {
    auto* calendar = new QCalendarWidget(field);
    calendar->setWindowFlags(Qt::Popup);
    calendar->setObjectName(QStringLiteral("date-calendar"));
    calendar->setAttribute(Qt::WA_DeleteOnClose);
    calendar->setLocale(QLocale(QLocale::Russian, QLocale::Russia));
    calendar->setFirstDayOfWeek(Qt::Monday);
    calendar->setGridVisible(false);
    calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    if (shown.isValid()) calendar->setSelectedDate(shown);
    showPopUpBeside(field, calendar);
    return calendar;
}

}  // namespace

void showPopUpBeside(QWidget* anchor, QWidget* popup) {
    // The size is needed before the pop-up is first shown, as the place depends on it.
    popup->adjustSize();
    const QSize size = popup->size();
    QPoint place = anchor->mapToGlobal(QPoint(0, anchor->height() + 4));
    if (QScreen* screen = anchor->screen()) {
        const QRect area = screen->availableGeometry();
        const QPoint above = anchor->mapToGlobal(QPoint(0, -4 - size.height()));
        // The -1 is there because bottom() is the last row inside the area. With an anchor 40 high
        // at y 1000, a pop-up 200 high and a bottom of 1079, the place below ends at 1243, so it
        // moves up to 1000 - 4 - 200 = 796. If it fits neither way, it stays below.
        if (place.y() + size.height() - 1 > area.bottom() && above.y() >= area.top()) place = above;
    }
    popup->move(place);
    popup->show();
}

QString dayText(const QDate& date) {
    return two(date.day()) + "." + two(date.month()) + "." + QString::number(date.year());
}

DateField::DateField(const QString& placeholder, QWidget* parent)
    : QPushButton(parent), placeholder_(placeholder) {
    connect(this, &QPushButton::clicked, this, &DateField::openCalendar);
    refresh();
}

void DateField::setDate(const QDate& date) {
    if (date == date_) return;
    date_ = date;
    refresh();
    Q_EMIT dateChanged(date_);
}

void DateField::openCalendar() {
    calendar_ = popUpCalendar(this, date_.isValid() ? date_ : QDate::currentDate());
    // Activation covers the Enter key, clicked the mouse. Should both come for one pick, setDate()
    // ignores the second, as the date is the same.
    connect(calendar_, &QCalendarWidget::activated, this, [this](const QDate& date) {
        setDate(date);
        if (calendar_) calendar_->close();
    });
    connect(calendar_, &QCalendarWidget::clicked, this, [this](const QDate& date) {
        setDate(date);
        if (calendar_) calendar_->close();
    });
}

void DateField::refresh() { setText(date_.isValid() ? dayText(date_) : placeholder_); }

DateRangeField::DateRangeField(const QString& placeholder, QWidget* parent)
    : QPushButton(parent), placeholder_(placeholder) {
    connect(this, &QPushButton::clicked, this, &DateRangeField::openCalendar);
    refresh();
}

void DateRangeField::setRange(const QDate& start, const QDate& end) {
    QDate first = start;
    QDate last = end;
    // Ordering comes before the comparison, so the current range given backwards counts as no
    // change. A range with an invalid end is stored as given.
    if (first.isValid() && last.isValid() && last < first) std::swap(first, last);
    if (first == start_ && last == end_) return;
    start_ = first;
    end_ = last;
    refresh();
    Q_EMIT rangeChanged(start_, end_);
}

void DateRangeField::clear() { setRange({}, {}); }

void DateRangeField::openCalendar() {
    // Forgets a first day left over from a calendar that was closed before the second click.
    pending_ = QDate();
    calendar_ = popUpCalendar(this, start_.isValid() ? start_ : QDate::currentDate());
    // The first click is only remembered, so closing the calendar now keeps the old range. The
    // second click sets both ends; the same day twice gives a range of one day.
    connect(calendar_, &QCalendarWidget::clicked, this, [this](const QDate& date) {
        if (!pending_.isValid()) {
            pending_ = date;
            return;
        }
        setRange(pending_, date);
        pending_ = QDate();
        if (calendar_) calendar_->close();
    });
}

void DateRangeField::refresh() {
    if (!start_.isValid()) {
        setText(placeholder_);
    } else {
        // A range without an end reads as its start day on both sides of the dash.
        setText(dayText(start_) + QStringLiteral(" – ") + dayText(end_.isValid() ? end_ : start_));
    }
}

}  // namespace norvane
