/*
 * Shows, for the end of one chosen day, what the device stood in, what stood inside it and what
 * may have. pick() stores the day, marks the widget as loading and reads the three lists on a
 * worker; the answer or the failure message lands in the fields, and redraw() rebuilds the result
 * area from them. Each valid pick and each reset raises request_, so an answer counts only while
 * its number is still the current one. redraw() takes the day, result and error as it finds them,
 * so they must be set before it is called.
 */
#include "ui/card/composition_on_date.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/card/device_card_sections.h"
#include "ui/card/device_card_state.h"
#include "ui/kit/buttons.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/shell/async.h"
#include "ui/shell/dates.h"
#include "ui/shell/icons.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

// Plain text format matters here because device names and slot labels pass through: QLabel's
// automatic detection would render a name such as "<b>1</b>" as markup instead of showing it as
// typed.
QLabel* text(const QString& value, bool small = false, bool hint = false) {
    auto* label = new QLabel(value);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    if (small) label->setFont(typeFont(TypeRole::small));
    if (hint) label->setProperty("role", QStringLiteral("hint"));
    return label;
}

QLabel* smallHeading(const QString& value) {
    auto* label = text(value, true);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

}  // namespace

// Called from the worker task in pick(), so it must stay free of widgets. All three lists are
// asked for the same device and day, which lets redraw() show them side by side.
CompositionOnDay readCompositionOnDay(const Register& reg, const std::string& deviceId, CalendarDay day) {
    AssemblyQueries assembly = reg.assembly();
    CompositionOnDay result;
    result.stood = assembly.compositionOnDay(deviceId, day);
    result.possibly = assembly.possiblyInsideOnDay(deviceId, day);
    result.chain = assembly.parentChainOnDay(deviceId, day);
    return result;
}

