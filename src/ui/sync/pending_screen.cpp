/*
 * Loads the pending work asynchronously and lays it out as sections in one scrolled column. load()
 * takes a request from the page state, the state decides whether the answer still counts, and
 * rebuild() then makes the sections again. The operations are the exception: one list view lives
 * as long as the page, and its delegate paints texts prepared once per load. That list does not
 * scroll by itself but is fixed to the sum of its row heights, so measuring and painting must
 * follow the same layout. Deleting a draft goes through a confirmation and asynchronous work, and
 * ends in a new load.
 */
#include "ui/sync/pending_screen.h"

#include <QApplication>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <stdexcept>

#include "common/errors.h"
#include "ui/kit/app_bar.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/layout.h"
#include "ui/kit/overlays.h"
#include "ui/kit/page_bar.h"
#include "ui/kit/state_switch.h"
#include "ui/kit/text.h"
#include "ui/shell/async.h"
#include "ui/shell/dates.h"
#include "ui/shell/icons.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

// Takes the font by value, so the caller's font keeps its weight.
QFont semiBold(QFont font) {
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont mediumTitle() {
    QFont font = typeFont(TypeRole::rowTitle);
    font.setWeight(QFont::Medium);
    return font;
}

QLabel* pendingHint(const QString& content, const char* role = "hint") {
    auto* label = new QLabel(content);
    label->setWordWrap(true);
    // Reasons and error messages come from data; under QLabel's default automatic format, one that
    // looks like markup would be rendered as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(typeFont(TypeRole::small));
    label->setProperty("role", QString::fromLatin1(role));
    return label;
}

// A section heading: the title at the left, the count at the right.
QWidget* head(const QString& title, std::size_t count, const QString& key) {
    auto* holder = new QWidget;
    holder->setObjectName(key);
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 4, 0, 0);
    auto* titleLabel = new QLabel(title);
    titleLabel->setFont(mediumTitle());
    auto* countLabel = new QLabel(QString::number(count));
    // The count can be found by the heading's key: "pending-files-head" gives
    // "pending-files-head-count".
    countLabel->setObjectName(key + QStringLiteral("-count"));
    countLabel->setFont(mediumTitle());
    layout->addWidget(titleLabel, 1);
    layout->addWidget(countLabel);
    return holder;
}

// Space above and below the text of an operation row. heightOf() adds it twice and paint() takes
// it off both edges, so the two have to use the same value.
constexpr int rowPadding = 8;

