#pragma once

// The one input for a partial date: unknown, a year, a month of a year or a full day, perhaps estimated.
// After every change by the user it validates, shows its own error line and reports either a valid date
// or an error text; it stores nothing.

#include <QWidget>
#include <functional>
#include <optional>

#include "domain/partial_dates.h"

class QComboBox;
class QLabel;
class QLineEdit;

namespace norvane {

class SwitchRow;

class ManufacturedDateField : public QWidget {
  public:
    // value is none exactly when error is set.
    using OnChanged = std::function<void(const std::optional<ManufacturedDate>& value,
                                         const std::optional<QString>& error)>;

    // date is read once here; nothing is reported until the user changes something.
    ManufacturedDateField(const ManufacturedDate& date, const QString& label, OnChanged onChanged,
                          QWidget* parent = nullptr);

    std::optional<QString> error() const { return error_; }

  private:
    enum class Precision { unknown, year, month, day };

    void changed();
    void showPrecision();

    OnChanged onChanged_;
    Precision precision_ = Precision::unknown;
    std::optional<int> month_;
    std::optional<QString> error_;
    QComboBox* precisionField_;
    QWidget* inputs_;
    QLineEdit* year_;
    QWidget* monthBox_;
    QComboBox* monthField_;
    QWidget* dayBox_;
    QLineEdit* day_;
    SwitchRow* estimated_;
    QLabel* errorLine_;
};

// "январь" … "декабрь"; month 1 to 12.
QString monthNameNominative(int month);

}  // namespace norvane
