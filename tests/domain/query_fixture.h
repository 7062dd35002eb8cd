/*
 * Writes rows straight into the tables, mostly with fresh random ids, so that tests of the read
 * models can set up states without going through the program's operations. Each helper fills the
 * required columns, then the optional ones, and inserts at once; a caller may change a project row
 * just before that. Parents must exist first where a helper takes them as an object. The list
 * helpers at the end keep the order of the query results.
 */
#pragma once

// The operations fixture with the rows the read models look at: projects and their links, journal events,
// outbox rows. Devices are named so that expected results read as lists of names.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "data/identifiers.h"
#include "domain/calendar.h"
#include "domain/device_queries.h"
#include "domain/operations_fixture.h"

namespace norvane::test {

class QueryTest : public OperationsTest {
  protected:
    Project addProject(const std::string& name, const std::function<void(ProjectsCompanion&)>& adjust = {}) {
        // The name is stored in both forms. adjust runs after this and before the insert, so it
        // can override any column, the id included.
        auto row = ProjectsCompanion::insert(newUuid(), name, normalizeName(name));
        if (adjust) adjust(row);
        return db.projects().insertReturning(row);
    }
    Project addOrder(const Project& parent, const std::string& name,
                     const std::function<void(ProjectsCompanion&)>& adjust = {}) {
        return addProject(name, [&](ProjectsCompanion& row) {
            // Set before adjust, so a caller's change to the parent would win.
            row.parentId = parent.id;
            if (adjust) adjust(row);
        });
    }
    void archive(const Project& project) {
        // Changes the stored row alone; the Project object passed in keeps its old archive state.
        db.execute("UPDATE projects SET archived_at = 1700000000 WHERE id = ?", params(project.id));
    }
    // An active link unless an end is given; createdAt orders the links of one device.
    void addLink(const std::string& projectId, const std::string& deviceId,
                 std::optional<Instant> linkedTo = {}, Instant createdAt = makeUtcInstant(2024, 2, 1)) {
        auto row = ProjectDeviceLinksCompanion::insert(newUuid(), projectId, deviceId);
        row.linkedTo = linkedTo;
        row.createdAt = createdAt;
        db.projectDeviceLinks().insert(row);
    }
    void addEvent(const std::string& deviceId, const std::string& type, std::optional<Instant> occurredAt,
                  Instant recordedAt = makeUtcInstant(2024, 5, 1), std::string id = newUuid()) {
        auto row = DeviceEventsCompanion::insert(std::move(id), deviceId, type, recordedAt);
        row.occurredAt = occurredAt;
        // A precision is stored only together with a date, so undated events have neither.
        if (occurredAt) row.occurredDatePrecision = std::string("exact");
        db.deviceEvents().insert(row);
    }
    void addOutbox(const std::string& status, const std::string& entityIds) {
        auto row = SyncOutboxCompanion::insert(newUuid(), newUuid(), "update_device", "{}",
                                               makeUtcInstant(2024, 5, 1));
        row.status = status;
        // Stored as given, with no check that it is a JSON list; tests pass malformed text on
        // purpose.
        row.entityIds = entityIds;
        db.syncOutbox().insert(row);
    }
    // A membership ended on 1 March 2024.
    static void ended(AssemblyMembershipsCompanion& row) {
        row.removedAt = makeUtcInstant(2024, 3, 1);
        row.removedDatePrecision = std::string("day");
    }

    static std::vector<std::string> namesOf(const std::vector<DeviceSummary>& summaries) {
        std::vector<std::string> out;
        for (const auto& summary : summaries) out.push_back(summary.device.displayName);
        return out;
    }
    static std::vector<std::string> codesOf(const std::vector<DeviceIdentifier>& identifiers) {
        std::vector<std::string> out;
        for (const auto& identifier : identifiers) out.push_back(identifier.codeOriginal);
        return out;
    }
};

}  // namespace norvane::test
