/*
 * Checks the table layer in both directions: change records (companions) turned into inserts and
 * updates, and stored rows mapped back into row types. The first test works at compile time over
 * lists of required columns and needs no database; the others build a DatabaseFixture of their own
 * and count on its tables starting empty. A typical path is Companion::insert, optional field
 * assignments, the table's insert, update or insertOrUpdate, then a select compared with a whole
 * row. The difference between a column that is absent and one that is present but null runs
 * through nearly all of it.
 */
#include <gtest/gtest.h>

#include "common/errors.h"
#include "support/database_fixture.h"

namespace norvane {
namespace {

// A value that differs for each argument position, so that a swapped argument shows.
template <class T>
T distinctValue([[maybe_unused]] size_t position) {
    // Position 0 gives "v0" or 1, position 1 gives "v1" or 2, and a time is one second later per
    // position. A bool is true at every position, so two swapped bool arguments would look the
    // same.
    if constexpr (std::is_same_v<T, std::string>) {
        return "v" + std::to_string(position);
    } else if constexpr (std::is_same_v<T, bool>) {
        return true;
    } else if constexpr (std::is_same_v<T, Instant>) {
        return fromUnixSeconds(std::int64_t(position) + 1);
    } else {
        return std::int64_t(position) + 1;
    }
}

// K runs over the required columns, not over all columns. The same K picks the argument passed to
// insert and the column it is expected in, so for Device the call becomes insert("v0", "v1", "v2")
// and "v1" must land in the second required column.
template <class Row, class Companion, size_t... K>
void expectInsertTakesTheColumnsAnInsertNeeds(std::index_sequence<K...>) {
    SCOPED_TRACE(tableOf<Row>().companionName);
    const Companion change = Companion::insert(distinctValue<table_detail::RequiredValue<Row, K>>(K)...);
    // The fold over the comma operator runs left to right, so the pairs are appended in rising K,
    // which is the order toColumns() is compared with.
    ColumnList expected;
    (expected.emplace_back(Row::columnSpecs[table_detail::requiredColumnIndices<Row>()[K]].sqlName,
                           table_detail::fieldToSql(distinctValue<table_detail::RequiredValue<Row, K>>(K))),
     ...);
    EXPECT_EQ(change.toColumns(), expected);
    // The comparison above trusts the compile-time index list. This loop checks that list against
    // the column descriptions in both directions: a required column left out fails, and so does an
    // optional one that got in.
    for (const ColumnSpec& column : tableOf<Row>().columns) {
        bool named = false;
        for (const auto& [name, value] : expected) named = named || name == column.sqlName;
        EXPECT_EQ(named, column.requiredOnInsert()) << column.sqlName;
    }
}

template <class Row, class Companion>
void expectInsertTakesTheColumnsAnInsertNeeds() {
    // The index sequence exists only to let the overload above deduce K as 0 up to the required
    // count minus one.
    expectInsertTakesTheColumnsAnInsertNeeds<Row, Companion>(
        std::make_index_sequence<table_detail::requiredColumnCount<Row>()>());
}

// The pairs of row and companion are listed by hand, so a new table is covered only once it gets a
// line here.
TEST(ChangeRecord, InsertTakesTheColumnsWithoutNullOrDefaultInColumnOrder) {
    expectInsertTakesTheColumnsAnInsertNeeds<DeviceType, DeviceTypesCompanion>();
    expectInsertTakesTheColumnsAnInsertNeeds<Location, LocationsCompanion>();
    expectInsertTakesTheColumnsAnInsertNeeds<Device, DevicesCompanion>();
    expectInsertTakesTheColumnsAnInsertNeeds<DeviceIdentifier, DeviceIdentifiersCompanion>();
    expectInsertTakesTheColumnsAnInsertNeeds<AssemblyMembership, AssemblyMembershipsCompanion>();
    expectInsertTakesTheColumnsAnInsertNeeds<DeviceEvent, DeviceEventsCompanion>();
    expectInsertTakesTheColumnsAnInsertNeeds<Draft, DraftsCompanion>();
    expectInsertTakesTheColumnsAnInsertNeeds<SyncOutboxData, SyncOutboxCompanion>();
    expectInsertTakesTheColumnsAnInsertNeeds<HeldChange, HeldChangesCompanion>();
    expectInsertTakesTheColumnsAnInsertNeeds<FileBlob, FileBlobsCompanion>();
    expectInsertTakesTheColumnsAnInsertNeeds<AttachmentLink, AttachmentLinksCompanion>();
    expectInsertTakesTheColumnsAnInsertNeeds<Project, ProjectsCompanion>();
    expectInsertTakesTheColumnsAnInsertNeeds<ProjectDeviceLink, ProjectDeviceLinksCompanion>();
    expectInsertTakesTheColumnsAnInsertNeeds<FileSaveJournalData, FileSaveJournalCompanion>();
    expectInsertTakesTheColumnsAnInsertNeeds<AuditLogData, AuditLogCompanion>();
    expectInsertTakesTheColumnsAnInsertNeeds<AppSetting, AppSettingsCompanion>();
}

TEST(ChangeRecord, ValidationFailsBeforeAnySqlRuns) {
    test::DatabaseFixture fixture;
    auto& devices = fixture.db().devices();

    // Built field by field instead of through Companion::insert, whose parameters would not let a
    // required column be left out.
    DevicesCompanion missing;
    missing.id = "d1";
    try {
        devices.insert(missing);
        // FAIL() records the failure and returns from the test, so the catch below runs only for
        // the expected exception.
        FAIL();
    } catch (const InvalidDataError& error) {
        const std::string text = error.what();
        // Both columns must appear in one message: validation gathers what is missing instead of
        // stopping at the first.
        EXPECT_NE(text.find("displayName: значение не задано"), std::string::npos) << text;
        EXPECT_NE(text.find("displayNameNormalized: значение не задано"), std::string::npos) << text;
    }

    // Null in a NOT NULL column fails even when the column has a default.
    auto withNull = DevicesCompanion::insert("d1", "Насос", "насос");
    // Assigning nullopt makes the column present with a null. Left alone, it would be absent and
    // the database default would apply.
    withNull.technicalStatus = std::nullopt;
    EXPECT_THROW(devices.insert(withNull), InvalidDataError);
    // No row exists yet, so SQL would match nothing and raise no constraint error. The exception
    // can therefore come only from the check made before the statement.
    DevicesCompanion update;
    update.version = std::nullopt;
    EXPECT_THROW(devices.update(update, "id = ?", params("d1")), InvalidDataError);
    EXPECT_EQ(devices.countWhere(), 0);
}

TEST(ChangeRecord, InsertTakesDefaultsAndUpdateKeepsAbsentColumns) {
    test::DatabaseFixture fixture;
    auto& devices = fixture.db().devices();
    devices.insert(DevicesCompanion::insert("d1", "Насос", "насос"));
    const Device stored = devices.selectOne("id = ?", params("d1")).value();
    // Columns not named here must come back empty, because the whole row is compared. The status,
    // the estimate flag and the version were never passed to insert and come from the column
    // defaults.
    EXPECT_EQ(stored, (Device{.id = "d1",
                              .displayName = "Насос",
                              .displayNameNormalized = "насос",
                              .technicalStatus = "unknown",
                              .manufacturedDateIsEstimated = false,
                              .version = 1}));

    DevicesCompanion change;
    change.notes = "заметка";
    // The fraction is as close to the next second as microseconds allow, so rounding would show up
    // as 9:30:16 instead of 9:30:15.
    change.archivedAt = makeUtcInstant(2024, 5, 17, 9, 30, 15, 999999);
    EXPECT_EQ(devices.update(change, "id = ?", params("d1")), 1);
    // The row exists, yet the count is 0: a change with no present columns has nothing to set.
    EXPECT_EQ(devices.update(DevicesCompanion{}, "id = ?", params("d1")), 0);
    const Device updated = devices.selectOne("id = ?", params("d1")).value();
    EXPECT_EQ(updated.displayName, "Насос");
    EXPECT_EQ(updated.notes, "заметка");
    // Times are kept at whole seconds.
    EXPECT_EQ(updated.archivedAt, makeUtcInstant(2024, 5, 17, 9, 30, 15));
}

TEST(ChangeRecord, InsertOrUpdateSetsOnlyPresentColumnsAndNeverDeletes) {
    test::DatabaseFixture fixture;
    auto& db = fixture.db();
    db.devices().insert(DevicesCompanion::insert("d1", "Насос", "насос"));
    db.projects().insert(ProjectsCompanion::insert("p1", "Проект", "проект"));
    // This link is the witness for how the write below is done. Deleting and reinserting d1 would
    // take the link away through the cascade.
    db.execute("INSERT INTO project_device_links (id, project_id, device_id) VALUES ('k', 'p1', 'd1')");

    // The version is left absent on purpose. After the write it must still be 1, while the server
    // version becomes 7.
    DevicesCompanion server;
    server.id = "d1";
    server.displayName = "Насос Н-1";
    server.displayNameNormalized = "насос н-1";
    server.serverVersion = std::int64_t{7};
    db.devices().insertOrUpdate(server);
    const Device merged = db.devices().selectOne("id = 'd1'").value();
    EXPECT_EQ(merged.displayName, "Насос Н-1");
    EXPECT_EQ(merged.serverVersion, 7);
    EXPECT_EQ(merged.version, 1);
    // An update in place fires no cascade.
    EXPECT_EQ(db.projectDeviceLinks().countWhere(), 1);

    // Rows clash on the kind together with the id. The second call has the same pair and
    // overwrites payload, version and reason; the third differs in kind alone and becomes a row of
    // its own, hence two rows in total.
    db.heldChanges().insertOrUpdate(HeldChangesCompanion::insert("devices", "d1", "{\"a\":1}", 3, "первая"));
    db.heldChanges().insertOrUpdate(HeldChangesCompanion::insert("devices", "d1", "{\"a\":2}", 4, "вторая"));
    db.heldChanges().insertOrUpdate(HeldChangesCompanion::insert("projects", "d1", "{}", 4, "другая"));
    const auto held = db.heldChanges().select("kind = 'devices'");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0], (HeldChange{"devices", "d1", "{\"a\":2}", 4, "вторая"}));
    EXPECT_EQ(db.heldChanges().countWhere(), 2);
}

