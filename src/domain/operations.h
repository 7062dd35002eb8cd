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
#include "domain/project_edit.h"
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

    // Corrections of journal entries: a further event that names the entry, which itself stays as it is.
    // The caller makes the correction id; a repeat with it completes with the correction already written.
    // A new text is given only when the user changed it, a new date only when the date was edited.
    DeviceEvent correctEvent(const std::string& correctionId, const std::string& eventId,
                             const std::optional<EventDate>& newDate, const std::optional<std::string>& newText,
                             std::string_view reason);
    // The corrections of the entry by recorded_at, then rowid: the order in which they apply.
    std::vector<DeviceEvent> correctionsOf(const std::string& eventId);

    // Placements. The slot label is trimmed; a blank one means none.
    AssemblyMembership install(const std::string& childId, const std::string& parentId,
                               const std::optional<std::string>& slotLabel);
    // Completes with the closed membership.
    AssemblyMembership remove(const std::string& childId);
    // A removal and an installation with an operation id each; completes with the new membership.
    AssemblyMembership move(const std::string& childId, const std::string& parentId,
                            const std::optional<std::string>& slotLabel);
    // The new child takes the old one's place and slot; completes with (closed, new) membership.
    std::pair<AssemblyMembership, AssemblyMembership> replace(const std::string& newChildId,
                                                              const std::string& oldChildId);

    // Identifiers (namespace "internal" only). The kind is "code" or "serial_number".
    DeviceIdentifier addIdentifier(const std::string& deviceId, std::string_view code,
                                   std::string_view kind = "code");
    // Promotes the device's own active identifier with that code, or adds one; completes with the primary.
    DeviceIdentifier changePrimaryCode(const std::string& deviceId, std::string_view code);
    void retireIdentifier(const std::string& identifierId);

    // Projects and orders, and the links of devices to them.
    Project createProject(const NewProject& project);
    // Completes with the stored row unchanged when the edit differs in nothing.
    Project updateProject(const std::string& projectId, const ProjectEdit& edit);
    ProjectDeviceLink assignToProject(const std::string& deviceId, const std::string& projectId);
    ProjectDeviceLink unassignFromProject(const std::string& linkId);

    // Detaches a file from a device or a journal entry; a detached link stays detached quietly. Completes
    // with the number of other active links to the same file.
    std::int64_t detachAttachment(const std::string& linkId);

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
    // Steps of the placements, identifiers and projects.
    struct Installation {
        DeviceEvent event;
        AssemblyMembership membership;
    };
    struct Removal {
        DeviceEvent event;
        AssemblyMembership membership;
        Instant at;  // when the membership ended
    };
    // The end of something that began at start: the operation's time, none within the start's own second
    // (the stored seconds would be equal), and a second after a start that lies ahead of this clock.
    static std::optional<Instant> endAfterStart(Instant at, const std::optional<Instant>& start);
    // startsAt is the operation's time, or the end of the removal that a move or replacement made first.
    Installation installAt(const Context& context, Instant startsAt, const std::string& childId,
                           const std::string& parentId, const std::optional<std::string>& slotLabel,
                           const Json& extraDetails);
    Removal removeAt(const Context& context, const std::string& childId, const Json& extraDetails);
    void requireFreeSlot(const Device& parent, const std::optional<std::string>& slotLabel);
    void requireNoCycle(const Device& parent, const Device& child);
    static Json installPayload(const Installation& installation, Instant at, const Context& context);
    static Json removePayload(const Removal& removal, const Context& context);

    void requireCodeFree(const std::string& code, const std::string& deviceId);
    std::vector<DeviceIdentifier> internalIdentifiersOf(const std::string& deviceId);
    std::optional<DeviceIdentifier> activePrimary(const std::string& deviceId);
    // Completes with the end written to valid_to.
    Instant retireIdentifierRow(const DeviceIdentifier& identifier, const Context& context);

    Project requireProject(const std::string& projectId);
    // A code is free when no other project or order holds it up to letter case and inner whitespace.
    void requireFreeCode(const std::optional<std::string>& code, const std::optional<std::string>& projectId);
    // edited is the stored row of the project being edited, or null on creation.
    void requireParent(const std::string& parentId, const Project* edited);

    AppDatabase* db_;
    AssemblyQueries assembly_;
    AuditWriter audit_;
    Clock now_;
};

}  // namespace norvane
