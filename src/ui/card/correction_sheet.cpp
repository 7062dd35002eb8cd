/*
 * Lets the user correct the text and the date of a journal entry through a form that works on its
 * own copy of the entry. switchDate() creates or removes the date field, whose callback fills
 * date_ and dateError_; submit() turns these back into an event date, finds out whether the text
 * changed, and hands both to a background write. A refused date or a failed write ends up in
 * error_, which redraw() shows while the sheet stays open. startingDateOf() and submit() convert
 * in opposite directions, so a change to one usually needs the other.
 */
#include "ui/card/correction_sheet.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>

#include "common/errors.h"
#include "common/text.h"
#include "domain/keys.h"
#include "ui/card/manufactured_date_field.h"
#include "ui/kit/buttons.h"
#include "ui/kit/controls.h"
#include "ui/kit/field_row.h"
#include "ui/shell/async.h"
#include "ui/shell/dates.h"
#include "ui/shell/labels.h"

namespace norvane {

// Reads the calendar parts in the zone the date is meant in, then passes on only those its
// precision vouches for. The zone matters: an exact moment at 22:30 UTC on 31 December is 1
// January at UTC+3, while May stored as 1 May 00:00 UTC would turn into April if read in a zone
// west of Greenwich.
ManufacturedDate startingDateOf(const EventDate& date) {
    if (!date.occurredAt() || date.precision() == DatePrecision::unknown) return {};
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    if (date.precision() == DatePrecision::exact) {
        const QDate local = QDateTime::fromSecsSinceEpoch(toUnixSeconds(*date.occurredAt())).date();
        year = local.year();
        month = unsigned(local.month());
        day = unsigned(local.day());
    } else {
        // Partial dates stand at the first moment of their period in UTC.
        const std::chrono::year_month_day utc(std::chrono::floor<std::chrono::days>(*date.occurredAt()));
        year = int(utc.year());
        month = unsigned(utc.month());
        day = unsigned(utc.day());
    }
    try {
        switch (date.precision()) {
            case DatePrecision::year:
                return ManufacturedDate(year, std::nullopt, std::nullopt, date.estimated());
            case DatePrecision::month:
                return ManufacturedDate(year, month, std::nullopt, date.estimated());
            // Day and exact dates both end here, so the time of day of an exact one is lost in the
            // field. submit() makes up for it by using the entry's own date when the field was not
            // touched.
            default:
                return ManufacturedDate(year, month, day, date.estimated());
        }
    } catch (const OperationRefused&) {
        // A stored date outside the field's years: the field starts empty and the user types it.
        return {};
    }
}

CorrectionSheet* CorrectionSheet::open(QWidget* anchor, Register& reg, const EffectiveEvent& entry,
                                       Done done) {
    auto* sheet = new CorrectionSheet(reg, entry);
    sheet->present(anchor, QStringLiteral("Исправить запись"), std::move(done));
    sheet->text_->setFocus();
    return sheet;
}

CorrectionSheet::CorrectionSheet(Register& reg, const EffectiveEvent& entry)
    : reg_(&reg),
      entry_(entry),
      original_(entry.description().value_or(std::string())),
      correctionId_(newRecordId()) {
    setObjectName(QStringLiteral("correction-sheet"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    const EventDate& date = entry_.date();
    auto* about = smallText(eventTypeLabel(entry_.event().eventType) + QStringLiteral(" · ") +
                            formatDate(date.occurredAt(), date.precision(), date.estimated()));
    about->setObjectName(QStringLiteral("correction-about"));
    layout->addWidget(about);
    layout->addWidget(
        smallText(QStringLiteral("Прежняя запись останется в журнале: исправление хранится рядом с ней.")));

    text_ = new QPlainTextEdit(QString::fromStdString(original_));
    text_->setObjectName(QStringLiteral("correction-text"));
    // Room for three to six lines plus 16 pixels: a line spacing of 20 gives a height between 76
    // and 136.
    const int line = text_->fontMetrics().lineSpacing();
    text_->setMinimumHeight(line * 3 + 16);
    text_->setMaximumHeight(line * 6 + 16);
    // Tab moves on to the next control instead of putting a tab character into the text.
    text_->setTabChangesFocus(true);
    layout->addWidget(new FieldRow(QStringLiteral("Текст записи"), text_));

    // In the locked case switch_ and dateHolder_ stay null and changeDate_ stays false, so
    // submit() passes no date for such entries.
    if (dateLocked()) {
        auto* lock = smallText(QStringLiteral(
            "Дату установки и демонтажа здесь исправить нельзя: от неё зависит период работы в сборке."));
        lock->setObjectName(QStringLiteral("correction-date-locked"));
        layout->addWidget(lock);
    } else {
        switch_ = new SwitchRow(QStringLiteral("Исправить дату факта"),
                                QStringLiteral("Когда это произошло на самом деле"));
        switch_->setObjectName(QStringLiteral("correction-date-switch"));
        connect(switch_, &SwitchRow::toggled, this, [this](bool on) { switchDate(on); });
        layout->addWidget(switch_);
        // An empty layout that marks the place of the date field; without it a field created later
        // would land below the buttons.
        dateHolder_ = new QVBoxLayout;
        dateHolder_->setContentsMargins(0, 0, 0, 0);
        layout->addLayout(dateHolder_);
    }

    reason_ = new QLineEdit;
    reason_->setObjectName(QStringLiteral("correction-reason"));
    layout->addWidget(new FieldRow(QStringLiteral("Причина (необязательно)"), reason_));
    errorLine_ = errorText(QStringLiteral("correction-error"));
    layout->addWidget(errorLine_);

    closeButton_ = new QPushButton(QStringLiteral("Закрыть"));
    closeButton_->setObjectName(QStringLiteral("correction-close"));
    save_ = new BusyButton(QStringLiteral("Сохранить"), QStringLiteral("Сохранение…"));
    save_->setObjectName(QStringLiteral("correction-save"));
    layout->addLayout(sheetButtons(closeButton_, save_));
    connect(closeButton_, &QPushButton::clicked, this, [this] { close(false); });
    connect(save_, &QPushButton::clicked, this, [this] { submit(); });
    redraw();
}

bool CorrectionSheet::dateLocked() const {
    const std::string& type = entry_.event().eventType;
    return type == "install" || type == "remove";
}

// Starts afresh on every toggle, so a date typed before switching off is not remembered when
// switching on again.
void CorrectionSheet::switchDate(bool on) {
    changeDate_ = on;
    if (dateField_) {
        // Hidden at once because deleteLater() waits for the event loop, and until then the old
        // field would be visible beside the new one.
        dateField_->hide();
        dateField_->deleteLater();
        dateField_ = nullptr;
    }
    // Each time the switch is turned on the field starts at the entry's date, never empty: an unknown date
    // is stored only when the user chooses it.
    date_.reset();
    dateError_.reset();
    if (on) {
        dateField_ = new ManufacturedDateField(
            startingDateOf(entry_.date()), QStringLiteral("Дата факта"),
            [this](const std::optional<ManufacturedDate>& value, const std::optional<QString>& error) {
                date_ = value;
                dateError_ = error;
            });
        dateField_->setObjectName(QStringLiteral("correction-date"));
        dateHolder_->addWidget(dateField_);
    }
    redraw();
}

void CorrectionSheet::submit() {
    // A second press during a running write is ignored.
    if (isBusy()) return;
    std::optional<EventDate> newDate;
    if (changeDate_) {
        // The two layers of date_ mean different things: the outer one empty says the field was
        // never touched, the inner one empty says it was touched but holds no usable date, which
        // stops the save.
        if (date_) {
            if (dateError_ || !*date_) {
                error_ = dateError_.value_or(QStringLiteral("Проверьте дату"));
                redraw();
                return;
            }
            const ManufacturedDate& chosen = **date_;
            // The finest part given sets the precision: 2020 alone makes a year date, 2020 and 5 a
            // month date, 2020, 5 and 17 a day date. A refusal by EventDate is shown in the sheet
            // and nothing is written.
            try {
                if (!chosen.year()) {
                    // No year means the user chose "unknown", which is sent as an empty EventDate.
                    // That differs from leaving newDate without a value, which says the date is
                    // not being corrected.
                    newDate = EventDate();
                } else if (!chosen.month()) {
                    newDate = EventDate::year(int(*chosen.year()), chosen.estimated());
                } else if (!chosen.day()) {
                    newDate = EventDate::month(int(*chosen.year()), int(*chosen.month()), chosen.estimated());
                } else {
                    newDate = EventDate::day(int(*chosen.year()), int(*chosen.month()), int(*chosen.day()),
                                             chosen.estimated());
                }
            } catch (const OperationRefused& refused) {
                error_ = QString::fromStdString(refused.message());
                redraw();
                return;
            }
        } else {
            // The field untouched: the entry's date as it stands, not coarsened to what the field can show.
            newDate = entry_.date();
        }
    }
    const std::string text = trimText(text_->toPlainText().toStdString());
    std::optional<std::string> newText;
    // Both sides are trimmed, so added blanks at the ends do not count as a change. Clearing a
    // text that was there does count, and goes out as an empty string rather than as no text.
    if (text != trimText(original_)) newText = text;
    // The write runs off the interface thread, so everything it needs is copied out of the widgets
    // and fields first.
    Register* reg = reg_;
    const std::string correctionId = correctionId_;
    const std::string eventId = entry_.event().id;
    const std::string reason = reason_->text().toStdString();
    writeAndClose(
        *reg_,
        [reg, correctionId, eventId, newDate, newText, reason] {
            reg->operations().correctEvent(correctionId, eventId, newDate, newText, reason);
            passSheetWorkerHook("correction-written");
        },
        [this](std::optional<QString> error) {
            // Replaced as a whole, so an outcome without an error also removes the message of an
            // earlier attempt.
            error_ = std::move(error);
            redraw();
        });
}

void CorrectionSheet::redraw() {
    const bool busy = isBusy();
    setErrorText(errorLine_, error_);
    closeButton_->setEnabled(!busy);
    save_->setBusy(busy);
    // Comes after the error line has its new text, since that can change the height the sheet
    // needs.
    refit();
}

}  // namespace norvane
