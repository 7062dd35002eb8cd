#include "domain/history_queries.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "data/app_database.h"
#include "domain/history_internal.h"

namespace norvane {

namespace {

constexpr int kLevels = 2;

// The first instant after the period a month or year date stands for.
Instant periodEnd(Instant start, DatePrecision precision) {
    const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(start)};
    const std::chrono::year_month_day next =
        precision == DatePrecision::year
            ? std::chrono::year_month_day((day.year() + std::chrono::years(1)) / std::chrono::January / 1)
            : std::chrono::year_month_day((day.year() / day.month() + std::chrono::months(1)) / 1);
    return Instant(std::chrono::sys_days(next));
}

// Dated before undated; dated by the later instant, undated by the later recorded_at.
bool comesBefore(const HistoryEntry& a, const HistoryEntry& b) {
    const auto& at = a.effective.date().occurredAt();
    const auto& bt = b.effective.date().occurredAt();
    if (at && bt) return *at > *bt;
    if (at || bt) return bool(at);
    return a.event.recordedAt > b.event.recordedAt;
}

// Spans by start; spans that overlap or touch become one, so no entry is listed twice and a month that
// runs across the seam of two touching spans still counts.
std::vector<Interval> mergedSpans(std::vector<Interval> spans) {
    std::sort(spans.begin(), spans.end(),
              [](const Interval& a, const Interval& b) { return *a.start() < *b.start(); });
    std::vector<Interval> merged;
    for (const Interval& span : spans) {
        if (!merged.empty()) {
            const Interval& last = merged.back();
            if (!last.end() || !(*last.end() < *span.start())) {
                std::optional<Instant> end;
                if (last.end() && span.end()) end = std::max(*last.end(), *span.end());
                merged.back() = Interval(last.start(), end, DatePrecision::exact,
                                         end ? DatePrecision::exact : DatePrecision::unknown, true, false);
                continue;
            }
        }
        merged.push_back(span);
    }
    return merged;
}

}  // namespace

std::string_view relationText(Relation relation) {
    switch (relation) {
        case Relation::own:
            return "Relation.own";
        case Relation::child:
            return "Relation.child";
        case Relation::parent:
            return "Relation.parent";
    }
    return "Relation.own";
}

bool HistoryFilter::accepts(const EventDate& date, std::string_view type) const {
    if (!types_.empty() && !types_.contains(std::string(type))) return false;
    if (!from_ && !to_) return true;
    if (!date.occurredAt()) return false;
    const CalendarDay day = calendarDayOf(*date.occurredAt(), date.precision());
    if (from_ && day < *from_) return false;
    if (!to_) return true;
    return !(day > *to_);
}

std::optional<std::pair<std::string, std::string>> statusChangeOf(const DeviceEvent& event) {
    if (!event.detailsJson) return std::nullopt;
    const std::optional<Json> details = parseJson(*event.detailsJson);
    if (!details || !details->is_object()) return std::nullopt;
    const auto change = details->find("status_change");
    if (change == details->end() || !change->is_object()) return std::nullopt;
    const auto oldValue = change->find("old");
    const auto newValue = change->find("new");
    if (oldValue == change->end() || newValue == change->end() || !oldValue->is_string() ||
        !newValue->is_string()) {
        return std::nullopt;
    }
    return std::make_pair(oldValue->get<std::string>(), newValue->get<std::string>());
}

bool windowCovers(const Interval& span, const EventDate& date) {
    if (!date.occurredAt()) return false;
    const Instant instant = *date.occurredAt();
    switch (date.precision()) {
        case DatePrecision::day:
        case DatePrecision::exact:
            return span.contains(instant);
        case DatePrecision::unknown:
            return false;
        case DatePrecision::month:
        case DatePrecision::year:
            if (!span.start() || span.removedUndated() || instant < *span.start()) return false;
            return !span.end() || !(periodEnd(instant, date.precision()) > *span.end());
    }
    return false;
}

