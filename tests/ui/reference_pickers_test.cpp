/*
 * Checks how device types and locations are labelled, read from the database and offered in two
 * combo box pickers. Label checks use rows built in memory, the load check goes through a real
 * database fixture and a Register, and the picker checks drive the combo box by calls and by key
 * presses. In both pickers item 0 stands for no choice, so the first loaded row is found at index
 * 1.
 */
#include "ui/search/reference_pickers.h"

#include <QComboBox>
#include <QTest>

#include "support/database_fixture.h"

namespace norvane {
namespace {

// The last two parts stay nullopt unless given, which lets the label checks tell an absent part
// from an empty string; both must vanish from the label.
DeviceType type(std::string id, std::string name, std::optional<std::string> design = std::nullopt,
                std::optional<std::string> revision = std::nullopt) {
    DeviceType row;
    row.id = std::move(id);
    row.name = std::move(name);
    row.designNumber = std::move(design);
    row.revision = std::move(revision);
    return row;
}

QStringList itemsOf(const QComboBox* field) {
    QStringList items;
    for (int index = 0; index < field->count(); ++index) items << field->itemText(index);
    return items;
}

TEST(ReferencePickersTest, TypeLabelsLeaveOutEmptyParts) {
    EXPECT_EQ(deviceTypeLabel(type("t1", "Ячейка", "7Т.123", "2")), "Ячейка · 7Т.123 · ред. 2");
    EXPECT_EQ(deviceTypeLabel(type("t1", "Ячейка")), "Ячейка");
    // An empty middle part takes its separator with it: name, "" and "3" give two parts joined by
    // one dot, not two dots in a row.
    EXPECT_EQ(deviceTypeLabel(type("t1", "Ячейка", "", "3")), "Ячейка · ред. 3");
    EXPECT_EQ(deviceTypeLabel(type("t1", "Ячейка", "7Т.123", "")), "Ячейка · 7Т.123");
}

TEST(ReferencePickersTest, LoadReadsBothTablesByName) {
    test::DatabaseFixture fixture;
    AppDatabase& db = fixture.db();
    // Rows go in against the expected order: t2 comes before t1, and l1 before l2 though its name
    // sorts later. Neither ids nor insertion order would therefore give the locations or types
    // expected below by accident.
    db.deviceTypes().insert(DeviceTypesCompanion::insert("t2", "Шкаф"));
    db.deviceTypes().insert(DeviceTypesCompanion::insert("t1", "Ячейка"));
    db.deviceTypes().insert(DeviceTypesCompanion::insert("t3", "Ячейка"));
    db.locations().insert(LocationsCompanion::insert("l1", "Склад"));
    db.locations().insert(LocationsCompanion::insert("l2", "Лаборатория"));
    Register reg(db);
    ReferenceData data = ReferenceData::load(reg);
    ASSERT_EQ(data.types.size(), 3u);
    EXPECT_EQ(data.types[0].name, "Шкаф");
    EXPECT_EQ(data.types[1].name, "Ячейка");
    EXPECT_EQ(data.types[2].name, "Ячейка");
    ASSERT_EQ(data.locations.size(), 2u);
    EXPECT_EQ(data.locations[0].name, "Лаборатория");

    // Two types of one name both appear, each with its own id.
    TypePicker picker;
    picker.setTypes(data.types);
    auto* field = picker.findChild<QComboBox*>("pick-type");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(itemsOf(field), (QStringList{"не указан", "Шкаф", "Ячейка", "Ячейка"}));
    // With the empty choice at 0 and Шкаф at 1, the two types of one name sit at 2 and 3; only
    // their item data tells them apart.
    EXPECT_NE(field->itemData(2), field->itemData(3));
}

TEST(ReferencePickersTest, StaleValueShowsTheEmptyChoiceAndChoosingItReportsNone) {
    TypePicker empty;
    EXPECT_EQ(itemsOf(empty.field()), QStringList{"не указан"});

    TypePicker picker;
    picker.setTypes({type("t1", "Ячейка"), type("t2", "Шкаф")});
    std::vector<std::optional<std::string>> changes;
    picker.setOnChanged([&](const std::optional<std::string>& id) { changes.push_back(id); });
    picker.setValue("gone");
    EXPECT_EQ(picker.field()->currentIndex(), 0);
    EXPECT_TRUE(changes.empty());  // the stale id is not cleared behind the owner's back
    picker.setValue("t2");
    EXPECT_EQ(picker.field()->currentText(), "Шкаф");

    picker.show();
    picker.field()->setFocus();
    // The items are none, t1, t2 in the order passed in. From t2 at index 2, two Up presses pass
    // t1 and end at index 0, which reports nullopt; Down then reports t1.
    QTest::keyClick(picker.field(), Qt::Key_Up);
    QTest::keyClick(picker.field(), Qt::Key_Up);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), std::nullopt);
    QTest::keyClick(picker.field(), Qt::Key_Down);
    EXPECT_EQ(changes.back(), std::optional<std::string>("t1"));

    LocationPicker locations;
    auto* field = locations.findChild<QComboBox*>("pick-location");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->itemText(0), "не указано");
    Location store;
    store.id = "l1";
    store.name = "Склад";
    locations.setLocations({store});
    locations.setValue("l1");
    EXPECT_EQ(field->currentText(), "Склад");
}

}  // namespace
}  // namespace norvane
