#pragma once

// Fields that pick a calendar date or a range of dates from a calendar that pops up under them.

#include <QCalendarWidget>
#include <QDate>
#include <QPointer>
#include <QPushButton>

namespace norvane {

class DateField : public QPushButton {
    Q_OBJECT

  public:
    explicit DateField(const QString& placeholder, QWidget* parent = nullptr);
    QDate date() const { return date_; }
    void setDate(const QDate& date);
    // The calendar while it is open.
    QCalendarWidget* calendar() const { return calendar_; }

  Q_SIGNALS:
    void dateChanged(const QDate& date);

  private:
    void openCalendar();
    void refresh();

    QString placeholder_;
    QDate date_;
    QPointer<QCalendarWidget> calendar_;
};

// The first date picked starts the range, the second ends it (the two are put in order).
class DateRangeField : public QPushButton {
    Q_OBJECT

  public:
    explicit DateRangeField(const QString& placeholder, QWidget* parent = nullptr);
    QDate start() const { return start_; }
    QDate end() const { return end_; }
    void setRange(const QDate& start, const QDate& end);
    void clear();
    QCalendarWidget* calendar() const { return calendar_; }

  Q_SIGNALS:
    void rangeChanged(const QDate& start, const QDate& end);

  private:
    void openCalendar();
    void refresh();

    QString placeholder_;
    QDate start_;
    QDate end_;
    QDate pending_;
    QPointer<QCalendarWidget> calendar_;
};

// Shows a pop-up (a calendar) under its anchor, or above it when the screen has no room below; the
// application's pop-up rule then keeps it within the screen's sides.
void showPopUpBeside(QWidget* anchor, QWidget* popup);

// "15.03.2021"
QString dayText(const QDate& date);

}  // namespace norvane
