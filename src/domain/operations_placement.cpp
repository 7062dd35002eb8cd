// Installation of a device into an assembly, its removal, a move to another assembly and a replacement.

#include <chrono>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "common/errors.h"
#include "common/text.h"
#include "data/identifiers.h"
#include "domain/operations.h"

namespace norvane {

namespace {

Json orNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// How far the cycle check walks up from the parent: a stored loop or an absurdly deep chain must not hang it.
constexpr int kCycleWalkLimit = 100;

void appendDetails(Json& details, const Json& extraDetails) {
    for (const auto& [key, value] : extraDetails.items()) details[key] = value;
}

}  // namespace

std::optional<Instant> Operations::endAfterStart(Instant at, const std::optional<Instant>& start) {
    if (!start) return at;
    const Instant now = wholeSecondsOf(at);
    const Instant begun = wholeSecondsOf(*start);
    if (now > begun) return at;
    if (now == begun) return std::nullopt;
    return begun + std::chrono::seconds(1);
}

void Operations::requireNoCycle(const Device& parent, const Device& child) {
    std::unordered_set<std::string> seen{parent.id};
    std::string current = parent.id;
    for (int step = 0; step < kCycleWalkLimit; ++step) {
        const auto membership = assembly().currentMembership(current);
        if (!membership) return;
        current = membership->parentDeviceId;
        if (current == child.id) {
            throw OperationRefused("«" + child.displayName + "» уже содержит «" + parent.displayName +
                                   "» выше по цепочке сборок: установка замкнула бы сборку на себя");
        }
        if (!seen.insert(current).second) return;
    }
}

void Operations::requireFreeSlot(const Device& parent, const std::optional<std::string>& slotLabel) {
    if (!slotLabel || isBlank(*slotLabel)) return;
    const std::string label = trimText(*slotLabel);
    for (const auto& membership : assembly().membershipsOfParent(parent.id)) {
        const bool current = membership.isVerified && !membership.removedAt && !membership.isRemoved;
        if (!current || trimText(membership.slotLabel.value_or("")) != label) continue;
        const auto occupant = assembly().device(membership.childDeviceId);
        throw OperationRefused("Место «" + label + "» в «" + parent.displayName + "» занято: там стоит «" +
                               (occupant ? occupant->displayName : std::string("?")) +
                               "». Снимите его или используйте замену");
    }
}

Operations::Installation Operations::installAt(const Context& context, Instant startsAt,
                                               const std::string& childId, const std::string& parentId,
                                               const std::optional<std::string>& slotLabel,
                                               const Json& extraDetails) {
    if (parentId == childId) throw OperationRefused("Экземпляр нельзя установить в самого себя");
    const Device parent = requireEditable(parentId);
    const Device child = requireEditable(childId);
    if (const auto current = assembly().currentMembership(child.id)) {
        const auto holder = assembly().device(current->parentDeviceId);
        throw OperationRefused("«" + child.displayName + "» уже установлен в «" +
                               (holder ? holder->displayName : std::string("?")) +
                               "»: сначала снимите его или используйте замену");
    }
    requireNoCycle(parent, child);
    requireFreeSlot(parent, slotLabel);

    Json details = Json::object();
    details["parent_device_id"] = parent.id;
    if (slotLabel) details["slot_label"] = *slotLabel;
    appendDetails(details, extraDetails);
    DeviceEvent event = writeEvent(context, details, child.id, "install", "Установка в сборку",
                                   {.occurred = EventDate::exact(startsAt)});

    auto row = AssemblyMembershipsCompanion::insert(newUuid(), parent.id, child.id);
    row.slotLabel = slotLabel;
    row.installedAt = startsAt;
    row.installedDatePrecision = std::string("exact");
    row.isVerified = true;
    row.installEventId = event.id;
    AssemblyMembership membership = db_->assemblyMemberships().insertReturning(row);

    Json values = Json::object();
    values["parent_device_id"] = parent.id;
    values["child_device_id"] = child.id;
    values["slot_label"] = orNull(slotLabel);
    values["installed_at"] = formatInstant(startsAt);
    audit_.write(context.actorText, context.at, membership.id, "assembly_memberships", values, "insert",
                 context.operationId);
    return {std::move(event), std::move(membership)};
}

Operations::Removal Operations::removeAt(const Context& context, const std::string& childId,
                                         const Json& extraDetails) {
    const Device child = requireEditable(childId);
    const auto current = assembly().currentMembership(child.id);
    if (!current) throw OperationRefused("«" + child.displayName + "» сейчас ни в чём не установлен");
    // An installation that another clock dated ahead of this one ends a second after it began.
    const auto end = endAfterStart(context.at, current->installedAt);
    if (!end) {
        throw OperationRefused(
            "Снятие не может совпадать с установкой или быть раньше неё: экземпляр установлен только что, "
            "повторите через секунду");
    }

    Json details = Json::object();
    details["parent_device_id"] = current->parentDeviceId;
    appendDetails(details, extraDetails);
    DeviceEvent event = writeEvent(context, details, child.id, "remove", "Снятие из сборки",
                                   {.occurred = EventDate::exact(*end)});

    AssemblyMembershipsCompanion update;
    update.removedAt = *end;
    update.removedDatePrecision = std::string("exact");
    update.removeEventId = event.id;
    db_->assemblyMemberships().update(update, "id = ?", params(current->id));

    Json values = Json::object();
    values["removed_at"] = formatInstant(*end);
    Json old = Json::object();
    old["removed_at"] = nullptr;
    audit_.write(context.actorText, context.at, current->id, "assembly_memberships", values, "update",
                 context.operationId, {.oldValues = &old});
    return {std::move(event), *db_->assemblyMemberships().selectOne("id = ?", params(current->id)), *end};
}

Json Operations::installPayload(const Installation& installation, Instant at, const Context& context) {
    const AssemblyMembership& membership = installation.membership;
    Json payload = Json::object();
    payload["membership_id"] = membership.id;
    payload["parent_device_id"] = membership.parentDeviceId;
    payload["child_device_id"] = membership.childDeviceId;
    payload["slot_label"] = orNull(membership.slotLabel);
    payload["at"] = formatInstant(at);
    payload["event_id"] = installation.event.id;
    payload["actor_text"] = orNull(context.actorText);
    return payload;
}

Json Operations::removePayload(const Removal& removal, const Context& context) {
    const AssemblyMembership& membership = removal.membership;
    Json payload = Json::object();
    payload["membership_id"] = membership.id;
    payload["child_device_id"] = membership.childDeviceId;
    payload["parent_device_id"] = membership.parentDeviceId;
    payload["at"] = formatInstant(removal.at);
    payload["event_id"] = removal.event.id;
    payload["actor_text"] = orNull(context.actorText);
    return payload;
}

AssemblyMembership Operations::install(const std::string& childId, const std::string& parentId,
                                       const std::optional<std::string>& slotLabel) {
    const auto slot = blankToNull(slotLabel);
    return runOperation([&](Instant at) {
        const Context context = startWrites(at);
        Installation installation = installAt(context, at, childId, parentId, slot, Json::object());
        enqueue("install", installPayload(installation, at, context), context.operationId);
        return std::move(installation.membership);
    });
}

AssemblyMembership Operations::remove(const std::string& childId) {
    return runOperation([&](Instant at) {
        const Context context = startWrites(at);
        Removal removal = removeAt(context, childId, Json::object());
        enqueue("remove", removePayload(removal, context), context.operationId);
        return std::move(removal.membership);
    });
}

AssemblyMembership Operations::move(const std::string& childId, const std::string& parentId,
                                    const std::optional<std::string>& slotLabel) {
    const auto slot = blankToNull(slotLabel);
    return runOperation([&](Instant at) {
        const Device child = requireDevice(childId);
        const auto current = assembly().currentMembership(child.id);
        if (!current) {
            throw OperationRefused("«" + child.displayName +
                                   "» сейчас ни в чём не установлен: используйте «Установить»");
        }
        if (current->parentDeviceId == parentId && current->slotLabel.value_or("") == slot.value_or("")) {
            throw OperationRefused("«" + child.displayName + "» уже стоит здесь на этом месте");
        }

        const Context first = startWrites(at);
        Json toParent = Json::object();
        toParent["move_to_device_id"] = parentId;
        const Removal removal = removeAt(first, child.id, toParent);
        enqueue("remove", removePayload(removal, first), first.operationId);

        // The second outbox row is an operation of its own; the new installation starts when the old one
        // ends.
        Context second = first;
        second.operationId = newUuid();
        Json fromParent = Json::object();
        fromParent["from_parent_device_id"] = current->parentDeviceId;
        Installation installation = installAt(second, removal.at, child.id, parentId, slot, fromParent);
        enqueue("install", installPayload(installation, removal.at, second), second.operationId);
        return std::move(installation.membership);
    });
}

std::pair<AssemblyMembership, AssemblyMembership> Operations::replace(const std::string& newChildId,
                                                                      const std::string& oldChildId) {
    if (newChildId == oldChildId) throw OperationRefused("Нельзя заменить экземпляр на самого себя");
    return runOperation([&](Instant at) {
        const Device oldChild = requireDevice(oldChildId);
        const Device newChild = requireDevice(newChildId);
        const auto current = assembly().currentMembership(oldChild.id);
        if (!current) throw OperationRefused("«" + oldChild.displayName + "» сейчас ни в чём не установлен");

        const Context context = startWrites(at);
        Json replacement = Json::object();
        replacement["old_device_id"] = oldChild.id;
        replacement["new_device_id"] = newChild.id;
        Json details = Json::object();
        details["replacement"] = replacement;
        Removal removal = removeAt(context, oldChild.id, details);
        Installation installation =
            installAt(context, removal.at, newChild.id, current->parentDeviceId, current->slotLabel, details);

        Json payload = Json::object();
        payload["old_membership_id"] = removal.membership.id;
        payload["new_membership_id"] = installation.membership.id;
        payload["parent_device_id"] = current->parentDeviceId;
        payload["old_child_device_id"] = oldChild.id;
        payload["new_child_device_id"] = newChild.id;
        payload["child_device_id"] = oldChild.id;
        payload["slot_label"] = orNull(current->slotLabel);
        payload["at"] = formatInstant(removal.at);
        payload["remove_event_id"] = removal.event.id;
        payload["install_event_id"] = installation.event.id;
        payload["new_child_name"] = newChild.displayName;
        payload["actor_text"] = orNull(context.actorText);
        enqueue("replace", payload, context.operationId);
        return std::make_pair(std::move(removal.membership), std::move(installation.membership));
    });
}

}  // namespace norvane
