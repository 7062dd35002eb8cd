#pragma once

// Every question about assemblies: where a device stands now, the chain of devices around it, and what
// stood inside a device now or at the end of a calendar day. Reads only; inside a caller's transaction
// the reads see its writes.

#include <optional>
#include <string>
#include <vector>

#include "domain/interval.h"
#include "records/rows.h"

namespace norvane {

class AppDatabase;

struct CompositionEntry {
    Device device;
    AssemblyMembership membership;
    // 1 for a direct child, 2 for a child of a direct child.
    int depth = 1;
    // Why the entry is uncertain; none when it is not.
    std::optional<std::string> note;

    bool operator==(const CompositionEntry&) const = default;
};

struct PlacementPeriod {
    Device parent;
    AssemblyMembership membership;
    Interval interval;

    bool operator==(const PlacementPeriod&) const = default;
};

class AssemblyQueries {
  public:
    explicit AssemblyQueries(AppDatabase& db) : db_(&db) {}

    std::optional<Device> device(const std::string& deviceId) const;
    // Confirmed, not removed. More than one such row is an inconsistency and fails with DatabaseError.
    std::optional<AssemblyMembership> currentMembership(const std::string& childDeviceId) const;
    // Every membership in any state, by installed_at ascending (undated first).
    std::vector<AssemblyMembership> membershipsOfChild(const std::string& childDeviceId) const;
    std::vector<AssemblyMembership> membershipsOfParent(const std::string& parentDeviceId) const;

    // The devices it stands in, nearest first, at most five; a loop ends the chain.
    std::vector<Device> parentChainNow(const std::string& deviceId) const;
    // The same at the end of the day, through reliable memberships only.
    std::vector<Device> parentChainOnDay(const std::string& deviceId, CalendarDay day) const;

    // Direct children standing inside now; an undated installation carries a note.
    std::vector<CompositionEntry> compositionNow(const std::string& deviceId) const;
    // What stood inside at the end of the day through reliable memberships, two levels deep; each child is
    // followed by its own children.
    std::vector<CompositionEntry> compositionOnDay(const std::string& deviceId, CalendarDay day) const;
    // Direct children whose unreliable memberships may have stood at the end of the day, each with the
    // reason it is uncertain.
    std::vector<CompositionEntry> possiblyInsideOnDay(const std::string& deviceId, CalendarDay day) const;

    // Every membership of the child with its parent and span.
    std::vector<PlacementPeriod> placements(const std::string& childDeviceId) const;

  private:
    AppDatabase* db_;
};

}  // namespace norvane
