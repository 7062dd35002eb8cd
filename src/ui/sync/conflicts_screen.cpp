/*
 * Shows the open conflicts as cards and carries out the user's decision on each. load reads the
 * cases and their texts on the register's worker and hands them to the state object, from which
 * rebuild draws every card anew. Buttons that change stored data go through run, which admits one
 * action at a time, blocks the guarded buttons, and reloads the cases whether the action succeeded
 * or failed. Picking by fields is kept in the state object until it is applied, so it needs only a
 * redraw. The two lists of buttons point into the current cards and are refilled with each
 * rebuild.
 */
#include "ui/sync/conflicts_screen.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <stdexcept>

#include "common/errors.h"
#include "sync/sync_status.h"
#include "ui/kit/buttons.h"
#include "ui/kit/controls.h"
#include "ui/kit/layout.h"
#include "ui/kit/overlays.h"
#include "ui/kit/page_bar.h"
#include "ui/kit/state_switch.h"
#include "ui/kit/text.h"
#include "ui/shell/async.h"
#include "ui/shell/theme.h"

namespace norvane {

namespace {

// Plain text is set explicitly, since QLabel otherwise guesses the format and would render a name
// or value that looks like HTML as markup.
QLabel* plainLabel(const QString& content, const QString& key = {}) {
    auto* label = new QLabel(content);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (!key.isEmpty()) label->setObjectName(key);
    return label;
}

QLabel* caseHint(const QString& content, const QString& key = {}) {
    auto* label = plainLabel(content, key);
    label->setFont(typeFont(TypeRole::small));
    label->setProperty("role", QStringLiteral("hint"));
    return label;
}

// A card on the container colour of the shown theme, read when it paints.
class CaseCard : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const Theme& theme = ThemeController::current();
        QPainterPath path;
        // The half-pixel inset centres the one-pixel outline on the pixels of the edge; without it
        // half of the line would fall outside the widget and be cut off.
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        painter.fillPath(path, theme.surfaceContainerLow);
        painter.setPen(theme.outlineVariant);
        painter.drawPath(path);
    }
};

// look is the name of a boolean property that is set to true, such as "filled" or "tonal"; null
// leaves the button without one.
QPushButton* button(const QString& label, const QString& key, const char* look) {
    auto* made = new QPushButton(label);
    made->setObjectName(key);
    made->setCursor(Qt::PointingHandCursor);
    if (look) made->setProperty(look, true);
    return made;
}

const QString introText = QStringLiteral(
    "Эти правки не применены: на сервере карточка изменилась после того, как вы её открыли. Ничего не "
    "потеряно "
    "— ни ваше, ни чужое молча не побеждает. Выберите, как поступить.");

}  // namespace

// The resolver is held by a shared pointer so that background tasks can keep their own hold on it.
// The widgets must exist before load() at the end, which already uses the switch.
ConflictsScreen::ConflictsScreen(Register& reg, SyncStatus& sync, QWidget* parent)
    : Page(parent), reg_(&reg), sync_(&sync), resolver_(std::make_shared<ConflictResolver>(reg)) {
    setObjectName(QStringLiteral("conflicts"));
    QVBoxLayout* outer = pageWithBar(this, QStringLiteral("Конфликты"));

    const ScrolledColumn page = scrolledColumn(820, QMargins(24, 8, 24, 24), 14);
    scroll_ = page.scroll;
    page.body->setObjectName(QStringLiteral("conflicts-body"));
    QVBoxLayout* layout = page.layout;
    layout->addWidget(caseHint(introText, QStringLiteral("conflicts-intro")));
    cards_ = new QVBoxLayout;
    cards_->setSpacing(14);
    layout->addLayout(cards_);
    // The cards take their own height; the rest of the page stays empty under them.
    layout->addStretch(1);

    // The switch takes the scroll area as its content and goes into the page in its place, so the
    // loading, empty and failure views replace the whole column, the introduction included.
    switch_ = new StateSwitch(scroll_);
    switch_->emptyText()->setObjectName(QStringLiteral("conflicts-empty"));
    outer->addWidget(switch_, 1);
    connect(switch_, &StateSwitch::retryRequested, this, &ConflictsScreen::load);
    // A cycle that ended may have answered a decision sent again with a new conflict: the page counts what
    // the synchronisation page counts.
    connect(sync_, &SyncStatus::cycleEnded, this, &ConflictsScreen::load);
    load();
}

