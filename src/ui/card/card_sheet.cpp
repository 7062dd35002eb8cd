/*
 * Carries a card sheet from opening to its one answer. present wraps the content in a bottom
 * sheet, writeAndClose runs a write on the register's worker, and close hands the outcome to that
 * sheet, whose callback passes it to the caller's done. A dismissal brings no value, so it is
 * answered from the flag set beforehand. The builders after that make labels, buttons and the
 * device search page, which showDeviceRows then fills and switches between list and empty text.
 */
#include "ui/card/card_sheet.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/kit/buttons.h"
#include "ui/kit/row_list.h"
#include "ui/shell/async.h"
#include "ui/shell/icons.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

// The delegate's own data starts at + 2 because showDeviceRows stores the row key at UserRole and
// the device id at + 1.
constexpr int nameRole = Qt::UserRole + 2;
constexpr int secondRole = Qt::UserRole + 3;

// A candidate as the project's add-device list draws one: the name over a smaller second line, each cut
// with "…" to the row's width.
class DeviceRowDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return {option.rect.width(), 52};
    }

    // The base paint is not called, so the item's display text is not drawn; both lines come from
    // the two roles. A row 300 wide leaves 276 for the text after 12 on either side.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const Theme& theme = ThemeController::current();
        painter->save();
        if (option.state & QStyle::State_MouseOver) paintHover(painter, option.rect);
        const QRect text = option.rect.adjusted(12, 0, -12, 0);
        paintRowTexts(painter, option.rect, text.left(), text.width(),
                      {option.font, theme.onSurface, index.data(nameRole).toString()},
                      RowText{typeFont(TypeRole::small, option.font), theme.onSurfaceVariant,
                              index.data(secondRole).toString()});
        painter->restore();
    }
};

std::function<void(std::string_view)>& sheetHook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}

}  // namespace

void setSheetWorkerHook(std::function<void(std::string_view step)> hook) { sheetHook() = std::move(hook); }

// Whatever the hook throws passes on to the step that called, which is how a test makes it fail.
void passSheetWorkerHook(std::string_view step) {
    if (sheetHook()) sheetHook()(step);
}

void CardSheet::present(QWidget* anchor, const QString& title, Done done) {
    auto* sheet = new BottomSheet(anchor, title, this);
    sheet_ = sheet;
    // The callback may run after this content is gone. done still runs then, with the sheet's own
    // result, or false for a dismissal.
    QPointer<CardSheet> self(this);
    sheet->open([self, done = std::move(done)](const QVariant& result) {
        bool changed = result.isValid() ? result.toBool() : false;
        if (self) {
            self->closed_ = true;
            // A dismissal has no result of its own.
            if (!result.isValid()) changed = self->changedOnDismiss_;
        }
        if (done) done(changed);
    });
}

void CardSheet::close(bool changed) {
    // A second call, or one after a dismissal, stops here, so the sheet is finished once. closed_
    // is set before finish, which keeps a nested call out as well.
    if (!sheet_ || closed_) return;
    closed_ = true;
    sheet_->setBusy(false);
    sheet_->finish(changed);
}

void CardSheet::setBusy(bool busy) {
    busy_ = busy;
    if (sheet_) sheet_->setBusy(busy);
}

void CardSheet::refit() {
    if (!sheet_) return;
    // The copy lets the timer do without this, and sheet as the context drops the call if the
    // sheet is deleted first.
    QPointer<BottomSheet> sheet = sheet_;
    // After the layouts have taken the new content; the sheet places itself on its window's resize.
    QTimer::singleShot(0, sheet, [sheet] {
        if (sheet) sheet->refit();
    });
}

void CardSheet::writeAndClose(Register& reg, std::function<void()> work,
                              std::function<void(std::optional<QString> error)> show) {
    setBusy(true);
    // Clears the error of an earlier try before work starts, so show must cope with nothing as
    // well as with a message. On failure close is not called, and the sheet stays open for another
    // try.
    show(std::nullopt);
    runAsync(this, reg, std::move(work),
             [this] {
                 setBusy(false);
                 close(true);
             },
             {[this, show] {
                  setBusy(false);
                  show(std::nullopt);
              },
              showRefusal([show](const QString& message) { show(message); })});
}

QLabel* smallText(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setProperty("role", QStringLiteral("hint"));
    label->setFont(typeFont(TypeRole::small));
    label->setWordWrap(true);
    return label;
}

QLabel* errorText(const QString& key, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(key);
    label->setProperty("role", QStringLiteral("error"));
    label->setWordWrap(true);
    label->hide();
    return label;
}

// An empty message counts as no error and hides the label, just as an absent one does.
void setErrorText(QLabel* label, const std::optional<QString>& text) {
    label->setText(text.value_or(QString()));
    label->setVisible(text.has_value() && !text->isEmpty());
}

QHBoxLayout* sheetButtons(QPushButton* secondary, BusyButton* primary) {
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(secondary);
    primary->setProperty("filled", true);
    buttons->addWidget(primary);
    return buttons;
}

DeviceSearchPage deviceSearchPage(const QString& key, const QString& placeholder, const QString& nothing) {
    DeviceSearchPage made;
    made.page = new QWidget;
    auto* layout = new QVBoxLayout(made.page);
    layout->setContentsMargins(0, 0, 0, 0);
    made.field = new QLineEdit;
    made.field->setObjectName(key + QStringLiteral("-search"));
    made.field->setPlaceholderText(placeholder);
    made.field->addAction(lineIcon(LineIcon::search, &Theme::onSurfaceVariant), QLineEdit::LeadingPosition);
    layout->addWidget(made.field);
    made.box = new QStackedWidget;
    made.box->setFixedHeight(240);
    auto* empty = new QLabel(nothing);
    empty->setObjectName(key + QStringLiteral("-empty"));
    empty->setAlignment(Qt::AlignCenter);
    // Must be added before the list: showDeviceRows picks index 0 for the empty text and 1 for the
    // rows.
    made.box->addWidget(empty);
    made.list = new QListWidget;
    made.list->setObjectName(key + QStringLiteral("-list"));
    styleRowList(made.list);
    made.list->setItemDelegate(new DeviceRowDelegate(made.list));
    // Holds because the delegate gives every row the same height of 52.
    made.list->setUniformItemSizes(true);
    made.list->setSpacing(2);
    made.list->setTextElideMode(Qt::ElideRight);
    made.box->addWidget(made.list);
    layout->addWidget(made.box);
    return made;
}

void showDeviceRows(const DeviceSearchPage& page, const QString& key,
                    const std::vector<DeviceSearchRow>& rows) {
    page.list->clear();
    for (const DeviceSearchRow& row : rows) {
        const QString id = QString::fromStdString(row.deviceId);
        auto* item = new QListWidgetItem(row.name + "\n" + row.second);
        item->setData(Qt::UserRole, key + QStringLiteral("-") + id);
        item->setData(Qt::UserRole + 1, id);
        item->setData(nameRole, row.name);
        item->setData(secondRole, row.second);
        page.list->addItem(item);
    }
    page.box->setCurrentIndex(rows.empty() ? 0 : 1);
}

}  // namespace norvane