// Paints an operation row straight from the model's prepared texts. It casts the index's model to
// PendingOperationsModel without a check, so the view must use that model directly; a proxy model
// in between would break the cast.
class OperationDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Adds up the lines that paint() draws: kind and status are there in every row, summary and
    // last error only when present. With a body line of 20 and a small line of 16, a row with a
    // summary but no error takes 2 * 8 + 20 * 2 + 16 * 1 + 2 = 74, and a row with neither takes
    // 54. A line added to paint() has to be counted here too, or it runs into the next row.
    static int heightOf(const PendingOperationTexts& texts) {
        const int body = QFontMetrics(typeFont(TypeRole::body)).height();
        const int small = QFontMetrics(typeFont(TypeRole::small)).height();
        return 2 * rowPadding + body * (texts.summary ? 2 : 1) + small * (texts.lastError ? 2 : 1) + 2;
    }

    // Uses the same heightOf() as contentHeight(), so the height the list gives a row matches its
    // share of the fixed height of the view.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto* model = static_cast<const PendingOperationsModel*>(index.model());
        return {option.rect.width(), heightOf(model->textsAt(index.row()))};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const auto* model = static_cast<const PendingOperationsModel*>(index.model());
        const PendingOperationTexts& texts = model->textsAt(index.row());
        const Theme& theme = ThemeController::current();
        // The view paints its rows with one painter; the fonts and pens set below must not carry
        // over to the next row.
        painter->save();
        const QRect area = option.rect.adjusted(0, rowPadding, 0, -rowPadding);
        const QFont body = typeFont(TypeRole::body);
        const QFont bold = semiBold(body);
        const QFont small = typeFont(TypeRole::small);
        int y = area.top();

        // First line: the kind, and the creation time at the right.
        painter->setFont(small);
        // The time is measured first because the kind gets what remains: in a row 700 wide with a
        // time of 120, the kind has 700 - 120 - 12 = 568 and is elided to that. When the time
        // needs more than the row offers, the kind's width stops at zero instead of turning
        // negative.
        const int timeWidth = QFontMetrics(small).horizontalAdvance(texts.createdAt);
        const int lineHeight = QFontMetrics(body).height();
        painter->setPen(theme.onSurfaceVariant);
        painter->drawText(QRect(area.right() - timeWidth, y, timeWidth, lineHeight),
                          Qt::AlignRight | Qt::AlignVCenter, texts.createdAt);
        painter->setFont(bold);
        painter->setPen(theme.onSurface);
        const int kindWidth = std::max(0, area.width() - timeWidth - 12);
        painter->drawText(QRect(area.left(), y, kindWidth, lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                          elideText(texts.kind, bold, kindWidth));
        // y moves down only past lines that were drawn, so a row without a summary has its status
        // directly under the kind.
        y += lineHeight;
        if (texts.summary) {
            painter->setFont(body);
            painter->drawText(QRect(area.left(), y, area.width(), lineHeight),
                              Qt::AlignLeft | Qt::AlignVCenter,
                              elideText(*texts.summary, body, area.width()));
            y += lineHeight;
        }
        const int smallHeight = QFontMetrics(small).height();
        painter->setFont(small);
        painter->setPen(texts.needsPerson ? theme.error : theme.onSurfaceVariant);
        painter->drawText(QRect(area.left(), y, area.width(), smallHeight), Qt::AlignLeft | Qt::AlignVCenter,
                          elideText(texts.status, small, area.width()));
        y += smallHeight;
        if (texts.lastError) {
            painter->setPen(theme.onSurfaceVariant);
            painter->drawText(QRect(area.left(), y, area.width(), smallHeight),
                              Qt::AlignLeft | Qt::AlignVCenter,
                              elideText(*texts.lastError, small, area.width()));
        }
        // Between rows only: the section's divider follows the last one.
        if (index.row() + 1 < model->rowCount()) {
            // Drawn on the whole row rectangle, not on the padded area, so the line lies on the
            // row's lower edge.
            painter->setPen(theme.divider);
            painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
        }
        painter->restore();
    }
};

}  // namespace

// Formats everything an operation row shows once, when the model is filled, so that measuring and
// painting only read finished strings.
PendingOperationTexts pendingOperationTexts(const PendingOperation& operation) {
    PendingOperationTexts texts;
    texts.kind = qs(pendingKindLabel(std::string_view(operation.kind)));
    texts.createdAt = formatDate(operation.createdAt, DatePrecision::exact);
    if (operation.summary) texts.summary = qs(*operation.summary);
    texts.status = qs(pendingStatusLabel(std::string_view(operation.status)));
    texts.needsPerson = operation.needsPerson();
    // An empty error counts as none; otherwise the row would reserve and paint a blank line, and
    // the tooltip would be empty instead of falling back to the summary.
    if (operation.lastError && !operation.lastError->empty()) texts.lastError = qs(*operation.lastError);
    return texts;
}

// Replaces all rows at once. The texts change only between the begin and end of the reset, which
// tells attached views to forget what they knew of the old rows. References obtained from
// textsAt() are invalid afterwards.
void PendingOperationsModel::setOperations(std::vector<PendingOperation> operations) {
    beginResetModel();
    texts_.clear();
    texts_.reserve(operations.size());
    for (const PendingOperation& operation : operations) texts_.push_back(pendingOperationTexts(operation));
    endResetModel();
}

// A flat list: only the invisible root has rows. Under a valid parent the answer is zero, as Qt
// expects of a list model.
int PendingOperationsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(texts_.size());
}

QVariant PendingOperationsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(texts_.size())) return {};
    const PendingOperationTexts& texts = texts_[std::size_t(index.row())];
    if (role == Qt::DisplayRole) return texts.kind;
    // The tooltip gives the full text of what the row may have elided: the last error first, else
    // the summary, else nothing.
    if (role == Qt::ToolTipRole) return texts.lastError.value_or(texts.summary.value_or(QString()));
    // Gives the row number, not the texts themselves; textsAt() takes that number.
    if (role == textsRole) return index.row();
    return {};
}