CompositionOnDate::CompositionOnDate(Register& reg, std::string deviceId, QWidget* parent)
    : QWidget(parent), reg_(&reg), deviceId_(std::move(deviceId)) {
    setObjectName(QStringLiteral("as-of"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(8);
    auto* title = text(QStringLiteral("Состав на дату"));
    title->setFont(typeFont(TypeRole::rowTitle));
    QFont font = title->font();
    font.setBold(true);
    title->setFont(font);
    layout_->addWidget(title);
    layout_->addWidget(text(QStringLiteral("Что стояло к концу выбранного дня. Только то, что подтверждено и "
                                           "датировано до дня; остальное — отдельно, как предположение."),
                            true, true));
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    pickButton_ = new QPushButton(lineIcon(LineIcon::calendar, &Theme::primary), QString());
    pickButton_->setObjectName(QStringLiteral("asof-pick"));
    connect(pickButton_, &QPushButton::clicked, this, [this]() {
        // The picker can answer after this widget is gone, so its callback holds a QPointer, which
        // turns null on deletion. A null QDate stands for no day chosen yet.
        openDayPicker(pickButton_, QStringLiteral("asof-calendar"), day_.value_or(QDate()),
                      [guard = QPointer<CompositionOnDate>(this)](QDate day) {
                          if (guard) guard->pick(day);
                      });
    });
    line->addWidget(pickButton_);
    resetButton_ = new QPushButton(QStringLiteral("Сбросить"));
    resetButton_->setObjectName(QStringLiteral("asof-reset"));
    makeTextButton(resetButton_);
    connect(resetButton_, &QPushButton::clicked, this, &CompositionOnDate::reset);
    line->addWidget(resetButton_);
    line->addStretch(1);
    layout_->addLayout(line);
    progress_ = new ProgressStrip;
    progress_->setObjectName(QStringLiteral("asof-progress"));
    progress_->setValue(-1);
    progress_->setFixedHeight(3);
    layout_->addWidget(progress_);
    // The first redraw comes last because it uses both buttons, the strip and the layout, and
    // these pointers have no default value in the class.
    redraw();
}

void CompositionOnDate::pick(QDate day) {
    // An invalid date changes nothing: request_ is not raised, so a read already running still
    // delivers its answer.
    if (!day.isValid()) return;
    // Two quick picks take, say, 1 and 2. When the read of the first one ends, request_ is already
    // 2, the check passed last to runAsync() fails, and the older day's lists are not shown under
    // the newer date.
    const std::uint64_t request = ++request_;
    day_ = day;
    loading_ = true;
    error_.clear();
    // While loading, result_ still holds the lists of the previous day; they are only hidden, so
    // result() should be read together with isLoading().
    redraw();
    // The worker gets copies and the register pointer, not this widget, which may be deleted
    // during the read. The register itself must outlive the read.
    Register* reg = reg_;
    const std::string id = deviceId_;
    const CalendarDay calendarDay = calendarDayOfDate(day);
    auto hook = beforeRead_;
    runAsync(
        this, *reg_,
        [reg, id, calendarDay, hook]() {
            if (hook) hook();
            return readCompositionOnDay(*reg, id, calendarDay);
        },
        [this](CompositionOnDay result) {
            result_ = std::move(result);
            loading_ = false;
            redraw();
        },
        AsyncFailure{{},
                     [this](std::exception_ptr failure) {
                         // The strip does not run on for ever: the message stands in place of the result,
                         // and the date button picks again.
                         error_ = FailureReporter::messageOf(failure);
                         // The earlier result is emptied too, so result() does not return lists of
                         // a day other than the one now in day_.
                         loading_ = false;
                         result_ = {};
                         redraw();
                         return true;
                     }},
        [this, request]() { return request == request_; });
}

void CompositionOnDate::reset() {
    // Makes a read still under way outdated; without it the answer would fill result_ again after
    // the day was cleared.
    ++request_;
    day_.reset();
    result_ = {};
    loading_ = false;
    error_.clear();
    redraw();
}

void CompositionOnDate::redraw() {
    pickButton_->setText(
        day_ ? formatDate(makeUtcInstant(day_->year(), unsigned(day_->month()), unsigned(day_->day())),
                          DatePrecision::day)
             : QStringLiteral("Выбрать дату"));
    resetButton_->setVisible(day_.has_value());
    progress_->setVisible(day_ && loading_);
    // The box is built anew each time, and deleting it takes its labels along and frees its place
    // in the layout. The buttons that lead to a redraw live outside the box, so none of them is
    // destroyed during its own click.
    delete resultBox_;
    resultBox_ = nullptr;
    if (!day_ || loading_) return;
    resultBox_ = new QWidget;
    resultBox_->setObjectName(QStringLiteral("asof-result"));
    auto* box = new QVBoxLayout(resultBox_);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(4);
    layout_->addWidget(resultBox_);
    // An error takes the place of all the lists. It stays until the next pick or reset clears it.
    if (!error_.isEmpty()) {
        auto* failed = text(QStringLiteral("Состав не загружен: ") + error_);
        failed->setObjectName(QStringLiteral("asof-error"));
        failed->setProperty("role", QStringLiteral("error"));
        box->addWidget(failed);
        return;
    }
    box->addWidget(smallHeading(QStringLiteral("Цепочка сборок")));
    if (result_.chain.empty()) {
        box->addWidget(text(QStringLiteral("достоверно ни в какую сборку не входил")));
    } else {
        QStringList names;
        for (const Device& device : result_.chain) names << qs(device.displayName);
        auto* chain = text(names.join(QStringLiteral("  →  ")));
        chain->setObjectName(QStringLiteral("asof-chain"));
        box->addWidget(chain);
    }
    box->addSpacing(4);
    box->addWidget(smallHeading(QStringLiteral("Стояло")));
    if (result_.stood.empty()) {
        box->addWidget(text(QStringLiteral("достоверно ничего не установлено")));
    }
    for (const CompositionEntry& entry : result_.stood) {
        QString line;
        // An empty slot label counts as a missing one, or the line would begin with a bare colon.
        // Slot "A1" with device "Pump" gives "A1: Pump".
        if (entry.membership.slotLabel && !entry.membership.slotLabel->empty())
            line = qs(*entry.membership.slotLabel) + QStringLiteral(": ");
        line += qs(entry.device.displayName);
        auto* label = text(line);
        label->setObjectName(QStringLiteral("asof-stood-") + qs(entry.device.id));
        // Nesting is shown by indent: depth 1 starts at the left edge, depth 2 at 12 pixels, depth
        // 3 at 24.
        label->setContentsMargins(12 * (entry.depth - 1), 0, 0, 0);
        box->addWidget(label);
    }
    // Unlike the sections above, this one is left out entirely when empty, so unconfirmed records
    // are mentioned only if there are some.
    if (!result_.possibly.empty()) {
        box->addSpacing(4);
        box->addWidget(smallHeading(QStringLiteral("Возможно, стояло (не подтверждено)")));
        for (const CompositionEntry& entry : result_.possibly) {
            auto* name = text(qs(entry.device.displayName));
            name->setObjectName(QStringLiteral("asof-possibly-") + qs(entry.device.id));
            box->addWidget(name);
            auto* note = new DateText(entry.note ? qs(*entry.note) : QStringLiteral("период неточный"), true);
            note->setFont(typeFont(TypeRole::small));
            note->setWordWrap(true);
            box->addWidget(note);
        }
    }
}

}  // namespace norvane
