#pragma once

// The write interface of the equipment records. Every public write follows one frame: checks that need no
// database first; then one reading of the clock (the operation's time, in every time column it fills and
// in the payload's "at"); then one journaled write (data/write_context.h: one transaction with the operation
// id and the actor's signature read once) that runs the database checks, writes each row followed by its
// audit record, and last queues the outbox operation. A refusal (OperationRefused) or any other failure rolls
// the whole transaction back.
//
// The operations of every group (devices, entries, card edits, placements, identifiers, projects) are members
// of this one class; the frame and the steps they share are in domain/operations_internal.h.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/instant.h"
#include "domain/device_edit.h"
#include "domain/partial_dates.h"
#include "domain/project_edit.h"
#include "domain/vocabulary.h"
#include "records/rows.h"

namespace norvane {

class AppDatabase;
class OperationSteps;

class Operations {
  public:
    explicit Operations(AppDatabase& db, Clock now = systemClock());
    ~Operations();
    Operations(Operations&&) noexcept;
    Operations& operator=(Operations&&) noexcept;

    // Lookups.
    std::optional<DeviceEvent> findEvent(const std::string& eventId);
    // The device lookup of the assembly queries.
    std::optional<Device> findDevice(const std::string& deviceId);

    // Device creation and code lookup.
    Device createDevice(std::string_view name, std::string_view code,
                        const std::optional<std::string>& deviceTypeId,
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
                             const std::optional<EventDate>& newDate,
                             const std::optional<std::string>& newText, std::string_view reason);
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

  private:
    std::unique_ptr<OperationSteps> steps_;
};

}  // namespace norvane