// May run again before an earlier load has answered. The request taken here goes back to the state
// with the answer or the failure, and the state decides whether that result still counts.
void ConflictsScreen::load() {
    const ConflictsLoad request = state_.load();
    // A reload keeps the old cards on the page until the new cases arrive.
    if (!state_.loaded()) switch_->showLoading();
    // The worker gets the shared resolver and the register pointer instead of this, so the
    // background part does not touch the screen.
    auto resolver = resolver_;
    Register* reg = reg_;
    runAsync(
        this, *reg_,
        [resolver, reg]() {
            auto cases = resolver->open();
            return std::make_pair(std::move(cases), ConflictText::load(*reg));
        },
        [this, request](std::pair<std::vector<ConflictCase>, ConflictText> answer) {
            // False means the state did not take the answer; the cards then stay as they are and
            // loaded() is not emitted.
            if (!state_.apply(request, std::move(answer.first), std::move(answer.second))) return;
            rebuild();
            Q_EMIT loaded();
        },
        AsyncFailure{{}, [this, request](std::exception_ptr failure) {
                         // True tells runAsync that the failure is dealt with here, false lets it
                         // go on to the general handling. A dropped one is swallowed silently, and
                         // a shown one takes the place of the cards.
                         switch (state_.fail(request)) {
                             case ConflictsState::Failure::dropped:
                                 return true;
                             case ConflictsState::Failure::reported:
                                 return false;
                             case ConflictsState::Failure::shown:
                                 switch_->showFailure(FailureReporter::messageOf(failure));
                                 return true;
                         }
                         return false;
                     }});
}

