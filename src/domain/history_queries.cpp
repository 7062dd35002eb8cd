#include "domain/history_queries.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>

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
    return accepts(date, type, LocalDays());
}

bool HistoryFilter::accepts(const EventDate& date, std::string_view type, const LocalDays& days) const {
    if (!types_.empty() && !types_.contains(std::string(type))) return false;
    if (!from_ && !to_) return true;
    if (!date.occurredAt()) return false;
    const CalendarDay day = days.of(*date.occurredAt(), date.precision());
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

namespace history_detail {

// What ordering, filtering and counting need of a stored entry: its id, type and dates, and the ids of its
// corrections in the order they apply. Its texts stay in the database until the entry is one of those
// handed out, so a history of thousands of entries reads thousands of short rows and a page of full ones.
struct Sketch {
    std::string id;
    std::string eventType;
    Instant recordedAt;
    // With the corrections applied.
    EventDate date;
    std::vector<std::string> correctionIds;
};

struct Item {
    const Sketch* sketch;
    const Device* device;
    Relation relation;
};

// Dated before undated; dated by the later instant, undated by the later recorded_at.
bool itemBefore(const Item& a, const Item& b) {
    const auto& at = a.sketch->date.occurredAt();
    const auto& bt = b.sketch->date.occurredAt();
    if (at && bt) return *at > *bt;
    if (at || bt) return bool(at);
    return a.sketch->recordedAt > b.sketch->recordedAt;
}

template <class Field>
void readColumn(const SqlValue& value, const char* column, Field& field) {
    const TableSpec& spec = tableOf<DeviceEvent>();
    table_detail::fieldFromSql(value, spec, *spec.column(column), field);
}

// A text column taken in place when it holds text; anything else as select would read it.
void scanText(const Database::RawRow& row, int index, const char* column, std::string& field) {
    if (row.isText(index)) {
        field.assign(row.text(index));
        return;
    }
    readColumn(row.value(index), column, field);
}
void scanText(const Database::RawRow& row, int index, const char* column, std::optional<std::string>& field) {
    if (row.isText(index)) {
        if (!field) field.emplace();
        field->assign(row.text(index));
        return;
    }
    readColumn(row.value(index), column, field);
}
template <class Field>
void scanNumber(const Database::RawRow& row, int index, const char* column, Field& field) {
    readColumn(row.isInteger(index) ? SqlValue(row.integer(index)) : row.value(index), column, field);
}

// The entries of the devices by device, each by recorded_at then rowid; corrections are no entries, and
// count only for entries of their own device. The details are read of corrections only: they carry a
// correction's new date. The rows are taken in place and put in order here: a sort in the statement costs
// more than the read, and a history of thousands of entries is mostly the reading of its rows.
std::map<std::string, std::vector<Sketch>> sketchesOf(AppDatabase& db, const std::vector<std::string>& ids) {
    static const std::string sql =
        "SELECT device_id, id, event_type, occurred_at, occurred_date_precision, occurred_date_is_estimated, "
        "recorded_at, correction_of_event_id, CASE WHEN correction_of_event_id IS NOT NULL THEN details_json "
        "END, rowid FROM device_events WHERE device_id" +
        std::string(inIdList);
    // Entries are kept short, corrections whole; both in the order they were recorded.
    struct Entry {
        std::size_t device;
        std::int64_t rowid;
        Sketch sketch;
    };
    struct Correction {
        std::size_t device;
        std::int64_t rowid;
        DeviceEvent row;
    };
    std::vector<Entry> entries;
    std::vector<Correction> corrections;
    std::vector<std::string> devices;
    DeviceEvent row;
    std::string deviceId;
    db.connection().scan(sql, {idList(ids)}, [&](const Database::RawRow& values) {
        scanText(values, 0, "device_id", deviceId);
        scanText(values, 1, "id", row.id);
        scanText(values, 2, "event_type", row.eventType);
        scanNumber(values, 3, "occurred_at", row.occurredAt);
        scanText(values, 4, "occurred_date_precision", row.occurredDatePrecision);
        scanNumber(values, 5, "occurred_date_is_estimated", row.occurredDateIsEstimated);
        scanNumber(values, 6, "recorded_at", row.recordedAt);
        scanText(values, 7, "correction_of_event_id", row.correctionOfEventId);
        scanText(values, 8, "details_json", row.detailsJson);
        // A few devices at most: the viewed one and those of its windows.
        std::size_t device = 0;
        while (device < devices.size() && devices[device] != deviceId) ++device;
        if (device == devices.size()) devices.push_back(deviceId);
        if (row.correctionOfEventId) {
            corrections.push_back(Correction{device, values.integer(9), row});
        } else {
            entries.push_back(Entry{device, values.integer(9),
                                    Sketch{row.id, row.eventType, row.recordedAt, EventDate::of(row), {}}});
        }
    });
    const auto before = [](Instant a, std::int64_t aRow, Instant b, std::int64_t bRow) {
        return a != b ? a < b : aRow < bRow;
    };
    std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
        return before(a.sketch.recordedAt, a.rowid, b.sketch.recordedAt, b.rowid);
    });
    std::sort(corrections.begin(), corrections.end(), [&](const Correction& a, const Correction& b) {
        return before(a.row.recordedAt, a.rowid, b.row.recordedAt, b.rowid);
    });

    std::map<std::string, std::vector<Sketch>> result;
    // By device, then by the entry corrected, in the order they apply.
    std::vector<std::map<std::string, std::vector<DeviceEvent>>> applying(devices.size());
    for (Correction& correction : corrections) {
        const std::string corrected = *correction.row.correctionOfEventId;
        applying[correction.device][corrected].push_back(std::move(correction.row));
    }
    std::vector<std::vector<Sketch>*> byDevice(devices.size(), nullptr);
    for (Entry& entry : entries) {
        if (!byDevice[entry.device]) byDevice[entry.device] = &result[devices[entry.device]];
        byDevice[entry.device]->push_back(std::move(entry.sketch));
    }
    for (std::size_t device = 0; device < devices.size(); ++device) {
        if (applying[device].empty() || !byDevice[device]) continue;
        for (Sketch& sketch : *byDevice[device]) {
            const auto applied = applying[device].find(sketch.id);
            if (applied == applying[device].end()) continue;
            // The entry's own date, as the sketch holds it, with the corrections applied over it.
            DeviceEvent entry;
            entry.occurredAt = sketch.date.occurredAt();
            entry.occurredDatePrecision = std::string(datePrecisionCode(sketch.date.precision()));
            entry.occurredDateIsEstimated = sketch.date.estimated();
            sketch.date = effectiveEvent(entry, applied->second).date();
            for (const DeviceEvent& correction : applied->second)
                sketch.correctionIds.push_back(correction.id);
        }
    }
    return result;
}

