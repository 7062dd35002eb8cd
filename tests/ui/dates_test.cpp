/*
 * Checks the wording of dates, partial dates, intervals, month names and event labels, mostly
 * through tables of inputs and expected strings. Day, month and year precision are expected to
 * give the same text in every time zone. Exact precision shows local time, so its checks run in
 * two named zones only; elsewhere the test reports a skip after the zone-independent rows have
 * run.
 */
#include "ui/shell/dates.h"

#include <QTimeZone>

#include "common/instant.h"
#include "ui/shell/labels.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

// Compares the system zone's id literally, so a zone with the same offset under another id does
// not count.
bool inZone(const char* zone) { return QTimeZone::systemTimeZoneId() == QByteArray(zone); }

struct DateCase {
    std::optional<Instant> instant;
    DatePrecision precision;
    bool estimated;
    QString expected;
};

TEST(DatesTest, FormatDateAtEachPrecisionShowsOnlyExactInLocalTime) {
    // At 23:30 UTC it is already 02:30 on 15 March in Moscow, so day precision giving 14.03.2021
    // there shows that it does not convert to local time.
    const Instant lateEvening = makeUtcInstant(2021, 3, 14, 23, 30);
    // With no instant or with unknown precision the text is the same, and the estimated flag adds
    // no mark to it.
    const std::vector<DateCase> cases = {
        {std::nullopt, DatePrecision::exact, false, "дата неизвестна"},
        {lateEvening, DatePrecision::unknown, true, "дата неизвестна"},
        {lateEvening, DatePrecision::day, false, "14.03.2021"},
        {lateEvening, DatePrecision::day, true, "14.03.2021 (оценочно)"},
        {makeUtcInstant(2020, 3, 1), DatePrecision::month, false, "мар. 2020"},
        {makeUtcInstant(2020, 5, 1), DatePrecision::month, true, "мая 2020 (оценочно)"},
        {makeUtcInstant(2020, 12, 1), DatePrecision::month, false, "дек. 2020"},
        {makeUtcInstant(1987, 1, 1), DatePrecision::year, false, "1987"},
        {makeUtcInstant(1987, 1, 1), DatePrecision::year, true, "1987 (оценочно)"},
    };
    for (const DateCase& c : cases) {
        EXPECT_EQ(formatDate(c.instant, c.precision, c.estimated), c.expected) << c.expected.toStdString();
    }
    if (inZone("Europe/Moscow")) {
        EXPECT_EQ(formatDate(lateEvening, DatePrecision::exact), "15.03.2021 02:30");
        // Moscow is UTC+3, so 06:05 UTC reads 09:05; the estimated mark follows the time just as
        // it follows a coarser date.
        EXPECT_EQ(formatDate(makeUtcInstant(2021, 3, 15, 6, 5), DatePrecision::exact, true),
                  "15.03.2021 09:05 (оценочно)");
    } else if (inZone("America/New_York")) {
        // Summer time began a few hours earlier that day: UTC-4.
        EXPECT_EQ(formatDate(lateEvening, DatePrecision::exact), "14.03.2021 19:30");
        // Winter time is UTC-5, so 03:07 on 5 January falls at 22:07 on the evening before.
        EXPECT_EQ(formatDate(makeUtcInstant(2021, 1, 5, 3, 7), DatePrecision::exact), "04.01.2021 22:07");
    } else {
        GTEST_SKIP() << "exact dates are checked under Europe/Moscow and America/New_York";
    }
}

TEST(DatesTest, MonthNamesAreTheGenitiveForms) {
    const QStringList expected = {"янв.", "февр.", "мар.",  "апр.", "мая",   "июня",
                                  "июля", "авг.",  "сент.", "окт.", "нояб.", "дек."};
    // Months count from 1 and the list from 0: monthName(5) is compared with item 4, "мая".
    for (int month = 1; month <= 12; ++month) EXPECT_EQ(monthName(month), expected.at(month - 1));
    EXPECT_EQ(two(7), "07");
    EXPECT_EQ(two(12), "12");
}