PendingOperationsView::PendingOperationsView(QWidget* parent) : QListView(parent) {
    setObjectName(QStringLiteral("pending-operations"));
    // A view does not take ownership of its delegate, so the delegate is made a child of the view.
    setItemDelegate(new OperationDelegate(this));
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    // The page's scroll area does the scrolling. The list is given its full height and needs no
    // bars of its own.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // As tall as its rows: a list's own wish to grow would hand the page's spare height to the sections
    // around it, spread in bands between their rows.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The viewport would otherwise fill itself with its own background colour over that of the
    // page.
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
}

int PendingOperationsView::contentHeight() const {
    const auto* rows = static_cast<const PendingOperationsModel*>(model());
    int height = 0;
    // Without a model there are no rows to measure; the cast of a null model stays null, so
    // testing after it is enough.
    if (!rows) return 0;
    for (int row = 0; row < rows->rowCount(); ++row)
        height += OperationDelegate::heightOf(rows->textsAt(row));
    return height;
}

// Has to be called again after each change of the rows, since nothing here follows the model: rows
// of 74 and 54 fix the height at 128 until the next call.
void PendingOperationsView::fitToRows() { setFixedHeight(contentHeight()); }

PendingScreen::PendingScreen(Register& reg, QWidget* parent) : Page(parent), reg_(&reg) {
    setObjectName(QStringLiteral("pending"));
    QVBoxLayout* outer = pageWithBar(this, QStringLiteral("Ожидает синхронизации"));

    const ScrolledColumn page = scrolledColumn(760, QMargins(24, 8, 24, 24), 10);
    scroll_ = page.scroll;
    page.body->setObjectName(QStringLiteral("pending-body"));
    QVBoxLayout* layout = page.layout;
    // The sections have a layout of their own inside the column's layout, so rebuild() can clear
    // them without removing the stretch added below.
    sections_ = new QVBoxLayout;
    sections_->setSpacing(10);
    layout->addLayout(sections_);

    operations_ = new PendingOperationsModel(this);
    operationsView_ = new PendingOperationsView(page.column);
    operationsView_->setModel(operations_);
    // The view is a child of the column but not yet in any layout. Left visible, it would appear
    // there unplaced until rebuild() gives it a position.
    operationsView_->hide();
    // The rows stand at the top; what is left of the height stays empty under them.
    layout->addStretch(1);

    switch_ = new StateSwitch(scroll_);
    outer->addWidget(switch_, 1);
    connect(switch_, &StateSwitch::retryRequested, this, &PendingScreen::load);
    // Comes last because load() may use switch_ at once.
    load();
}

void PendingScreen::load() {
    const PendingLoad request = state_.load();
    // While a load runs the state before it stays on the page.
    if (state_.body() == PendingBody::loading) switch_->showLoading();
    // The work is given the register alone and not the page, so it touches no widget; the register
    // has to outlive it.
    Register* reg = reg_;
    runAsync(
        this, *reg_,
        [reg]() {
            // Thrown inside the work, this reaches the failure handler below like any other load
            // error, and the dereference in the next line is never made on a null store.
            if (!reg->files()) throw std::logic_error("the pending page needs the register's file store");
            return PendingWork(*reg, *reg->files()).load();
        },
        [this, request](PendingView view) {
            // When the state turns the answer down, the page stays as it is and loaded() is not
            // emitted.
            if (!state_.apply(request, std::move(view))) return;
            rebuild();
            Q_EMIT loaded();
        },
        AsyncFailure{{}, [this, request](std::exception_ptr failure) {
                         // True means that the page has dealt with the failure, false passes it
                         // on. A dropped failure counts as dealt with, so an outdated request says
                         // nothing to the user.
                         switch (state_.fail(request, FailureReporter::messageOf(failure))) {
                             case PendingPageState::Failure::dropped:
                                 return true;
                             case PendingPageState::Failure::reported:
                                 return false;
                             case PendingPageState::Failure::shown:
                                 // Before the first load the page shows the failure with a way to try again.
                                 switch_->showFailure(state_.failure());
                                 return true;
                         }
                         return false;
                     }});
}

