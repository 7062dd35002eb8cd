/*
 * Loads the register's device types and locations and offers them in two drop-downs that share one
 * base. setTypes and setLocations turn records into pairs of id and text, setItems fills the box
 * with them, and setValue selects the chosen id. A user's choice leaves through the callback as an
 * id, or as no value for the empty choice. The picker does not store that choice itself, so the
 * owner must hand it back through setValue or the next refill selects the earlier one.
 */
#include "ui/search/reference_pickers.h"

#include <QComboBox>
#include <QVBoxLayout>

#include "ui/kit/field_row.h"

namespace norvane {

ReferenceData ReferenceData::load(const Register& reg) {
    ReferenceData data;
    data.types = reg.deviceTypes();
    data.locations = reg.locations();
    return data;
}

QString deviceTypeLabel(const DeviceType& type) {
    QStringList parts{QString::fromStdString(type.name)};
    if (type.designNumber && !type.designNumber->empty()) parts << QString::fromStdString(*type.designNumber);
    if (type.revision && !type.revision->empty()) {
        parts << QStringLiteral("ред. ") + QString::fromStdString(*type.revision);
    }
    return parts.join(QStringLiteral(" · "));
}

ReferencePicker::ReferencePicker(const QString& label, const QString& key, const QString& emptyText,
                                 QWidget* parent)
    : QWidget(parent), field_(new QComboBox(this)), emptyText_(emptyText) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    field_->setObjectName(key);
    field_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    field_->setMinimumContentsLength(24);
    layout->addWidget(new FieldRow(label, field_));
    // activated reports a choice made by the user and not a change made from code, so refilling
    // the list or calling setValue does not call the owner back.
    connect(field_, &QComboBox::activated, this, [this](int index) {
        QVariant data = field_->itemData(index);
        std::optional<std::string> chosen;
        // The empty item was added without data, so its QVariant is invalid and chosen stays
        // nullopt.
        if (data.isValid()) chosen = data.toString().toStdString();
        if (onChanged_) onChanged_(chosen);
    });
    // Adds the empty item before any list arrives, so that index 0 exists for setValue.
    setItems({});
}

void ReferencePicker::setItems(const std::vector<std::pair<std::string, QString>>& items) {
    filling_ = true;
    field_->clear();
    field_->addItem(emptyText_);
    for (const auto& [id, text] : items) {
        field_->addItem(text, QString::fromStdString(id));
        field_->setItemData(field_->count() - 1, text, Qt::ToolTipRole);
    }
    filling_ = false;
    // clear() dropped the selection but not value_, so an id set before its list arrived is
    // selected now.
    setValue(value_);
}

void ReferencePicker::setValue(const std::optional<std::string>& id) {
    value_ = id;
    int index = id ? field_->findData(QString::fromStdString(*id)) : -1;
    field_->setCurrentIndex(index < 0 ? 0 : index);
}

TypePicker::TypePicker(QWidget* parent)
    : ReferencePicker(QStringLiteral("Тип"), QStringLiteral("pick-type"), QStringLiteral("не указан"),
                      parent) {}

void TypePicker::setTypes(const std::vector<DeviceType>& types) {
    std::vector<std::pair<std::string, QString>> items;
    for (const DeviceType& type : types) items.emplace_back(type.id, deviceTypeLabel(type));
    setItems(items);
}

LocationPicker::LocationPicker(QWidget* parent)
    : ReferencePicker(QStringLiteral("Место"), QStringLiteral("pick-location"), QStringLiteral("не указано"),
                      parent) {}

void LocationPicker::setLocations(const std::vector<Location>& locations) {
    std::vector<std::pair<std::string, QString>> items;
    for (const Location& location : locations)
        items.emplace_back(location.id, QString::fromStdString(location.name));
    setItems(items);
}

}  // namespace norvane