// Draws all cards again from the state, for new cases as well as for a change in picking. The
// scroll position is read before the old cards go and set again after the new ones are in, so a
// click low on the page does not throw the user back to the top.
void ConflictsScreen::rebuild() {
    const int scrolled = scroll_->verticalScrollBar()->value();
    // Both lists hold raw pointers to buttons of the old cards, so they are emptied before those
    // cards are removed; refresh() would otherwise reach deleted widgets.
    guarded_.clear();
    applyButtons_.clear();
    // takeAt hands over only the layout item. The widget in it is a separate object and has to be
    // disposed of by itself.
    while (QLayoutItem* item = cards_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Out of the page at once (a button of the old card may still be in its click), deleted later.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    if (state_.cases().empty()) {
        switch_->showEmpty(
            QStringLiteral("Конфликтов нет. Всё, что вы внесли, либо ушло на сервер, либо ждёт отправки."));
        return;
    }
    for (const ConflictCase& conflict : state_.cases()) cards_->addWidget(card(conflict));
    // New buttons start enabled, so this call is what blocks them when a rebuild happens during a
    // running action.
    refresh();
    switch_->showContent();
    scroll_->verticalScrollBar()->setValue(scrolled);
}

// Changes only whether buttons are enabled and builds nothing, so it can be called from a button's
// own click. An apply button also needs its case to be still among the loaded ones and the state
// to accept the choices made so far.
void ConflictsScreen::refresh() {
    for (QPushButton* guarded : guarded_) guarded->setEnabled(!state_.busy());
    for (const auto& [apply, rowId] : applyButtons_) {
        const ConflictCase* conflict = state_.caseOf(rowId);
        apply->setEnabled(!state_.busy() && conflict && state_.canApply(*conflict));
    }
}

// The row id is part of the object names, which keeps the widgets of different cards apart.
QWidget* ConflictsScreen::card(const ConflictCase& conflict) {
    const QString id = qs(conflict.row.id);
    const ConflictText& texts = state_.texts();
    auto* frame = new CaseCard;
    frame->setObjectName(QStringLiteral("conflict-card-") + id);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(10);
    auto* title = plainLabel(texts.title(conflict));
    title->setObjectName(QStringLiteral("conflict-title-") + id);
    QFont titleFont = typeFont(TypeRole::rowTitle);
    titleFont.setWeight(QFont::Medium);
    title->setFont(titleFont);
    layout->addWidget(title);
    auto* message = plainLabel(texts.message(conflict), QStringLiteral("conflict-message-") + id);
    message->setProperty("role", QStringLiteral("error"));
    layout->addWidget(message);
    // With disputed fields the card shows one block for each; without them it has nothing to
    // compare and explains the way out instead.
    if (!conflict.fields.empty()) {
        for (const ConflictField& field : conflict.fields) layout->addWidget(fieldBlock(conflict, field));
    } else {
        layout->addWidget(otherBody(conflict));
    }
    layout->addWidget(actions(conflict));
    return frame;
}

// Shows the value the user started from on top and the server's and the user's own side by side
// below. The switch between the two is added only while this case is being picked by fields.
QWidget* ConflictsScreen::fieldBlock(const ConflictCase& conflict, const ConflictField& field) {
    const std::string rowId = conflict.row.id;
    // Row and field together, since a card can have several fields: row "r1" and field "occurred"
    // give "conflict-server-r1-occurred".
    const QString key = qs(rowId) + QStringLiteral("-") + qs(field.field);
    const ConflictText& texts = state_.texts();
    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("conflict-field-") + key);
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 4, 0, 0);
    layout->setSpacing(4);
    auto* label = plainLabel(ConflictText::fieldLabel(field.field));
    QFont labelFont = typeFont(TypeRole::caption);
    labelFont.setWeight(QFont::DemiBold);
    label->setFont(labelFont);
    layout->addWidget(label);
    layout->addWidget(caseHint(QStringLiteral("Вы видели: ") + texts.value(field, field.base),
                               QStringLiteral("conflict-base-") + key));

    auto* columns = new QHBoxLayout;
    columns->setSpacing(16);
    const auto column = [&](const QString& caption, const QString& value, const QString& valueKey) {
        auto* holder = new QWidget;
        auto* stack = new QVBoxLayout(holder);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(2);
        stack->addWidget(caseHint(caption));
        auto* shown = plainLabel(value, valueKey);
        QFont font = shown->font();
        font.setWeight(QFont::DemiBold);
        shown->setFont(font);
        stack->addWidget(shown);
        stack->addStretch();
        // Equal stretch gives both columns the same width whatever the length of their values.
        columns->addWidget(holder, 1);
    };
    column(QStringLiteral("Сейчас на сервере"), texts.value(field, field.server),
           QStringLiteral("conflict-server-") + key);
    column(QStringLiteral("Вы хотели"), texts.value(field, field.mine),
           QStringLiteral("conflict-mine-") + key);
    layout->addLayout(columns);

    if (state_.picking(rowId)) {
        auto* choice = new SegmentedChoice({QStringLiteral("Серверное"), QStringLiteral("Моё")}, true);
        choice->setObjectName(QStringLiteral("conflict-choice-") + key);
        const auto chosen = state_.choiceOf(rowId, field.field);
        // -1 leaves both segments unselected for a field with no choice yet. The choice is set
        // before the signal is connected, so restoring it after a rebuild is not recorded as a new
        // click.
        choice->setSelected(!chosen ? -1 : *chosen == ConflictChoice::server ? 0 : 1);
        const std::string name = field.field;
        // The slot keeps copies of the row id and the field name, because conflict and field
        // belong to the state, whose cases a reload can replace.
        connect(choice, &SegmentedChoice::selectedChanged, this, [this, rowId, name](int index) {
            // An index other than 0 or 1 leaves this empty, and the empty value is passed on as
            // the choice. The refresh after it brings the apply button in line.
            std::optional<ConflictChoice> picked;
            if (index == 0) picked = ConflictChoice::server;
            if (index == 1) picked = ConflictChoice::mine;
            state_.choose(rowId, name, picked);
            refresh();
        });
        layout->addWidget(choice, 0, Qt::AlignLeft);
    }
    return block;
}

