/*
 * Ties a card sheet's content to the BottomSheet around it. present() opens the sheet and turns
 * its result into the one bool that done receives: close() supplies it explicitly, a dismissal
 * takes changedOnDismiss_. The sheet is held through a QPointer, so calls before present() or
 * after its destruction touch no sheet.
 */
#include "ui/card_sheet.h"

#include <QTimer>

#include "ui/theme.h"

namespace norvane {
namespace {

std::function<void(std::string_view)>& sheetHook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}

}  // namespace

void setSheetWorkerHook(std::function<void(std::string_view step)> hook) { sheetHook() = std::move(hook); }

void passSheetWorkerHook(std::string_view step) {
    if (sheetHook()) sheetHook()(step);
}

void CardSheet::present(QWidget* anchor, const QString& title, Done done) {
    auto* sheet = new BottomSheet(anchor, title, this);
    sheet_ = sheet;
    QPointer<CardSheet> self(this);
    sheet->open([self, done = std::move(done)](const QVariant& result) {
        // False also stands for a dismissal when the content is gone and its flag can no longer be
        // read.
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
    if (!sheet_ || closed_) return;
    // Set before finish(), so a repeated close() returns above and late answers already see
    // isOpen() as false.
    closed_ = true;
    // Releases only the sheet; busy_ keeps its value, so gestures that test isBusy() stay refused.
    sheet_->setBusy(false);
    sheet_->finish(changed);
}

void CardSheet::setBusy(bool busy) {
    busy_ = busy;
    if (sheet_) sheet_->setBusy(busy);
}

void CardSheet::refit() {
    if (!sheet_) return;
    QPointer<BottomSheet> sheet = sheet_;
    // After the layouts have taken the new content; the sheet places itself on its window's resize.
    QTimer::singleShot(0, sheet, [sheet] {
        if (sheet) sheet->refit();
    });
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

void setErrorText(QLabel* label, const std::optional<QString>& text) {
    label->setText(text.value_or(QString()));
    // An empty text hides the line just as an absent one does.
    label->setVisible(text.has_value() && !text->isEmpty());
}

}  // namespace norvane
