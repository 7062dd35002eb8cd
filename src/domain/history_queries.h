#pragma once

// The history a device card shows: the device's own journal entries, the entries of the devices that stood
// inside it while they stood there, and those of the devices it stood in while it stood in them, two
// levels each way; every entry with its corrections applied, newest first and undated entries last.
// Which devices count, and when, is decided only through reliable memberships.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/assembly_queries.h"
#include "domain/effective_event.h"
#include "domain/partial_dates.h"
#include "records/rows.h"

namespace norvane {

class AppDatabase;

enum class Relation { own, child, parent };

// "Relation.own", "Relation.child", "Relation.parent"
std::string_view relationText(Relation relation);

struct HistoryEntry {
    // The stored journal event, never a correction.
    DeviceEvent event;
    EffectiveEvent effective;
    Relation relation;
    // The device the event belongs to.
    Device device;

    bool operator==(const HistoryEntry&) const = default;
};

class HistoryFilter {
  public:
    // The default filter: every type, no range.
    HistoryFilter() = default;
    // Empty types mean every type; from and to are calendar days, both inclusive.
    HistoryFilter(std::set<std::string> types, std::optional<CalendarDay> from, std::optional<CalendarDay> to)
        : types_(std::move(types)), from_(from), to_(to) {}

    const std::set<std::string>& types() const { return types_; }
    const std::optional<CalendarDay>& from() const { return from_; }
    const std::optional<CalendarDay>& to() const { return to_; }

    // The type is the stored event type; the date's day is its calendar day (local for exact dates).
    bool accepts(const EventDate& date, std::string_view type) const;
    // The same, with the local days of one read.
    bool accepts(const EventDate& date, std::string_view type, const LocalDays& days) const;
    bool isEmpty() const { return types_.empty() && !from_ && !to_; }
    HistoryFilter withoutRange() const { return HistoryFilter(types_, std::nullopt, std::nullopt); }

    bool operator==(const HistoryFilter&) const = default;

  private:
    std::set<std::string> types_;
    std::optional<CalendarDay> from_;
    std::optional<CalendarDay> to_;
};

// The old and the new status code an entry's details record under "status_change"; none when the details
// hold no such pair or cannot be read.
std::optional<std::pair<std::string, std::string>> statusChangeOf(const DeviceEvent& event);

// What one read of a device's whole history found, for all three relations: each entry's id, type, date
// and relation in history order, none of its texts. A card keeps it, so that a change of the filter or the
// relations reads only the page's entries.
class HistoryOutline;

// What the card shows of a history at once: a page of it under a filter, and of the whole history the
// types present and the undated entries the filter's range hides.
struct HistoryOverview {
    // In history order, at most the limit.
    std::vector<HistoryEntry> entries;
    // As typesOf.
    std::vector<std::string> types;
    // As undatedHidden.
    std::int64_t undatedHidden = 0;
    // What the answers were taken from, when they came from an outline.
    std::shared_ptr<const HistoryOutline> outline;
    // How many entries pass the filter, the limit aside.
    std::int64_t matching = 0;
};

class HistoryQueries {
  public:
    explicit HistoryQueries(AppDatabase& db);

    // In history order, at most limit entries.
    std::vector<HistoryEntry> deviceHistory(const Device& device, const std::set<Relation>& relations,
                                            const HistoryFilter& filter = {},
                                            std::optional<std::size_t> limit = std::nullopt) const;
    // The stored event types of the unfiltered history, each once, in order of first appearance.
    std::vector<std::string> typesOf(const Device& device, const std::set<Relation>& relations) const;
    // How many undated entries the filter's range hides (0 without a range).
    std::int64_t undatedHidden(const Device& device, const HistoryFilter& filter,
                               const std::set<Relation>& relations) const;
    // The three answers above from one read of the history.
    HistoryOverview overview(const Device& device, const std::set<Relation>& relations,
                             const HistoryFilter& filter, std::optional<std::size_t> limit) const;
    // The same answers from an outline of the device's history: `kept` while it still holds (read for the
    // same device row, and since then no row changed on this connection and no other connection
    // committed), else a new one, which comes back with the answers.
    HistoryOverview overview(const Device& device, const std::set<Relation>& relations,
                             const HistoryFilter& filter, std::optional<std::size_t> limit,
                             std::shared_ptr<const HistoryOutline> kept) const;

  private:
    AppDatabase* db_;
    AssemblyQueries assembly_;
};

}  // namespace norvane
