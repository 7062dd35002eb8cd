/*
 * Gathers the events of a device, and of the devices below and above it, into one history that is
 * filtered, sorted and cut in memory. eventsOf joins the corrections of one device to the entries
 * they correct, and appendWindowed uses it for related devices, keeping what falls into each
 * window. deviceHistory merges these sources in the order own, child, parent. The other two
 * methods run deviceHistory and derive the event types or the number of undated entries from its
 * result.
 */
#include "domain/reference/history_queries.h"

#include <algorithm>
#include <map>

#include "data/app_database.h"
#include "domain/history_internal.h"

namespace norvane::reference {
namespace {

// Newest first, with dated entries ahead of undated ones and undated ones ordered by recording
// time. Two entries with the same date compare as equal, so the stable sort leaves them in the
// order they were collected.
bool comesBefore(const HistoryEntry& a, const HistoryEntry& b) {
    const auto& at = a.effective.date().occurredAt();
    const auto& bt = b.effective.date().occurredAt();
    if (at && bt) return *at > *bt;
    // Just one of the two has a date here, and that one goes first.
    if (at || bt) return bool(at);
    return a.event.recordedAt > b.event.recordedAt;
}

std::vector<EffectiveEvent> eventsOf(AppDatabase& db, const std::string& deviceId) {
    const std::vector<DeviceEvent> rows =
        db.deviceEvents().select("device_id = ?", params(deviceId), "recorded_at, rowid");
    std::map<std::string, std::vector<DeviceEvent>> correctionsByEntry;
    // Rows come ordered by recorded_at and rowid, so each list of corrections is in recording
    // order too.
    for (const DeviceEvent& row : rows) {
        if (row.correctionOfEventId) correctionsByEntry[*row.correctionOfEventId].push_back(row);
    }
    // A named vector lets the conditional below yield a reference; a temporary there would force a
    // copy of the corrections.
    static const std::vector<DeviceEvent> none;
    std::vector<EffectiveEvent> result;
    for (const DeviceEvent& row : rows) {
        // A correction is no entry of its own; it shows only through the entry whose id it names.
        if (row.correctionOfEventId) continue;
        const auto corrections = correctionsByEntry.find(row.id);
        result.push_back(
            effectiveEvent(row, corrections == correctionsByEntry.end() ? none : corrections->second));
    }
    return result;
}

void appendWindowed(AppDatabase& db, const AssemblyQueries& assembly, std::vector<HistoryEntry>& entries,
                    const std::vector<HistoryWindow>& windows, Relation relation) {
    // Events are read once per window, so a device with two windows is read twice and each pass
    // keeps the events its own span covers.
    for (const HistoryWindow& window : windows) {
        const std::optional<Device> device = assembly.device(window.deviceId);
        if (!device) continue;
        for (EffectiveEvent& effective : eventsOf(db, window.deviceId)) {
            // The effective date decides, so a correction can move an event into or out of the
            // window.
            if (!windowCovers(window.span, effective.date())) continue;
            // Taken out first, because the next line moves effective into the entry.
            DeviceEvent event = effective.event();
            entries.push_back(HistoryEntry{std::move(event), std::move(effective), relation, *device});
        }
    }
}

}  // namespace

std::vector<HistoryEntry> HistoryQueries::deviceHistory(const Device& device,
                                                        const std::set<Relation>& relations,
                                                        const HistoryFilter& filter,
                                                        std::optional<std::size_t> limit) const {
    std::vector<HistoryEntry> entries;
    if (relations.contains(Relation::own)) {
        for (EffectiveEvent& effective : eventsOf(*db_, device.id)) {
            DeviceEvent event = effective.event();
            entries.push_back(HistoryEntry{std::move(event), std::move(effective), Relation::own, device});
        }
    }
    if (relations.contains(Relation::child)) {
        appendWindowed(*db_, assembly_, entries,
                       historyWindows(assembly_, device.id, WalkDirection::descendants), Relation::child);
    }
    if (relations.contains(Relation::parent)) {
        appendWindowed(*db_, assembly_, entries,
                       historyWindows(assembly_, device.id, WalkDirection::ancestors), Relation::parent);
    }
    if (!filter.isEmpty()) {
        std::erase_if(entries, [&](const HistoryEntry& entry) {
            return !filter.accepts(entry.effective.date(), entry.event.eventType);
        });
    }
    // Sorting has to come before the cut: a limit of 10 on 25 entries must keep the first 10 in
    // this order, not the first 10 collected. A limit of 0 empties the list.
    std::stable_sort(entries.begin(), entries.end(), comesBefore);
    if (limit && *limit < entries.size())
        entries.erase(entries.begin() + std::ptrdiff_t(*limit), entries.end());
    return entries;
}

std::vector<std::string> HistoryQueries::typesOf(const Device& device,
                                                 const std::set<Relation>& relations) const {
    std::vector<std::string> types;
    std::set<std::string> seen;
    for (const HistoryEntry& entry : deviceHistory(device, relations)) {
        // Types are listed by first appearance in the sorted history, so the type of the newest
        // entry leads.
        if (seen.insert(entry.event.eventType).second) types.push_back(entry.event.eventType);
    }
    return types;
}

std::int64_t HistoryQueries::undatedHidden(const Device& device, const HistoryFilter& filter,
                                           const std::set<Relation>& relations) const {
    // Without a bound on either side no range can hide an undated entry.
    if (!filter.from() && !filter.to()) return 0;
    // Asks for the history through withoutRange and without a limit, then counts the entries that
    // have no date.
    const std::vector<HistoryEntry> entries = deviceHistory(device, relations, filter.withoutRange());
    return std::count_if(entries.begin(), entries.end(),
                         [](const HistoryEntry& entry) { return !entry.effective.date().occurredAt(); });
}

}  // namespace norvane::reference
