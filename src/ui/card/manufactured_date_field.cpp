/*
 * Turns a precision choice and up to three parts into one partial date. The precision decides
 * which inputs show and which are read. Each edit by the user runs the same path: the visible
 * parts are read, ManufacturedDate checks them, the error line is updated and the callback gets
 * either the date or the error text. Parts hidden by a lower precision keep their contents but are
 * ignored until they show again.
 */
#include "ui/card/manufactured_date_field.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <charconv>

#include "common/errors.h"
#include "common/text.h"
#include "ui/kit/controls.h"
#include "ui/kit/field_row.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

// The trimmed text as a whole decimal number; none when empty, not a number or too long to hold.
std::optional<std::int64_t> parseNumber(const QString& text) {
    std::string trimmed = trimText(text.toStdString());
    if (trimmed.empty()) return std::nullopt;
    std::int64_t value = 0;
    const char* end = trimmed.data() + trimmed.size();
    auto [stop, problem] = std::from_chars(trimmed.data(), end, value);
    // from_chars stops at the first character it cannot use, so "2019" ends at the end of the text
    // and counts, while "2019a" stops early and gives none. A number too large for 64 bits is
    // reported through problem.
    if (problem != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace

QString monthNameNominative(int month) {
    static const char* const names[] = {"январь", "февраль", "март",     "апрель",  "май",    "июнь",
                                        "июль",   "август",  "сентябрь", "октябрь", "ноябрь", "декабрь"};
    // Keeps the index inside the table: month 5 reads names[4], while 0 or 13 gives an empty
    // string.
    if (month < 1 || month > 12) return {};
    return QString::fromUtf8(names[month - 1]);
}

ManufacturedDateField::ManufacturedDateField(const ManufacturedDate& date, const QString& label,
                                             OnChanged onChanged, QWidget* parent)
    : QWidget(parent), onChanged_(std::move(onChanged)) {
    setObjectName(QStringLiteral("date-field"));
    // The first missing part sets the precision: a date with year and month but no day opens as
    // month and year.
    if (!date.year()) {
        precision_ = Precision::unknown;
    } else if (!date.month()) {
        precision_ = Precision::year;
    } else if (!date.day()) {
        precision_ = Precision::month;
    } else {
        precision_ = Precision::day;
    }
    // A month outside 1 to 12 is left unset, so the index computed from month_ below always fits
    // the list.
    if (date.month() && *date.month() >= 1 && *date.month() <= 12) month_ = int(*date.month());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    precisionField_ = new QComboBox;
    precisionField_->setObjectName(QStringLiteral("date-precision"));
    precisionField_->setAccessibleName(label);
    // The order has to match the Precision enum, since the index is cast to it and back: 0 is
    // unknown, 3 is a full day.
    for (const char* text : {"неизвестна", "только год", "месяц и год", "полная дата"}) {
        precisionField_->addItem(QString::fromUtf8(text));
    }
    precisionField_->setCurrentIndex(int(precision_));
    layout->addWidget(new FieldRow(label, precisionField_));

    inputs_ = new QWidget;
    auto* inputsLayout = new QVBoxLayout(inputs_);
    inputsLayout->setContentsMargins(0, 0, 0, 0);
    inputsLayout->setSpacing(8);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    year_ = new QLineEdit(date.year() ? QString::number(*date.year()) : QString());
    year_->setObjectName(QStringLiteral("date-year"));
    year_->setInputMethodHints(Qt::ImhDigitsOnly);
    row->addWidget(new FieldRow(QStringLiteral("Год"), year_), 3, Qt::AlignTop);
    monthField_ = new QComboBox;
    monthField_->setObjectName(QStringLiteral("date-month"));
    monthField_->setPlaceholderText(QStringLiteral("не выбран"));
    for (int month = 1; month <= 12; ++month) monthField_->addItem(monthNameNominative(month));
    // Index -1 selects nothing, and the box then shows its placeholder.
    monthField_->setCurrentIndex(month_ ? *month_ - 1 : -1);
    monthBox_ = new FieldRow(QStringLiteral("Месяц"), monthField_);
    row->addWidget(monthBox_, 4, Qt::AlignTop);
    day_ = new QLineEdit(date.day() ? QString::number(*date.day()) : QString());
    day_->setObjectName(QStringLiteral("date-day"));
    day_->setInputMethodHints(Qt::ImhDigitsOnly);
    dayBox_ = new FieldRow(QStringLiteral("День"), day_);
    row->addWidget(dayBox_, 3, Qt::AlignTop);
    inputsLayout->addLayout(row);
    estimated_ = new SwitchRow(QStringLiteral("Оценочно"), QStringLiteral("Дата известна приблизительно"));
    estimated_->setObjectName(QStringLiteral("date-estimated"));
    estimated_->setChecked(date.estimated());
    inputsLayout->addWidget(estimated_);
    layout->addWidget(inputs_);

    errorLine_ = new QLabel;
    errorLine_->setObjectName(QStringLiteral("date-error"));
    errorLine_->setWordWrap(true);
    errorLine_->setProperty("role", QStringLiteral("error"));
    errorLine_->hide();
    layout->addWidget(errorLine_);
    // Brings the visible inputs in line with the starting precision, without reporting anything.
    showPrecision();

    // activated and textEdited, used below, fire on actions of the user and not on changes made by
    // code, so filling the widgets does not call changed.
    connect(precisionField_, &QComboBox::activated, this, [this](int index) {
        if (index < 0) return;
        precision_ = Precision(index);
        showPrecision();
        changed();
    });
    connect(year_, &QLineEdit::textEdited, this, [this]() { changed(); });
    connect(day_, &QLineEdit::textEdited, this, [this]() { changed(); });
    connect(monthField_, &QComboBox::activated, this, [this](int index) {
        if (index < 0) return;
        month_ = index + 1;
        changed();
    });
    connect(estimated_, &SwitchRow::toggled, this, [this]() { changed(); });
}

// Hiding inputs_ takes the "estimated" switch along with the three parts, so an unknown date shows
// none of them.
void ManufacturedDateField::showPrecision() {
    inputs_->setVisible(precision_ != Precision::unknown);
    monthBox_->setVisible(precision_ == Precision::month || precision_ == Precision::day);
    dayBox_->setVisible(precision_ == Precision::day);
}

// Reads the inputs anew on each edit and reports the outcome, so no earlier error or value carries
// over.
void ManufacturedDateField::changed() {
    std::optional<ManufacturedDate> value;
    error_.reset();
    if (precision_ == Precision::unknown) {
        value = ManufacturedDate();
    } else {
        std::optional<std::int64_t> year = parseNumber(year_->text());
        std::optional<std::int64_t> month;
        // A month chosen earlier stays in month_ when the precision drops to a year, but is not
        // passed on.
        if (precision_ != Precision::year && month_) month = *month_;
        std::optional<std::int64_t> day;
        if (precision_ == Precision::day) day = parseNumber(day_->text());
        try {
            // Built before the checks for missing parts, so a refusal by ManufacturedDate gives
            // its own message. If it accepts the parts, the first one missing is named. Text that
            // is not a number counts as missing.
            value = ManufacturedDate(year, month, day, estimated_->isChecked());
            if (!year) {
                error_ = QStringLiteral("Укажите год");
            } else if (precision_ != Precision::year && !month) {
                error_ = QStringLiteral("Укажите месяц");
            } else if (precision_ == Precision::day && !day) {
                error_ = QStringLiteral("Укажите день");
            }
        } catch (const OperationRefused& refusal) {
            error_ = QString::fromStdString(refusal.message());
        }
        // A year without the month asked for may still make an accepted date; it is dropped here,
        // so that value and error are never both set.
        if (error_) value.reset();
    }
    errorLine_->setText(error_.value_or(QString()));
    errorLine_->setVisible(error_.has_value());
    if (onChanged_) onChanged_(value, error_);
}

}  // namespace norvane