TEST(RowRecord, TextColumnsAndJoinedMapping) {
    test::DatabaseFixture fixture;
    auto& db = fixture.db();
    db.deviceTypes().insert(DeviceTypesCompanion::insert("t1", "Насос"));
    const DeviceType type = db.deviceTypes().selectOne("id = 't1'").value();
    EXPECT_EQ(rowToString(type), "DeviceType(id: t1, name: Насос, designNumber: null, revision: null)");
    // Null columns are left out here, although the text form above prints them: id and name remain
    // of the four.
    EXPECT_EQ(rowToColumns(type).size(), 2u);

    // Five columns come from insert and three are set below, which makes the eight non-null
    // columns counted further down. The actor, the operation and the base version stay null.
    auto audit = AuditLogCompanion::insert("a1", "devices", "d1", "insert", makeUtcInstant(2024, 1, 2));
    audit.changedFields = "[\"display_name\"]";
    audit.oldValues = "{}";
    audit.newValues = "{}";
    db.auditLog().insert(audit);
    const AuditLogData row = db.auditLog().selectOne("id = 'a1'").value();
    EXPECT_EQ(row.actorText, std::nullopt);
    EXPECT_EQ(row.operationId, std::nullopt);
    EXPECT_EQ(row.baseVersion, std::nullopt);
    EXPECT_EQ(rowToColumns(row).size(), 8u);

    // A companion prints "absent" where a row prints "null", and it also knows the rowid, which
    // the row type does not show.
    EXPECT_EQ(
        DeviceTypesCompanion::insert("t2", "Клапан").toString(),
        "DeviceTypesCompanion(id: t2, name: Клапан, designNumber: absent, revision: absent, rowid: absent)");

    db.devices().insert(DevicesCompanion::insert("d1", "Насос", "насос"));
    db.execute(
        "INSERT INTO device_identifiers (id, device_id, code_original, code_normalized) VALUES "
        "('i1', 'd1', 'a-1', 'A-1')");
    // Both tables have an id. The device's columns are renamed with a "d." prefix so that the
    // plain names belong to the identifier, and map() must then read 'i1' and not 'd1'.
    const auto joined = db.select(
        "SELECT d.id AS \"d.id\", d.device_type_id AS \"d.device_type_id\", i.* FROM devices d "
        "JOIN device_identifiers i ON i.device_id = d.id");
    ASSERT_EQ(joined.size(), 1u);
    const DeviceIdentifier identifier = db.deviceIdentifiers().map(joined[0]);
    // The namespace and the kind were not in the raw insert, so these two values are column
    // defaults.
    EXPECT_EQ(identifier, (DeviceIdentifier{.id = "i1",
                                            .deviceId = "d1",
                                            .namespace_ = "internal",
                                            .kind = "code",
                                            .codeOriginal = "a-1",
                                            .codeNormalized = "A-1"}));
    EXPECT_EQ(rowHash(identifier), rowHash(db.deviceIdentifiers().selectOne("id = 'i1'").value()));
}

