#pragma once

// A field with its caption above it and, when the field's value is refused, the reason under it in the
// error colour.

#include <QString>
#include <QWidget>

class QLabel;

namespace norvane {

class FieldRow : public QWidget {
  public:
    // The row takes field. With a field named "new-code" the caption is "new-code-caption" and the error
    // line "new-code-error"; a field without a name gives "field-caption" and "field-error".
    FieldRow(const QString& caption, QWidget* field, QWidget* parent = nullptr);

    QWidget* field() const { return field_; }
    QLabel* caption() const { return caption_; }
    QLabel* errorLine() const { return error_; }
    // An empty text hides the error line.
    void setError(const QString& text);
    void clearError() { setError(QString()); }
    QString error() const;
    bool hasError() const;

  private:
    QWidget* field_;
    QLabel* caption_;
    QLabel* error_;
};

}  // namespace norvane
