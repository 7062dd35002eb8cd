/*
 * Turns instants, partial dates and intervals into Russian text that shows no more detail than is
 * known. Exact instants are shown in local time, while day, month and year precision read the UTC
 * calendar, so a coarse date does not shift with the machine's time zone. Intervals are built from
 * the same date formatter, and DateText adds the colour that marks doubt.
 */
#include "ui/shell/dates.h"

#include <QDateTime>
#include <QEvent>
#include <array>

#include "ui/shell/theme.h"

namespace norvane {
namespace {

const QString estimatedSuffix = QStringLiteral(" (оценочно)");

struct UtcFields {
    int year;
    int month;
    int day;
};

// Rounds down to the day, which matters before 1970: one second before the epoch gives 31.12.1969,
// where cutting towards zero would give 01.01.1970.
UtcFields utcFields(Instant instant) {
    auto days = std::chrono::floor<std::chrono::days>(instant);
    std::chrono::year_month_day date{days};
    return {int(date.year()), int(unsigned(date.month())), int(unsigned(date.day()))};
}

}  // namespace

QString two(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

QString monthName(int month) {
    static const std::array<QString, 12> names = {
        QStringLiteral("янв."),  QStringLiteral("февр."), QStringLiteral("мар."),  QStringLiteral("апр."),
        QStringLiteral("мая"),   QStringLiteral("июня"),  QStringLiteral("июля"),  QStringLiteral("авг."),
        QStringLiteral("сент."), QStringLiteral("окт."),  QStringLiteral("нояб."), QStringLiteral("дек.")};
    // A month out of range comes back as its number, so 13 gives "13" and the array is not read
    // past its end.
    if (month < 1 || month > 12) return QString::number(month);
    return names[std::size_t(month - 1)];
}

// A missing instant and an unknown precision give the same text, and the estimated suffix is left
// off it.
QString formatDate(std::optional<Instant> instant, DatePrecision precision, bool estimated) {
    if (!instant || precision == DatePrecision::unknown) return QStringLiteral("дата неизвестна");
    const QString suffix = estimated ? estimatedSuffix : QString();
    switch (precision) {
        case DatePrecision::exact: {
            // Rounded down as well, so an instant before 1970 with a fraction of a millisecond
            // does not move forward.
            qint64 ms = std::chrono::floor<std::chrono::milliseconds>(*instant).time_since_epoch().count();
            QDateTime local = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
            QDate date = local.date();
            QTime time = local.time();
            return two(date.day()) + "." + two(date.month()) + "." + QString::number(date.year()) + " " +
                   two(time.hour()) + ":" + two(time.minute()) + suffix;
        }
        case DatePrecision::day: {
            UtcFields f = utcFields(*instant);
            return two(f.day) + "." + two(f.month) + "." + QString::number(f.year) + suffix;
        }
        case DatePrecision::month: {
            UtcFields f = utcFields(*instant);
            return monthName(f.month) + " " + QString::number(f.year) + suffix;
        }
        case DatePrecision::year:
            return QString::number(utcFields(*instant).year) + suffix;
        case DatePrecision::unknown:
            break;
    }
    return QStringLiteral("дата неизвестна");
}

// Stops at the first missing part, from the year down: a day without a month is ignored, so 2019
// with day 5 gives "2019". Without a year the caller's text is returned as it is, with no suffix.
QString formatPartialDate(std::optional<int> year, std::optional<int> month, std::optional<int> day,
                          bool estimated, const QString& missingYear) {
    if (!year) return missingYear;
    const QString suffix = estimated ? estimatedSuffix : QString();
    if (!month) return QString::number(*year) + suffix;
    if (!day) return monthName(*month) + " " + QString::number(*year) + suffix;
    return two(*day) + "." + two(*month) + "." + QString::number(*year) + suffix;
}

QString formatInterval(const Interval& interval) {
    std::optional<QString> start;
    if (interval.start()) start = formatDate(interval.start(), interval.startPrecision());
    QString end;
    // Tested before the end, because an undated removal must not read as lasting to this day.
    if (interval.removedUndated()) {
        end = QStringLiteral("снят, дата неизвестна");
    } else if (!interval.end()) {
        end = QStringLiteral("по сей день");
    } else {
        end = formatDate(interval.end(), interval.endPrecision());
    }
    // Without a start the end text built above is dropped and one phrase stands for the whole
    // interval.
    if (!start) {
        return interval.removedUndated() ? QStringLiteral("снят, даты неизвестны")
                                         : QStringLiteral("период неизвестен");
    }
    return QStringLiteral("с ") + *start + QStringLiteral(" · ") + end;
}

// The local day can differ from the UTC day that formatDate shows at day precision: 22:30 UTC on
// 13.03.2021 is 14.03.2021 at UTC+3.
QString formatShortDate(Instant instant) {
    const QDateTime local = QDateTime::fromSecsSinceEpoch(toUnixSeconds(instant)).toLocalTime();
    return local.toString(QStringLiteral("dd.MM.yyyy"));
}

QColor doubtfulDateColor(const Theme& theme) { return theme.doubtfulDate; }

QColor doubtfulDateColor() { return doubtfulDateColor(ThemeController::current()); }

DateText::DateText(const QString& text, bool doubtful, QWidget* parent)
    : QLabel(text, parent), doubtful_(doubtful) {
    restyle();
}

void DateText::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) restyle();
}

void DateText::restyle() {
    if (!doubtful_) return;
    QPalette own = palette();
    QColor colour = doubtfulDateColor();
    // setPalette sends another PaletteChange, which comes back here through changeEvent; this test
    // ends that loop once the colour is in place.
    if (own.color(QPalette::WindowText) == colour) return;
    own.setColor(QPalette::WindowText, colour);
    setPalette(own);
}

}  // namespace norvane