TEST(RowRecord, UnreadableStoredValuesFailOnReading) {
    test::DatabaseFixture fixture;
    auto& db = fixture.db();
    // The columns have the right names, but the null stands where the row type has a required
    // value. Mapping must throw rather than hand back an empty text.
    const auto rows = db.select("SELECT 'x' AS key, NULL AS value");
    EXPECT_THROW(db.appSettings().map(rows[0]), InvalidDataError);
    // SQLite keeps a huge number as REAL even in an INTEGER column.
    db.execute(
        "INSERT INTO sync_outbox (id, operation_id, kind, payload, created_at, attempts) "
        "VALUES ('o', 'op', 'k', '{}', 1, 1e300)");
    EXPECT_THROW(db.syncOutbox().select(), InvalidDataError);
}

TEST(TableClass, EqualityAliasesAndCopyWith) {
    test::DatabaseFixture fixture;
    auto& db = fixture.db();
    // Equality goes by table and alias, not by object: a second alias with the same name is equal,
    // and the table under its own name is not.
    const auto alias = db.devices().createAlias("devices_old");
    EXPECT_EQ(alias.aliasedName(), "devices_old");
    EXPECT_EQ(alias.actualTableName(), "devices");
    EXPECT_FALSE(alias == db.devices());
    EXPECT_TRUE(db.devices().createAlias("devices_old") == alias);

    auto card = DevicesCompanion::insert("d1", "Насос", "насос");
    card.notes = "старое";
    card.version = std::int64_t{4};
    // Fields not set in the replacements keep the card's values, so the version stays 4 and only
    // the notes change.
    DevicesCompanion::Replacements replacements;
    replacements.notes = Value<std::string>("новое");
    const auto copy = card.copyWith(replacements);
    EXPECT_EQ(copy.notes.get(), "новое");
    auto expected = card;
    expected.notes = "новое";
    EXPECT_EQ(copy, expected);
}

}  // namespace
}  // namespace norvane
