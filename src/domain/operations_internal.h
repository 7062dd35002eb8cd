#pragma once

// The frame and the shared steps of the operations in src/domain/operations*.cpp; not part of the public
// face.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/instant.h"
#include "common/json.h"
#include "data/app_database.h"
#include "data/audit_writer.h"
#include "data/outbox.h"
#include "data/schema.h"
#include "data/write_context.h"
#include "domain/assembly_queries.h"
#include "domain/partial_dates.h"

namespace norvane {

// The optional arguments of OperationSteps::writeEvent.
struct EventOptions {
    std::optional<std::string> id;  // a new UUID when none is given
    std::optional<std::string> description;
    std::optional<EventDate> occurred;  // the exact operation time when none is given
    std::optional<std::string> correctionOfEventId;
};

class OperationSteps {
  public:
    OperationSteps(AppDatabase& db, Clock now);

    // Reads the clock once and runs body(WriteContext&) as one journaled write; its result is the
    // operation's. The body runs its database checks first, then writes each row followed by its audit
    // record, and last queues the outbox operation.
    template <class Body>
    auto run(Body&& body) {
        const Instant at = now_();
        return journaledWrite(*db_, at, std::forward<Body>(body));
    }

    std::optional<DeviceEvent> findEvent(const std::string& eventId);
    std::optional<Device> findDevice(const std::string& deviceId);
    // The device holding the code as an active "internal" identifier (archived devices count), or none.
    std::optional<Device> activeHolderOfCode(std::string_view code);

    Device requireDevice(const std::string& deviceId);
    void requireNotArchived(const Device& device);
    Device requireEditable(const std::string& deviceId);
    // The type is checked first; a missing id needs no row.
    void requireTypeAndLocation(const std::optional<std::string>& deviceTypeId,
                                const std::optional<std::string>& locationId);

    // Inserts a journal event and its audit record. Null entries of the details are dropped; no entry left
    // stores NULL.
    DeviceEvent writeEvent(const WriteContext& context, const Json& details, const std::string& deviceId,
                           const std::string& eventType, const std::string& title,
                           const EventOptions& options = {});
    // Sets exactly the columns of the change map (keys are device columns, values as deviceFieldValue gives
    // them), raises version by one, writes the devices audit record with the old version as base version,
    // and completes with the row read again. Callers pass only keys whose value differs.
    Device applyDeviceChange(const Device& device, const Json& change, const WriteContext& context,
                             std::string_view operation = "update");
    // The current value of a card field as JSON (archived_at as ISO text); any other key is a fault of the
    // calling code (std::invalid_argument).
    static Json deviceFieldValue(const Device& device, std::string_view key);
    // Queues the outbox row with a fresh reading of the clock.
    void enqueue(const WriteContext& context, OutboxKind kind, const Json& payload);

    static std::optional<std::string> blankToNull(const std::optional<std::string>& text);
    static Instant wholeSecondsOf(Instant time);
    // The end of something that began at start: the operation's time, none within the start's own second
    // (the stored seconds would be equal), and a second after a start that lies ahead of this clock.
    static std::optional<Instant> endAfterStart(Instant at, const std::optional<Instant>& start);
    // The device's server_version for a payload's "base_version"; the key is left out when there is none.
    static void putBaseVersion(Json& payload, const Device& device);

    AppDatabase& db() { return *db_; }
    const AssemblyQueries& assembly() const { return assembly_; }

  private:
    AppDatabase* db_;
    AssemblyQueries assembly_;
    Clock now_;
};

}  // namespace norvane