TEST(DatesTest, FormatPartialDateFallsBackByTheFirstMissingPart) {
    struct Case {
        std::optional<int> year, month, day;
        bool estimated;
        QString expected;
    };
    const QString fallback = "дата изготовления неизвестна";
    // A missing year gives the fallback even when month and day are known, and the fallback
    // carries no estimated mark. A missing month leaves the year alone, and a missing day leaves
    // month and year.
    const std::vector<Case> cases = {
        {2015, 7, std::nullopt, true, "июля 2015 (оценочно)"},
        {std::nullopt, 7, 3, true, fallback},
        {2015, std::nullopt, std::nullopt, false, "2015"},
        {2015, std::nullopt, 9, true, "2015 (оценочно)"},  // a day without a month gives the year form
        {2015, 6, 9, false, "09.06.2015"},
        {2015, 11, 30, true, "30.11.2015 (оценочно)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatPartialDate(c.year, c.month, c.day, c.estimated, fallback), c.expected)
            << c.expected.toStdString();
    }
    // The fallback is the caller's own text and comes back unchanged.
    EXPECT_EQ(formatPartialDate(std::nullopt, std::nullopt, std::nullopt, false, "неизвестна"), "неизвестна");
}

TEST(DatesTest, FormatIntervalNamesOpenRemovedAndUnknownSpans) {
    const Instant may12 = makeUtcInstant(2020, 5, 12);
    const Instant june = makeUtcInstant(2021, 6, 1);
    struct Case {
        Interval interval;
        QString expected;
    };
    // Without an end, the last flag decides between "по сей день" (false) and "снят, дата
    // неизвестна" (true). A missing start makes the period unknown even when the end is known to
    // the day. A start whose precision is unknown still follows "с", as the words for an unknown
    // date.
    const std::vector<Case> cases = {
        {Interval(may12, std::nullopt, DatePrecision::day, DatePrecision::unknown, true, false),
         "с 12.05.2020 · по сей день"},
        {Interval(may12, june, DatePrecision::day, DatePrecision::month, true, false),
         "с 12.05.2020 · июня 2021"},
        {Interval(may12, std::nullopt, DatePrecision::year, DatePrecision::unknown, true, true),
         "с 2020 · снят, дата неизвестна"},
        {Interval(may12, std::nullopt, DatePrecision::unknown, DatePrecision::unknown, false, false),
         "с дата неизвестна · по сей день"},
        {Interval(std::nullopt, june, DatePrecision::unknown, DatePrecision::day, true, false),
         "период неизвестен"},
        {Interval(std::nullopt, std::nullopt, DatePrecision::unknown, DatePrecision::unknown, true, true),
         "снят, даты неизвестны"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatInterval(c.interval), c.expected) << c.expected.toStdString();
}

TEST(DatesTest, EventTypeLabelsAndDoubtfulColours) {
    // A code outside the known set is shown as it is, and the match is case-sensitive: "fault" is
    // translated while "Fault" stays.
    const std::vector<std::pair<std::string, QString>> labels = {
        {"fault", "Неисправность"},
        {"repair", "Ремонт"},
        {"test", "Проверка"},
        {"install", "Установка"},
        {"remove", "Демонтаж"},
        {"move", "Перемещение"},
        {"note", "Запись"},
        {"status_change", "Смена техсостояния"},
        {"configuration_change", "Изменение конфигурации"},
        {"component_change", "Изменение состава"},
        {"correction", "Корректировка"},
        {"calibration", "calibration"},
        {"", ""},
        {"Fault", "Fault"},
    };
    for (const auto& [code, label] : labels) EXPECT_EQ(eventTypeLabel(code), label) << code;
    // QColor::rgba() packs the value as 0xAARRGGBB, so the leading FF means fully opaque.
    EXPECT_EQ(doubtfulDateColor(buildLightTheme()).rgba(), 0xFF9A5B00u);
    EXPECT_EQ(doubtfulDateColor(buildDarkTheme()).rgba(), 0xFFFFC266u);
}

}  // namespace
}  // namespace norvane