// The body of a card without disputed fields: what the server holds now, if the details name it,
// and a hint that depends on whether the operation can be withdrawn.
QWidget* ConflictsScreen::otherBody(const ConflictCase& conflict) {
    const QString id = qs(conflict.row.id);
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    const Json details = conflict.details();
    const Json& current = memberOrNull(details, "current");
    if (current.is_object()) {
        std::optional<std::string> shown;
        for (const char* member : {"display_name", "parent_name", "code"}) {
            // The assignment in the condition stops at the first member that has text, so a
            // display name wins over a parent name and that over a code. When none has, shown is
            // empty and the line is left out.
            if ((shown = textMemberOf(current, member))) break;
        }
        if (shown)
            layout->addWidget(plainLabel(QStringLiteral("Сейчас на сервере: ") + qs(*shown),
                                         QStringLiteral("conflict-current-") + id));
    }
    layout->addWidget(caseHint(
        conflict.canWithdraw()
            ? QStringLiteral(
                  "Можно отменить свою операцию: на устройстве останется то, что уже есть на сервере. "
                  "Либо поправьте положение вещей и повторите.")
            : QStringLiteral("Этот конфликт здесь не решается: поправьте положение вещей обычными экранами "
                             "(например, освободите место или верните карточку из архива) и повторите: "
                             "операция будет проверена на сервере заново."),
        QStringLiteral("conflict-other-") + id));
    return body;
}

// There are three sets of buttons: withdraw and retry for a case of the kind "other", accept, keep
// and possibly pick for a case to be decided, and apply with cancel while it is being picked. Each
// slot keeps the row id by value, as the card and its case may be gone when the action runs.
QWidget* ConflictsScreen::actions(const ConflictCase& conflict) {
    const std::string rowId = conflict.row.id;
    const QString id = qs(rowId);
    auto* holder = new QWidget;
    auto* layout = new FlowLayout(holder, 8);
    // The buttons wrap on a narrow page, so the height of the row depends on its width, and the
    // policy tells the card's layout so.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    holder->setSizePolicy(policy);
    // Adds the button to the list that refresh() disables during an action, and to the row. It
    // returns the button so that the caller can connect it in the same expression.
    const auto guarded = [&](QPushButton* made) {
        guarded_.push_back(made);
        layout->addWidget(made);
        return made;
    };
    if (conflict.support == ConflictSupport::other) {
        if (conflict.canWithdraw()) {
            connect(guarded(button(QStringLiteral("Отменить мою операцию"),
                                   QStringLiteral("conflict-withdraw-") + id, "filled")),
                    &QPushButton::clicked, this, [this, rowId]() {
                        run([rowId](ConflictResolver& resolver) { resolver.withdraw(rowId); },
                            QStringLiteral("Операция отменена, на экране то, что на сервере"));
                    });
        }
        connect(guarded(button(QStringLiteral("Повторить отправку"), QStringLiteral("conflict-retry-") + id,
                               "tonal")),
                &QPushButton::clicked, this, [this, rowId]() {
                    // The empty argument means that nothing has to follow the reload; the last
                    // text replaces the first when no user is signed in.
                    run([rowId](ConflictResolver& resolver) { resolver.retry(rowId); },
                        QStringLiteral("Операция поставлена на повтор"), {},
                        QStringLiteral("Операция будет отправлена при следующей синхронизации"));
                });
    } else if (!state_.picking(rowId)) {
        connect(guarded(button(QStringLiteral("Принять серверное"), QStringLiteral("conflict-accept-") + id,
                               "tonal")),
                &QPushButton::clicked, this, [this, rowId]() {
                    run([rowId](ConflictResolver& resolver) { resolver.acceptServer(rowId); },
                        QStringLiteral("Принято серверное значение"));
                });
        connect(
            guarded(button(QStringLiteral("Оставить моё"), QStringLiteral("conflict-keep-") + id, "filled")),
            &QPushButton::clicked, this, [this, rowId]() {
                run([rowId](ConflictResolver& resolver) { resolver.keepMine(rowId); },
                    QStringLiteral("Ваше значение отправляется заново"), {},
                    QStringLiteral("Ваше значение будет отправлено при следующей синхронизации"));
            });
        if (conflict.canPickFields()) {
            connect(guarded(button(QStringLiteral("Выбрать по полям"), QStringLiteral("conflict-pick-") + id,
                                   nullptr)),
                    &QPushButton::clicked, this, [this, rowId]() {
                        // Picking changes only the state of the page, so it is redrawn at once,
                        // without run() and without reading the cases again.
                        state_.startPicking(rowId);
                        rebuild();
                    });
        }
    } else {
        auto* apply =
            button(QStringLiteral("Применить выбор"), QStringLiteral("conflict-apply-") + id, "filled");
        // Kept out of the guarded list because being idle is not enough for it: refresh() also
        // asks the state whether the choices can be applied.
        applyButtons_.emplace_back(apply, rowId);
        layout->addWidget(apply);
        connect(apply, &QPushButton::clicked, this, [this, rowId]() {
            // Copied at the moment of the click, so the worker resolves exactly these choices and
            // does not read the state from another thread.
            const ConflictsState::Choices choices = state_.choicesOf(rowId);
            run([rowId, choices](ConflictResolver& resolver) { resolver.resolve(rowId, choices); },
                QStringLiteral("Решение принято"),
                // After the reload has been asked for; that reload draws the page.
                [this, rowId]() { state_.stopPicking(rowId); });
        });
        auto* cancel =
            button(QStringLiteral("Отмена"), QStringLiteral("conflict-pick-cancel-") + id, nullptr);
        makeTextButton(cancel);
        layout->addWidget(cancel);
        // Leaves picking without calling the resolver; nothing stored changes and the card returns
        // to its first set of buttons.
        connect(cancel, &QPushButton::clicked, this, [this, rowId]() {
            state_.stopPicking(rowId);
            rebuild();
        });
    }
    return holder;
}

