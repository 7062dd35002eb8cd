/*
 * Stacks a caption, the caller's field and an error line in one column, naming the parts after the
 * field. The error label is the only store of the error state: setError writes it, while error and
 * hasError read it back, so an empty text and no error are the same thing.
 */
#include "ui/kit/field_row.h"

#include <QLabel>
#include <QVBoxLayout>

#include "ui/shell/theme.h"

namespace norvane {

FieldRow::FieldRow(const QString& caption, QWidget* field, QWidget* parent)
    : QWidget(parent), field_(field), caption_(new QLabel(caption)), error_(new QLabel) {
    QString key = field->objectName().isEmpty() ? QStringLiteral("field") : field->objectName();
    setObjectName(key + QStringLiteral("-row"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    caption_->setObjectName(key + QStringLiteral("-caption"));
    caption_->setProperty("role", QStringLiteral("hint"));
    caption_->setFont(typeFont(TypeRole::caption));
    caption_->setBuddy(field);
    layout->addWidget(caption_);
    // An accessible name the caller already gave the field wins over the caption.
    if (field->accessibleName().isEmpty()) field->setAccessibleName(caption);
    layout->addWidget(field);
    error_->setObjectName(key + QStringLiteral("-error"));
    // The colour comes from the application's style sheet, which every theme change sets anew.
    error_->setProperty("role", QStringLiteral("error"));
    error_->setFont(typeFont(TypeRole::caption));
    error_->setWordWrap(true);
    error_->setTextFormat(Qt::PlainText);
    error_->hide();
    layout->addWidget(error_);
}

void FieldRow::setError(const QString& text) {
    error_->setText(text);
    error_->setVisible(!text.isEmpty());
    // Screen readers get the reason too. An empty text also wipes any description the field had
    // before.
    field_->setAccessibleDescription(text);
}

QString FieldRow::error() const { return error_->text(); }

bool FieldRow::hasError() const { return !error_->text().isEmpty(); }

}  // namespace norvane
