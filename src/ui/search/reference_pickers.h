#pragma once

// The reference lists of device types and locations, and the two drop-down fields that choose from them.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/register.h"

class QComboBox;
class QLabel;

namespace norvane {

struct ReferenceData {
    std::vector<DeviceType> types;
    std::vector<Location> locations;

    // Both tables by name ascending; blocking, so screens call it on the register's worker.
    static ReferenceData load(const Register& reg);
};

// Name, design number and "ред. " + revision, the empty parts left out, joined with " · ".
QString deviceTypeLabel(const DeviceType& type);

// A labelled drop-down whose first item is the empty choice. The owner keeps the chosen id and sets it
// back with setValue; an id that no item has shows the empty choice and is not cleared.
class ReferencePicker : public QWidget {
  public:
    using OnChanged = std::function<void(const std::optional<std::string>&)>;

    void setValue(const std::optional<std::string>& id);
    void setOnChanged(OnChanged onChanged) { onChanged_ = std::move(onChanged); }
    QComboBox* field() const { return field_; }

  protected:
    ReferencePicker(const QString& label, const QString& key, const QString& emptyText, QWidget* parent);
    void setItems(const std::vector<std::pair<std::string, QString>>& items);

  private:
    QComboBox* field_;
    QString emptyText_;
    std::optional<std::string> value_;
    OnChanged onChanged_;
    bool filling_ = false;
};

class TypePicker : public ReferencePicker {
  public:
    explicit TypePicker(QWidget* parent = nullptr);
    void setTypes(const std::vector<DeviceType>& types);
};

class LocationPicker : public ReferencePicker {
  public:
    explicit LocationPicker(QWidget* parent = nullptr);
    void setLocations(const std::vector<Location>& locations);
};

}  // namespace norvane