// Runs the action on the register's worker, then shows a toast, starts a synchronisation if a user
// is signed in and reloads the cases. action must use only the resolver it is given, since it runs
// away from the interface thread; afterwards runs back on the page.
void ConflictsScreen::run(std::function<void(ConflictResolver&)> action, const QString& message,
                          std::function<void()> afterwards, const QString& signedOutMessage) {
    // A second click that arrives before the buttons are disabled is ignored here, so two
    // decisions cannot overlap.
    if (state_.busy()) return;
    state_.setBusy(true);
    refresh();
    // The toast goes to the window of the moment the action started, so it still shows after the page closed.
    QPointer<QWidget> window = this->window();
    auto resolver = resolver_;
    // Shared by success and failure. Busy is cleared before the reload so that the new cards are
    // drawn with enabled buttons. afterwards is left out after an unexpected failure, which keeps
    // the user's picks for another attempt.
    const auto ended = [this, afterwards](bool settled) {
        state_.setBusy(false);
        refresh();
        load();
        if (settled && afterwards) afterwards();
        Q_EMIT actionEnded();
    };
    runAsync(
        this, *reg_, [resolver, action]() { action(*resolver); },
        [this, window, message, signedOutMessage, ended]() {
            // Only a signed-in user's decision is sent at once; otherwise the next synchronisation takes it,
            // and a text that promises sending now would be wrong.
            const bool signedIn = sync_->signedIn();
            // The pointer is null once the window is gone, and the toast is then skipped. An empty
            // signedOutMessage means that the usual text holds in both cases, as for accepting the
            // server's value.
            if (window)
                SnackBar::show(window, signedIn || signedOutMessage.isEmpty() ? message : signedOutMessage);
            // The end of the cycle this starts triggers another load through cycleEnded, so a new
            // conflict in the server's answer shows up by itself.
            if (signedIn) sync_->syncNow();
            ended(true);
        },
        AsyncFailure{{}, [window, ended](std::exception_ptr failure) {
                         try {
                             std::rethrow_exception(failure);
                         } catch (const ConflictNotOpen& refusal) {
                             if (window) SnackBar::show(window, qs(refusal.message()));
                             ended(true);
                             return true;
                         } catch (...) {
                             // The busy state is reset and the cases are read again before the failure goes
                             // on.
                             ended(false);
                             return false;
                         }
                     }});
}

}  // namespace norvane