// The full rows and their corrections for the items, in the items' order.
std::vector<HistoryEntry> entriesOf(AppDatabase& db, std::span<const Item> items) {
    std::vector<std::string> ids;
    for (const Item& item : items) {
        ids.push_back(item.sketch->id);
        ids.insert(ids.end(), item.sketch->correctionIds.begin(), item.sketch->correctionIds.end());
    }
    std::map<std::string, DeviceEvent> rows;
    if (!ids.empty()) {
        for (DeviceEvent& row : db.deviceEvents().select("id" + std::string(inIdList), {idList(ids)})) {
            std::string id = row.id;
            rows.emplace(std::move(id), std::move(row));
        }
    }
    std::vector<HistoryEntry> entries;
    entries.reserve(items.size());
    for (const Item& item : items) {
        const auto row = rows.find(item.sketch->id);
        // Gone since the sketch was read.
        if (row == rows.end()) continue;
        std::vector<DeviceEvent> corrections;
        for (const std::string& id : item.sketch->correctionIds) {
            const auto correction = rows.find(id);
            if (correction != rows.end()) corrections.push_back(correction->second);
        }
        EffectiveEvent effective = effectiveEvent(row->second, corrections);
        entries.push_back(HistoryEntry{row->second, std::move(effective), item.relation, *item.device});
    }
    return entries;
}

}  // namespace history_detail

