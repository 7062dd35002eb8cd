#pragma once

// The write interface of the equipment records. Every public write follows one frame: checks that need no
// database first; then one reading of the clock (the operation's time, in every time column it fills and
// in the payload's "at"); then one transaction that runs the database checks, makes the operation id, reads
// the actor's signature once, writes each row followed by its audit record, and last queues the outbox
// operation. A refusal (OperationRefused) or any other failure rolls the whole transaction back.
//
// The shared steps below are protected: the operations of every group (devices, entries, card edits,
// placements, identifiers, projects) are members of this one class and use them inside their transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/instant.h"
#include "common/json.h"
#include "data/app_database.h"
#include "data/audit_writer.h"
#include "data/schema.h"
#include "domain/assembly_queries.h"
#include "domain/device_edit.h"
#include "domain/partial_dates.h"
#include "domain/vocabulary.h"

namespace norvane {

// The optional arguments of Operations::writeEvent.
struct EventOptions {
    std::optional<std::string> id;  // a new UUID when none is given
    std::optional<std::string> description;
    std::optional<EventDate> occurred;  // the exact operation time when none is given
    std::optional<std::string> correctionOfEventId;
};

class Operations {
public:
    explicit Operations(AppDatabase& db, Clock now = systemClock());

    // Lookups.
    std::optional<DeviceEvent> findEvent(const std::string& eventId);
    // The device lookup of the assembly queries.
    std::optional<Device> findDevice(const std::string& deviceId);

    // Device creation and code lookup.
    Device createDevice(std::string_view name, std::string_view code, const std::optional<std::string>& deviceTypeId,
                        const std::optional<std::string>& locationId, const ManufacturedDate& manufactured);
    // Every device that ever carried the code (any namespace, current or not); no defined order.
    std::vector<Device> matchesForCode(std::string_view code);
    // The device holding the code as an active "internal" identifier (archived devices count), or none.
    std::optional<Device> activeHolderOfCode(std::string_view code);

    // A journal entry with an optional new technical status. The caller makes the event id; a repeat with
    // the same id on the same device completes with the event already written.
    DeviceEvent addEntry(const std::string& deviceId, const std::string& eventId, bool hasPhotos,
                         QuickEntryKind kind, const std::optional<std::string>& newTechnicalStatus,
                         std::string_view text);

    // Card edits.
    // Completes with the stored row unchanged when the edit differs in nothing.
    Device updateDevice(const std::string& deviceId, const DeviceEdit& edit);
    Device archiveDevice(const std::string& deviceId);
    Device restoreDevice(const std::string& deviceId);

protected:
    // What every write of one operation carries: its time, its id and the actor's signature.
    struct Context {
        Instant at;
        std::string operationId;
        std::optional<std::string> actorText;
    };

    // Reads the clock once and runs body(at) in one transaction; its result is the operation's.
    template <class Body>
    auto runOperation(Body&& body) {
        const Instant at = now_();
        return db_->transaction([&] { return body(at); });
    }
    // After the database checks: makes the operation id and reads the actor's signature.
    Context startWrites(Instant at);

    Device requireDevice(const std::string& deviceId);
    void requireNotArchived(const Device& device);
    Device requireEditable(const std::string& deviceId);
    // The type is checked first; a missing id needs no row.
    void requireTypeAndLocation(const std::optional<std::string>& deviceTypeId,
                                const std::optional<std::string>& locationId);

    // Inserts a journal event and its audit record. Null entries of the details are dropped; no entry left
    // stores NULL.
    DeviceEvent writeEvent(const Context& context, const Json& details, const std::string& deviceId,
                           const std::string& eventType, const std::string& title, const EventOptions& options = {});
    // Sets exactly the columns of the change map (keys are device columns, values as deviceFieldValue gives
    // them), raises version by one, writes the devices audit record with the old version as base version,
    // and completes with the row read again. Callers pass only keys whose value differs.
    Device applyDeviceChange(const Device& device, const Json& change, const Context& context,
                             const std::string& operation = "update");
    // The current value of a card field as JSON (archived_at as ISO text); any other key is a fault of the
    // calling code (std::invalid_argument).
    static Json deviceFieldValue(const Device& device, std::string_view key);
    // Queues the outbox row with a fresh reading of the clock; completes with the operation id.
    std::string enqueue(std::string_view kind, const Json& payload, const std::string& operationId);

    static std::optional<std::string> blankToNull(const std::optional<std::string>& text);
    static Instant wholeSecondsOf(Instant time);
    // The device's server_version for a payload's "base_version"; the key is left out when there is none.
    static void putBaseVersion(Json& payload, const Device& device);

    AppDatabase& db() { return *db_; }
    const AssemblyQueries& assembly() const { return assembly_; }
    AuditWriter& audit() { return audit_; }

private:
    AppDatabase* db_;
    AssemblyQueries assembly_;
    AuditWriter audit_;
    Clock now_;
};

}  // namespace norvane
