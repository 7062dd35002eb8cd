/*
 * Gives operation tests a base class with a fresh database, a stopped clock and an Operations
 * object working on both. A test fills the tables with the add helpers, which bypass Operations,
 * runs an operation, and reads the tables back in insertion order or compares counts() from before
 * and after. A refusal is turned into its text by refusalOf, and filled puts generated ids into
 * the expected JSON. The adjust callbacks run last before the insert, so they can override any
 * default the helper has set.
 */
#pragma once

// A real database in a temporary folder, a clock standing at 2024-05-17T09:30:15.123456Z, and helpers that
// put rows straight into the tables so each test states the register it starts from.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/errors.h"
#include "data/actor_setting.h"
#include "data/app_database.h"
#include "data/identifiers.h"
#include "domain/operations.h"
#include "support/fixed_clock.h"
#include "support/temp_dir.h"

namespace norvane::test {

// Two forms of the same moment are needed: payload and audit texts keep the fraction, while the
// recorded time of a row is cut to the whole second.
inline constexpr const char* kAt = "2024-05-17T09:30:15.123456Z";
// kAt to the whole second.
inline const Instant kSecond = makeUtcInstant(2024, 5, 17, 9, 30, 15);

// The message of the OperationRefused the action throws, or "" when it completes.
inline std::string refusalOf(const std::function<void()>& action) {
    // Only OperationRefused is caught; any other exception passes through and fails the test.
    try {
        action();
    } catch (const OperationRefused& refused) {
        return refused.message();
    }
    return {};
}

// Replaces each "$NAME" of the expected text with its value.
inline std::string filled(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
        // No name may be the beginning of another: $A would also match the start of $AT.
        const std::string token = "$" + name;
        // The search resumes after the inserted value, so a value that contains its own token is
        // not expanded again and the loop ends.
        for (size_t at = text.find(token); at != std::string::npos;
             at = text.find(token, at + value.size())) {
            text.replace(at, token.size(), value);
        }
    }
    return text;
}

// Shows added and removed rows only. An update in place leaves the counts equal, so tests compare
// the device row as well.
struct RowCounts {
    std::int64_t devices, identifiers, events, audit, outbox;
    bool operator==(const RowCounts&) const = default;
};

inline void PrintTo(const RowCounts& c, std::ostream* os) {
    *os << "{devices " << c.devices << ", identifiers " << c.identifiers << ", events " << c.events
        << ", audit " << c.audit << ", outbox " << c.outbox << "}";
}

class OperationsTest : public ::testing::Test {
  protected:
    // Members are destroyed in reverse order, so the folder must come first to outlive the
    // database file inside it; ops comes last because it uses db and clock.
    TempDir dir;
    AppDatabase db{dir / "norvane.sqlite"};
    FixedClock clock;
    Operations ops{db, clock.clock()};

    void setActor(std::string_view text) {
        db.transaction([&] { ActorSetting(db).write(text); });
    }

    std::string addType(const std::string& name) {
        const std::string id = newUuid();
        db.deviceTypes().insert(DeviceTypesCompanion::insert(id, name));
        return id;
    }
    std::string addLocation(const std::string& name) {
        const std::string id = newUuid();
        db.locations().insert(LocationsCompanion::insert(id, name));
        return id;
    }
    // A card as synchronisation or an earlier session left it; adjust the change record before inserting.
    Device addDevice(const std::string& name, const std::function<void(DevicesCompanion&)>& adjust = {}) {
        auto row = DevicesCompanion::insert(newUuid(), name, normalizeName(name));
        if (adjust) adjust(row);
        // Returns the row as stored, with the column defaults filled in, so a later read can be
        // compared with it whole.
        return db.devices().insertReturning(row);
    }
    void addIdentifier(const std::string& deviceId, const std::string& code,
                       const std::function<void(DeviceIdentifiersCompanion&)>& adjust = {}) {
        auto row = DeviceIdentifiersCompanion::insert(newUuid(), deviceId, code, normalizeCode(code));
        if (adjust) adjust(row);
        db.deviceIdentifiers().insert(row);
    }
    void addMembership(const std::string& parentId, const std::string& childId,
                       const std::function<void(AssemblyMembershipsCompanion&)>& adjust = {}) {
        auto row = AssemblyMembershipsCompanion::insert(newUuid(), parentId, childId);
        row.installedAt = makeUtcInstant(2024, 1, 10);
        row.installedDatePrecision = std::string("day");
        if (adjust) adjust(row);
        db.assemblyMemberships().insert(row);
    }

    // A journal event as an earlier session or synchronisation left it.
    DeviceEvent addEvent(const std::string& deviceId, const std::string& eventType, const EventDate& date,
                         const std::function<void(DeviceEventsCompanion&)>& adjust = {}) {
        auto row =
            DeviceEventsCompanion::insert(newUuid(), deviceId, eventType, makeUtcInstant(2024, 5, 1, 12));
        // All three date columns come from one EventDate, which keeps the time, its precision and
        // the estimate mark consistent.
        row.occurredAt = date.occurredAt();
        row.occurredDatePrecision = std::string(datePrecisionCode(date.precision()));
        row.occurredDateIsEstimated = date.estimated();
        if (adjust) adjust(row);
        return db.deviceEvents().insertReturning(row);
    }

    // The id must exist, as the result is dereferenced unchecked.
    Device device(const std::string& id) { return *db.devices().selectOne("id = ?", params(id)); }
    std::vector<SyncOutboxData> outbox() { return db.syncOutbox().select({}, {}, "rowid"); }
    std::vector<AuditLogData> audits() { return db.auditLog().select({}, {}, "rowid"); }
    std::vector<DeviceEvent> events() { return db.deviceEvents().select({}, {}, "rowid"); }
    RowCounts counts() {
        // The values are positional and must keep the order of the RowCounts fields.
        return {db.devices().countWhere(), db.deviceIdentifiers().countWhere(),
                db.deviceEvents().countWhere(), db.auditLog().countWhere(), db.syncOutbox().countWhere()};
    }
};

}  // namespace norvane::test