// Lays out the sections from the state's view. It dereferences that view, so it may run only after
// an answer has been applied.
void PendingScreen::rebuild() {
    // The operations view is kept across loads; everything else is made again.
    sections_->removeWidget(operationsView_);
    // Out of the layout it is still a child of the column, and would stay on screen at its old
    // place if the new state has no operations. Taking it out before clearLayout() is what keeps
    // it from being cleared with the rest.
    operationsView_->hide();
    clearLayout(sections_);
    const PendingState& state = state_.view()->state;
    if (state_.body() == PendingBody::empty) {
        // The rows are dropped here as well, because this branch returns before the model is
        // filled below and operations() would go on giving the old ones.
        operations_->setOperations({});
        switch_->showEmpty(QStringLiteral("Ничего не ждёт отправки."));
        return;
    }
    if (state_.showsIntro()) {
        auto* intro = pendingHint(QStringLiteral(
            "Сервера приложение пока не знает: операции копятся на устройстве и будут отправлены, когда "
            "появится синхронизация."));
        intro->setObjectName(QStringLiteral("pending-intro"));
        sections_->addWidget(intro);
    }
    // This section and those after it bring their own divider and heading and are left out
    // entirely when they have no entries.
    if (!state.fileIssues.empty()) {
        sections_->addWidget(new Divider);
        sections_->addWidget(head(QStringLiteral("Требуют внимания"), state.fileIssues.size(),
                                  QStringLiteral("pending-files-head")));
        sections_->addWidget(pendingHint(
            QStringLiteral("Сохранение файла не завершилось, и доделать его само приложение не смогло.")));
        for (const FileSaveJournalData& issue : state.fileIssues) sections_->addWidget(fileRow(issue));
    }
    if (!state_.view()->refused.empty()) {
        sections_->addWidget(new Divider);
        sections_->addWidget(head(QStringLiteral("Не легли с сервера"), state_.view()->refused.size(),
                                  QStringLiteral("pending-refused-head")));
        sections_->addWidget(pendingHint(QStringLiteral(
            "Изменения с сервера, которые не подошли к данным этого устройства. Они применятся сами, когда "
            "причина будет устранена.")));
        for (const HeldChange& change : state_.view()->refused) {
            QLabel* reason = pendingHint(qs(change.reason), "error");
            reason->setObjectName(QStringLiteral("refused-") + qs(change.entityId));
            sections_->addWidget(reason);
        }
    }
    // Done outside the condition so that an outbox emptied since the last load empties the model
    // too, and before fitToRows(), which reads the height from the model.
    operations_->setOperations(state.operations);
    if (!state.operations.empty()) {
        sections_->addWidget(new Divider);
        sections_->addWidget(head(QStringLiteral("Операции"), state.operations.size(),
                                  QStringLiteral("pending-operations-head")));
        sections_->addWidget(operationsView_);
        operationsView_->fitToRows();
        // Undoes the hide() at the start of the rebuild.
        operationsView_->show();
    }
    if (!state.drafts.empty()) {
        sections_->addWidget(new Divider);
        sections_->addWidget(
            head(QStringLiteral("Черновики"), state.drafts.size(), QStringLiteral("pending-drafts-head")));
        sections_->addWidget(pendingHint(
            QStringLiteral("Незаконченные записи. На сервер они не уходят, пока инженер их не завершил.")));
        for (const Draft& draft : state.drafts) sections_->addWidget(draftRow(draft));
    }
    // Only now, with all sections in place, does the content replace whatever the switch showed
    // before, such as loading, a failure or the empty text.
    switch_->showContent();
}

