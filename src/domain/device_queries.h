#pragma once

// The read model behind every list of devices: the search with its filter, the row of every device list,
// a card's details and the type choices of the filter menu. Reads only; holds no state between calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/instant.h"
#include "domain/device_filter.h"
#include "records/rows.h"

namespace norvane {

class AppDatabase;

struct DeviceSummary {
    Device device;
    // Null when the device has no type or its type row is missing.
    std::optional<std::string> typeName;
    // Active before retired, primary before the rest, then by code_original.
    std::vector<DeviceIdentifier> identifiers;

    // The active primary; else the first active; else the first of all; else none.
    std::optional<DeviceIdentifier> primaryCode() const;
    std::vector<DeviceIdentifier> retiredCodes() const;

    bool operator==(const DeviceSummary&) const = default;
};

struct DeviceDetails {
    DeviceSummary summary;
    std::optional<DeviceType> type;
    std::optional<Location> location;

    bool operator==(const DeviceDetails&) const = default;
};

struct TypeChoice {
    std::string name;
    // Non-archived devices of every type with that name.
    std::int64_t count = 0;

    bool operator==(const TypeChoice&) const = default;
};

class DeviceQueries {
  public:
    static constexpr std::int64_t countLimit = 100000;

    // The clock gives the cutoff of the latest-event period.
    explicit DeviceQueries(AppDatabase& db, Clock now = systemClock());

    // Archived true lists archived devices only. Ordered by display_name, then id.
    std::vector<DeviceSummary> search(std::string_view query, std::int64_t limit, bool archived = false,
                                      const DeviceFilter& filter = {}) const;
    // The number of rows search finds with a limit of 100000.
    std::int64_t countMatching(std::string_view query, bool archived, const DeviceFilter& filter) const;
    std::optional<DeviceDetails> details(const std::string& deviceId) const;
    DeviceSummary summaryOf(const Device& device) const;
    // The summaries of the devices in the given order, in a fixed number of reads.
    std::vector<DeviceSummary> summariesOf(std::vector<Device> devices) const;
    // The non-archived devices search finds without a filter that are not actively linked to the project.
    std::vector<DeviceSummary> searchUnlinked(std::string_view query, std::int64_t limit,
                                              const std::string& projectId) const;
    // What may replace the device where it stands: of the rows search finds (no filter, not archived, at
    // most limit), those standing in no assembly now, without the device itself and the devices it stands
    // in, all the way up (placed there, one would stand inside itself).
    std::vector<DeviceSummary> replacementCandidates(const std::string& deviceId, std::string_view query,
                                                     std::int64_t limit) const;
    // Most used first, then by name; types sharing a name form one choice.
    std::vector<TypeChoice> typeChoices() const;

  private:
    AppDatabase* db_;
    Clock now_;
};

}  // namespace norvane
