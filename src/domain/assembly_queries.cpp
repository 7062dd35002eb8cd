/*
 * Answers containment questions by walking membership rows one level at a time. chain() climbs
 * from a device to the devices around it, following at each step the one membership its callback
 * picks; walk() and collect() descend instead, with a qualifier deciding which child memberships
 * count. The "now" and "on day" methods differ mainly in the callback and depth they pass. Both
 * directions keep a set of ids already used, so a loop in the stored rows cannot run on. Rows that
 * point at a missing device are left out rather than reported.
 */
#include "domain/assembly_queries.h"

#include <functional>
#include <unordered_set>

#include "common/errors.h"
#include "data/app_database.h"
#include "data/sql_rules.h"

namespace norvane {

namespace {

constexpr int maxChainLength = 5;
constexpr const char* undatedInstallationNote = "дата установки неизвестна";

using NextMembership = std::function<std::optional<AssemblyMembership>(const std::string& childId)>;

// Whether a membership takes part in a walk, and the note its entry carries.
struct Qualification {
    bool qualifies = false;
    std::optional<std::string> note;
};
using Qualifier = std::function<Qualification(const AssemblyMembership&)>;

}  // namespace

std::optional<Device> AssemblyQueries::device(const std::string& deviceId) const {
    return db_->devices().selectOne("id = ?", params(deviceId));
}

std::optional<AssemblyMembership> AssemblyQueries::currentMembership(const std::string& childDeviceId) const {
    static constexpr std::string_view ofChild = "child_device_id = ? AND ";
    // The limit of 2 reads just enough to tell a single current row from several.
    auto rows = db_->assemblyMemberships().select(sql::joined<ofChild, sql::currentMembership>,
                                                  params(childDeviceId), {}, 2);
    if (rows.empty()) return std::nullopt;
    if (rows.size() > 1) {
        throw DatabaseError("Запрос вернул больше одной строки: у экземпляра " + childDeviceId +
                            " несколько текущих установок");
    }
    return std::move(rows.front());
}

std::vector<AssemblyMembership> AssemblyQueries::membershipsOfChild(const std::string& childDeviceId) const {
    return db_->assemblyMemberships().select("child_device_id = ?", params(childDeviceId),
                                             "installed_at ASC");
}

std::vector<AssemblyMembership> AssemblyQueries::membershipsOfParent(
    const std::string& parentDeviceId) const {
    return db_->assemblyMemberships().select("parent_device_id = ?", params(parentDeviceId),
                                             "installed_at ASC");
}

namespace {

std::vector<Device> chain(const AssemblyQueries& queries, const std::string& deviceId,
                          const NextMembership& next) {
    std::vector<Device> result;
    // The start counts as seen, so a loop back to it ends the chain: with A in B and B in A, the
    // result for A is B alone.
    std::unordered_set<std::string> seen{deviceId};
    std::string current = deviceId;
    for (int step = 0; step < maxChainLength; ++step) {
        const auto membership = next(current);
        if (!membership) break;
        const std::string& parentId = membership->parentDeviceId;
        if (!seen.insert(parentId).second) break;
        auto parent = queries.device(parentId);
        // A parent whose row is missing ends the chain here, even if a membership would lead
        // further up from it.
        if (!parent) break;
        result.push_back(std::move(*parent));
        current = parentId;
    }
    return result;
}

void collect(const AssemblyQueries& queries, const std::string& parentId, int depth, int maxDepth,
             const Qualifier& qualify, std::unordered_set<std::string>& expanded,
             std::vector<CompositionEntry>& out) {
    // Checked before the id is marked as expanded, so a device met too deep can still be expanded
    // if it turns up again nearer the top. With maxDepth 1 the children are listed at depth 1 and
    // the calls for depth 2 return here.
    if (depth > maxDepth) return;
    // The set holds devices whose children were listed, not the entries themselves: a child with
    // two qualifying memberships appears twice, but its own children follow the first appearance
    // alone.
    if (!expanded.insert(parentId).second) return;
    for (auto& membership : queries.membershipsOfParent(parentId)) {
        Qualification qualification = qualify(membership);
        if (!qualification.qualifies) continue;
        auto child = queries.device(membership.childDeviceId);
        // Skipping a missing child also skips whatever stands inside it.
        if (!child) continue;
        // Copied because the membership is moved into the entry below while the recursion still
        // needs the id.
        const std::string childId = membership.childDeviceId;
        out.push_back(
            CompositionEntry{std::move(*child), std::move(membership), depth, std::move(qualification.note)});
        collect(queries, childId, depth + 1, maxDepth, qualify, expanded, out);
    }
}

std::vector<CompositionEntry> walk(const AssemblyQueries& queries, const std::string& deviceId, int maxDepth,
                                   const Qualifier& qualify) {
    std::vector<CompositionEntry> out;
    std::unordered_set<std::string> expanded;
    collect(queries, deviceId, 1, maxDepth, qualify, expanded, out);
    return out;
}

}  // namespace

std::vector<Device> AssemblyQueries::parentChainNow(const std::string& deviceId) const {
    // currentMembership throws on several current rows, so one inconsistent device on the way up
    // fails the whole chain.
    return chain(*this, deviceId, [this](const std::string& childId) { return currentMembership(childId); });
}

std::vector<Device> AssemblyQueries::parentChainOnDay(const std::string& deviceId, CalendarDay day) const {
    return chain(*this, deviceId,
                 [this, day](const std::string& childId) -> std::optional<AssemblyMembership> {
                     for (auto& membership : membershipsOfChild(childId)) {
                         const Interval interval = Interval::of(membership);
                         // Rows come by installed_at ascending, so when several reliable
                         // memberships cover the day, the earliest installed wins.
                         if (interval.isReliable() && interval.standsAtEndOf(day))
                             return std::move(membership);
                     }
                     return std::nullopt;
                 });
}

std::vector<CompositionEntry> AssemblyQueries::compositionNow(const std::string& deviceId) const {
    return walk(*this, deviceId, 1, [](const AssemblyMembership& membership) {
        // A default Qualification does not qualify, which makes collect() skip the row.
        if (!sql::isCurrentMembership(membership)) return Qualification{};
        if (Interval::of(membership).isDated()) return Qualification{true, std::nullopt};
        return Qualification{true, undatedInstallationNote};
    });
}

std::vector<CompositionEntry> AssemblyQueries::compositionOnDay(const std::string& deviceId,
                                                                CalendarDay day) const {
    return walk(*this, deviceId, 2, [day](const AssemblyMembership& membership) {
        const Interval interval = Interval::of(membership);
        return Qualification{interval.isReliable() && interval.standsAtEndOf(day), std::nullopt};
    });
}

std::vector<CompositionEntry> AssemblyQueries::possiblyInsideOnDay(const std::string& deviceId,
                                                                   CalendarDay day) const {
    std::vector<CompositionEntry> out;
    for (auto& membership : membershipsOfParent(deviceId)) {
        const Interval interval = Interval::of(membership);
        // Reliable memberships are passed over because compositionOnDay decides on them; no
        // membership can appear in both lists.
        if (interval.isReliable() || !interval.possiblyStandsAtEndOf(day)) continue;
        auto child = device(membership.childDeviceId);
        if (!child) continue;
        out.push_back(
            CompositionEntry{std::move(*child), std::move(membership), 1, interval.unreliableReason()});
    }
    return out;
}

std::vector<PlacementPeriod> AssemblyQueries::placements(const std::string& childDeviceId) const {
    std::vector<PlacementPeriod> out;
    for (auto& membership : membershipsOfChild(childDeviceId)) {
        auto parent = device(membership.parentDeviceId);
        if (!parent) continue;
        // Taken before the membership is moved into the period.
        const Interval interval = Interval::of(membership);
        out.push_back(PlacementPeriod{std::move(*parent), std::move(membership), interval});
    }
    return out;
}

}  // namespace norvane
