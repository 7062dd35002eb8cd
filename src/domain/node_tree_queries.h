#pragma once

// The tree picker's levels, read one at a time: the group of devices outside every project, the projects,
// their orders and the devices under them, each entry with the number of devices under it that match the
// archive mode and the filter (its place part left out). Reads only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/instant.h"
#include "domain/device_filter.h"
#include "domain/project_queries.h"

namespace norvane {

class AppDatabase;

enum class EntryKind { project, order, device, outside };

// "project", "order", "device", "outside": the text form screens use in element keys.
std::string_view entryKindCode(EntryKind kind);

struct TreeEntry {
    EntryKind kind = EntryKind::outside;
    // Project id for projects and orders, device id for devices, empty for the outside entry.
    std::string id;
    std::string title;
    std::optional<std::string> subtitle;
    std::int64_t count = 0;
    bool hasChildren = false;

    // The node a filter keeps when the entry is picked; none for the outside entry.
    std::optional<NodeRef> ref() const;

    bool operator==(const TreeEntry&) const = default;
};

class NodeTreeQueries {
  public:
    // The clock gives the cutoff of the filter's latest-event period.
    explicit NodeTreeQueries(AppDatabase& db, Clock now = systemClock());

    // The outside entry, then the non-archived top-level projects.
    std::vector<TreeEntry> roots(bool archived, const DeviceFilter& filter);
    // The entries one level below: a project's orders and root devices, an order's root devices, a device's
    // current children; nothing below the outside entry.
    std::vector<TreeEntry> children(const TreeEntry& entry, bool archived, const DeviceFilter& filter);

  private:
    AppDatabase* db_;
    Clock now_;
    ProjectQueries projects_;
};

}  // namespace norvane