QWidget* PendingScreen::fileRow(const FileSaveJournalData& issue) const {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("file-issue-") + qs(issue.id));
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(2);
    // A name that is missing and one that is empty are treated alike, so the row never starts with
    // a blank label. The reason below follows the same rule.
    const bool named = issue.originalFilename && !issue.originalFilename->empty();
    auto* name = new QLabel(named ? qs(*issue.originalFilename) : QStringLiteral("файл"));
    name->setTextFormat(Qt::PlainText);
    name->setFont(semiBold(name->font()));
    layout->addWidget(name);
    const bool explained = issue.lastError && !issue.lastError->empty();
    auto* reason =
        pendingHint(explained ? qs(*issue.lastError) : QStringLiteral("причина не записана"), "error");
    // Every row uses this same name, so a lookup has to start from the row, whose own name carries
    // the issue's id.
    reason->setObjectName(QStringLiteral("file-issue-reason"));
    layout->addWidget(reason);
    layout->addWidget(pendingHint(formatDate(issue.updatedAt, DatePrecision::exact)));
    return row;
}

QWidget* PendingScreen::draftRow(const Draft& draft) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("draft-") + qs(draft.id));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->setSpacing(12);
    auto* title = new ClampLabel(state_.draftLabel(draft), 2);
    title->setObjectName(QStringLiteral("draft-label"));
    layout->addWidget(title, 1, Qt::AlignVCenter);
    auto* when = pendingHint(formatDate(draft.updatedAt, DatePrecision::exact));
    // pendingHint() turns wrapping on; here the date has to stay on one line while the title takes
    // the remaining width.
    when->setWordWrap(false);
    layout->addWidget(when, 0, Qt::AlignVCenter);
    auto* remove = new QToolButton;
    remove->setObjectName(QStringLiteral("draft-delete-") + qs(draft.id));
    remove->setIcon(lineIcon(LineIcon::trash, &Theme::onSurfaceVariant));
    remove->setIconSize(QSize(20, 20));
    remove->setToolTip(QStringLiteral("Удалить черновик"));
    remove->setAutoRaise(true);
    remove->setCursor(Qt::PointingHandCursor);
    // The draft is captured by copy: the one passed in belongs to the loaded view, which the next
    // load replaces while this button may still exist.
    connect(remove, &QToolButton::clicked, this, [this, draft]() { deleteDraft(draft); });
    layout->addWidget(remove, 0, Qt::AlignVCenter);
    return row;
}

// Asks first, then deletes asynchronously and reloads the page instead of taking the single row
// out. A draft that may not be deleted is ignored without a dialog.
void PendingScreen::deleteDraft(const Draft& draft) {
    if (!PendingPageState::canDelete(draft)) return;
    // The answer and the end of the work both arrive later, when the page may be gone; the guarded
    // pointer is then null and the callbacks stop there. The window is guarded separately because
    // the refusal message is shown on it, not on the page.
    QPointer<PendingScreen> guard(this);
    QPointer<QWidget> window = this->window();
    auto* dialog = ConfirmDialog::ask(
        this, QStringLiteral("Удалить черновик?"),
        QStringLiteral("Текст и выбранные фотографии будут удалены, запись в журнале не создаётся."),
        QStringLiteral("Удалить"), QStringLiteral("Оставить"), [guard, window, draft](bool confirmed) {
            if (!guard || !confirmed) return;
            // Read from the page now, so that the work itself depends only on the register and the
            // copied draft.
            Register* reg = guard->reg_;
            runAsync(
                guard.data(), *reg, [reg, draft]() { PendingWork(*reg, *reg->files()).deleteDraft(draft); },
                [guard]() {
                    // Reads everything again, so the draft's row, the section's count and possibly
                    // the whole section disappear together.
                    if (guard) guard->load();
                },
                AsyncFailure{{}, [window](std::exception_ptr failure) {
                                 // An exception_ptr reveals its type only by being rethrown. A
                                 // refusal carries a message meant for display and ends here with
                                 // true; anything else returns false and is passed on.
                                 try {
                                     std::rethrow_exception(failure);
                                 } catch (const OperationRefused& refusal) {
                                     if (window) SnackBar::show(window, qs(refusal.message()));
                                     return true;
                                 } catch (...) {
                                     return false;
                                 }
                             }});
        });
    dialog->acceptButton()->setObjectName(QStringLiteral("draft-delete-confirm"));
}

}  // namespace norvane