namespace {

struct Window {
    std::string deviceId;
    Interval span;
    int level = 0;
};

enum class Direction { descendants, ancestors };

// The device's entries with their corrections, by recorded_at then rowid; corrections are no entries.
std::vector<EffectiveEvent> eventsOf(AppDatabase& db, const std::string& deviceId) {
    const std::vector<DeviceEvent> rows =
        db.deviceEvents().select("device_id = ?", params(deviceId), "recorded_at, rowid");
    std::map<std::string, std::vector<DeviceEvent>> correctionsByEntry;
    for (const DeviceEvent& row : rows) {
        if (row.correctionOfEventId) correctionsByEntry[*row.correctionOfEventId].push_back(row);
    }
    static const std::vector<DeviceEvent> none;
    std::vector<EffectiveEvent> result;
    for (const DeviceEvent& row : rows) {
        if (row.correctionOfEventId) continue;
        const auto corrections = correctionsByEntry.find(row.id);
        result.push_back(
            effectiveEvent(row, corrections == correctionsByEntry.end() ? none : corrections->second));
    }
    return result;
}

std::vector<Window> walk(const AssemblyQueries& assembly, const std::string& deviceId, Direction direction) {
    std::vector<Window> frontier = {Window{deviceId, Interval::empty(), 0}};
    std::vector<Window> result;
    std::set<std::string> usedMemberships;
    for (int level = 1; level <= kLevels; ++level) {
        // A membership reached from several windows of its device (a parent that stood in the viewed device
        // twice) gets one span per window; the spans of one membership are merged afterwards.
        struct Reached {
            std::string deviceId;
            std::vector<Interval> spans;
        };
        std::vector<std::string> order;
        std::map<std::string, Reached> reached;
        for (const Window& window : frontier) {
            const std::vector<AssemblyMembership> memberships =
                direction == Direction::descendants ? assembly.membershipsOfParent(window.deviceId)
                                                    : assembly.membershipsOfChild(window.deviceId);
            for (const AssemblyMembership& membership : memberships) {
                const std::string& other = direction == Direction::descendants ? membership.childDeviceId
                                                                               : membership.parentDeviceId;
                Interval span = Interval::of(membership);
                if (!span.isReliable() || other == deviceId) continue;
                if (window.level > 0) {
                    span = span.clip(window.span);
                    if (!span.start()) continue;
                }
                // Memberships reached on an earlier level keep the windows of that level.
                if (usedMemberships.contains(membership.id)) continue;
                auto [found, isNew] = reached.try_emplace(membership.id, Reached{other, {}});
                if (isNew) order.push_back(membership.id);
                found->second.spans.push_back(span);
            }
        }
        std::vector<Window> next;
        for (const std::string& membershipId : order) {
            Reached& entry = reached.at(membershipId);
            usedMemberships.insert(membershipId);
            for (const Interval& span : mergedSpans(std::move(entry.spans))) {
                result.push_back(Window{entry.deviceId, span, level});
                next.push_back(result.back());
            }
        }
        if (next.empty()) break;
        frontier = std::move(next);
    }
    return result;
}

void appendWindowed(AppDatabase& db, const AssemblyQueries& assembly, std::vector<HistoryEntry>& entries,
                    const std::vector<Window>& windows, Relation relation) {
    for (const Window& window : windows) {
        const std::optional<Device> device = assembly.device(window.deviceId);
        if (!device) continue;
        for (EffectiveEvent& effective : eventsOf(db, window.deviceId)) {
            if (!windowCovers(window.span, effective.date())) continue;
            DeviceEvent event = effective.event();
            entries.push_back(HistoryEntry{std::move(event), std::move(effective), relation, *device});
        }
    }
}

}  // namespace

HistoryQueries::HistoryQueries(AppDatabase& db) : db_(&db), assembly_(db) {}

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
        appendWindowed(*db_, assembly_, entries, walk(assembly_, device.id, Direction::descendants),
                       Relation::child);
    }
    if (relations.contains(Relation::parent)) {
        appendWindowed(*db_, assembly_, entries, walk(assembly_, device.id, Direction::ancestors),
                       Relation::parent);
    }
    if (!filter.isEmpty()) {
        std::erase_if(entries, [&](const HistoryEntry& entry) {
            return !filter.accepts(entry.effective.date(), entry.event.eventType);
        });
    }
    // Stable, so that equal entries keep the order in which they were gathered.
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
        if (seen.insert(entry.event.eventType).second) types.push_back(entry.event.eventType);
    }
    return types;
}

std::int64_t HistoryQueries::undatedHidden(const Device& device, const HistoryFilter& filter,
                                           const std::set<Relation>& relations) const {
    if (!filter.from() && !filter.to()) return 0;
    const std::vector<HistoryEntry> entries = deviceHistory(device, relations, filter.withoutRange());
    return std::count_if(entries.begin(), entries.end(),
                         [](const HistoryEntry& entry) { return !entry.effective.date().occurredAt(); });
}

}  // namespace norvane