std::vector<HistoryWindow> historyWindows(const AssemblyQueries& assembly, const std::string& deviceId,
                                          WalkDirection direction) {
    std::vector<HistoryWindow> frontier = {HistoryWindow{deviceId, Interval::empty(), 0}};
    std::vector<HistoryWindow> result;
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
        for (const HistoryWindow& window : frontier) {
            const std::vector<AssemblyMembership> memberships =
                direction == WalkDirection::descendants ? assembly.membershipsOfParent(window.deviceId)
                                                        : assembly.membershipsOfChild(window.deviceId);
            for (const AssemblyMembership& membership : memberships) {
                const std::string& other = direction == WalkDirection::descendants
                                               ? membership.childDeviceId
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
        std::vector<HistoryWindow> next;
        for (const std::string& membershipId : order) {
            Reached& entry = reached.at(membershipId);
            usedMemberships.insert(membershipId);
            for (const Interval& span : mergedSpans(std::move(entry.spans))) {
                result.push_back(HistoryWindow{entry.deviceId, span, level});
                next.push_back(result.back());
            }
        }
        if (next.empty()) break;
        frontier = std::move(next);
    }
    return result;
}

namespace history_detail {

// The whole history of a device as sketches, in history order: what every answer of the queries is taken
// from. Devices and sketches are held here, the items point into them.
struct Sketched {
    std::map<std::string, std::vector<Sketch>> sketches;
    std::map<std::string, Device> devices;
    std::vector<Item> items;
};

Sketched sketch(AppDatabase& db, const AssemblyQueries& assembly, const Device& device,
                const std::set<Relation>& relations) {
    Sketched sketched;
    std::vector<std::pair<Relation, std::vector<HistoryWindow>>> windowed;
    if (relations.contains(Relation::child))
        windowed.emplace_back(Relation::child,
                              historyWindows(assembly, device.id, WalkDirection::descendants));
    if (relations.contains(Relation::parent))
        windowed.emplace_back(Relation::parent,
                              historyWindows(assembly, device.id, WalkDirection::ancestors));

    std::vector<std::string> ids;
    if (relations.contains(Relation::own)) ids.push_back(device.id);
    std::vector<std::string> others;
    for (const auto& [relation, windows] : windowed) {
        for (const HistoryWindow& window : windows) others.push_back(window.deviceId);
    }
    std::sort(others.begin(), others.end());
    others.erase(std::unique(others.begin(), others.end()), others.end());
    if (!others.empty()) {
        for (Device& other : db.devices().select("id" + std::string(inIdList), {idList(others)})) {
            std::string id = other.id;
            sketched.devices.emplace(std::move(id), std::move(other));
        }
        for (const auto& [id, other] : sketched.devices) ids.push_back(id);
    }
    if (ids.empty()) return sketched;
    sketched.sketches = sketchesOf(db, ids);

    static const std::vector<Sketch> none;
    const auto sketchesOfDevice = [&](const std::string& id) -> const std::vector<Sketch>& {
        const auto found = sketched.sketches.find(id);
        return found == sketched.sketches.end() ? none : found->second;
    };
    if (relations.contains(Relation::own)) {
        for (const Sketch& sketch : sketchesOfDevice(device.id))
            sketched.items.push_back(Item{&sketch, &device, Relation::own});
    }
    for (const auto& [relation, windows] : windowed) {
        for (const HistoryWindow& window : windows) {
            const auto other = sketched.devices.find(window.deviceId);
            if (other == sketched.devices.end()) continue;
            for (const Sketch& sketch : sketchesOfDevice(window.deviceId)) {
                if (windowCovers(window.span, sketch.date))
                    sketched.items.push_back(Item{&sketch, &other->second, relation});
            }
        }
    }
    // Stable, so that equal entries keep the order in which they were gathered.
    std::stable_sort(sketched.items.begin(), sketched.items.end(), itemBefore);
    return sketched;
}

// The three answers from the items of the relations asked for.
HistoryOverview overviewOf(AppDatabase& db, const std::vector<Item>& items,
                           const std::set<Relation>& relations, const HistoryFilter& filter,
                           std::optional<std::size_t> limit) {
    HistoryOverview overview;
    std::set<std::string> seen;
    const bool ranged = filter.from() || filter.to();
    const HistoryFilter types = filter.withoutRange();
    const LocalDays days;
    std::vector<Item> chosen;
    for (const Item& item : items) {
        if (!relations.contains(item.relation)) continue;
        const std::string& type = item.sketch->eventType;
        if (seen.insert(type).second) overview.types.push_back(type);
        if (ranged && !item.sketch->date.occurredAt() && types.accepts(item.sketch->date, type))
            ++overview.undatedHidden;
        if (!filter.isEmpty() && !filter.accepts(item.sketch->date, type, days)) continue;
        ++overview.matching;
        if (!limit || chosen.size() < *limit) chosen.push_back(item);
    }
    overview.entries = entriesOf(db, chosen);
    return overview;
}

}  // namespace history_detail

// What one read of a device's whole history found, for all three relations. Built in place and never moved,
// so that the items may point at its device row.
class HistoryOutline {
  public:
    Device device;
    // The connection's count of changed rows and the file's data version when it was read: while neither
    // has moved, nothing it was read from can have changed.
    std::int64_t changes = 0;
    std::int64_t dataVersion = 0;
    history_detail::Sketched sketched;
};

HistoryQueries::HistoryQueries(AppDatabase& db) : db_(&db), assembly_(db) {}

std::vector<HistoryEntry> HistoryQueries::deviceHistory(const Device& device,
                                                        const std::set<Relation>& relations,
                                                        const HistoryFilter& filter,
                                                        std::optional<std::size_t> limit) const {
    return overview(device, relations, filter, limit).entries;
}

std::vector<std::string> HistoryQueries::typesOf(const Device& device,
                                                 const std::set<Relation>& relations) const {
    return overview(device, relations, {}, 0).types;
}

std::int64_t HistoryQueries::undatedHidden(const Device& device, const HistoryFilter& filter,
                                           const std::set<Relation>& relations) const {
    return overview(device, relations, filter, 0).undatedHidden;
}

HistoryOverview HistoryQueries::overview(const Device& device, const std::set<Relation>& relations,
                                         const HistoryFilter& filter,
                                         std::optional<std::size_t> limit) const {
    const history_detail::Sketched sketched = history_detail::sketch(*db_, assembly_, device, relations);
    return history_detail::overviewOf(*db_, sketched.items, relations, filter, limit);
}

HistoryOverview HistoryQueries::overview(const Device& device, const std::set<Relation>& relations,
                                         const HistoryFilter& filter, std::optional<std::size_t> limit,
                                         std::shared_ptr<const HistoryOutline> kept) const {
    return db_->connection().hold([&] {
        const std::int64_t changes = db_->connection().totalChanges();
        const auto versionRow = db_->selectFirst("PRAGMA data_version");
        const std::int64_t version = versionRow ? versionRow->integer("data_version").value_or(0) : 0;
        if (!kept || kept->device != device || kept->changes != changes || kept->dataVersion != version) {
            auto outline = std::make_shared<HistoryOutline>();
            outline->device = device;
            outline->changes = changes;
            outline->dataVersion = version;
            outline->sketched = history_detail::sketch(*db_, assembly_, outline->device,
                                                       {Relation::own, Relation::child, Relation::parent});
            kept = std::move(outline);
        }
        HistoryOverview overview =
            history_detail::overviewOf(*db_, kept->sketched.items, relations, filter, limit);
        overview.outline = std::move(kept);
        return overview;
    });
}

}  // namespace norvane
