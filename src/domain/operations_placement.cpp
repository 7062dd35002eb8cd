// Installation of a device into an assembly, its removal, a move to another assembly and a replacement.

#include <chrono>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "common/errors.h"
#include "common/text.h"
#include "data/identifiers.h"
#include "data/sql_rules.h"
#include "domain/operations.h"
#include "domain/operations_internal.h"

namespace norvane {

namespace {

// How far the cycle check walks up from the parent: a stored loop or an absurdly deep chain must not hang it.
constexpr int kCycleWalkLimit = 100;

// Puts devices into assemblies, takes them out, and combines both steps to move a device or
// replace one with another. installAt and removeAt do the checks and write the event, the
// membership row and its audit record; the public operations wrap them in one journaled write,
// build payloads from the returned rows and queue the outbox operations. Where both steps are
// needed, the removal must come first: it clears the membership and slot that installAt would
// refuse, and its end time becomes the start of the new installation.
void appendDetails(Json& details, const Json& extraDetails) {
    for (const auto& [key, value] : extraDetails.items()) details[key] = value;
}

// Both rows written by installAt: the payload needs the event's id, and the membership becomes the
// caller's result.
struct Installation {
    DeviceEvent event;
    AssemblyMembership membership;
};

struct Removal {
    DeviceEvent event;
    AssemblyMembership membership;
    Instant at;  // when the membership ended
};

// Climbs from the parent through current memberships and refuses if it meets the child. If C sits
// in B and B sits in A, installing A into C walks C, B, A and is refused. The walk compares only
// devices above the parent, so the caller must rule out parent and child being the same.
void requireNoCycle(OperationSteps& steps, const Device& parent, const Device& child) {
    std::unordered_set<std::string> seen{parent.id};
    std::string current = parent.id;
    for (int step = 0; step < kCycleWalkLimit; ++step) {
        const auto membership = steps.assembly().currentMembership(current);
        // The top of the chain was reached without meeting the child, so the installation closes
        // no loop.
        if (!membership) return;
        current = membership->parentDeviceId;
        if (current == child.id) {
            throw OperationRefused("«" + child.displayName + "» уже содержит «" + parent.displayName +
                                   "» выше по цепочке сборок: установка замкнула бы сборку на себя");
        }
        // A device seen twice means the stored data already loops. The child is not part of that
        // loop, or it would have been met on the way round, so this installation is not what
        // closes it.
        if (!seen.insert(current).second) return;
    }
}

// Installations without a label, or with a blank one, never compete for a place, so a parent can
// hold several. Labels are compared trimmed but otherwise exactly: " 3 " and "3" are one place.
void requireFreeSlot(OperationSteps& steps, const Device& parent,
                     const std::optional<std::string>& slotLabel) {
    if (!slotLabel || isBlank(*slotLabel)) return;
    const std::string label = trimText(*slotLabel);
    for (const auto& membership : steps.assembly().membershipsOfParent(parent.id)) {
        // Ended memberships are skipped, so a place is free again as soon as its occupant is
        // removed.
        if (!sql::isCurrentMembership(membership) || trimText(membership.slotLabel.value_or("")) != label)
            continue;
        const auto occupant = steps.assembly().device(membership.childDeviceId);
        // An occupant whose row cannot be found is shown as "?", so the place still counts as
        // taken.
        throw OperationRefused("Место «" + label + "» в «" + parent.displayName + "» занято: там стоит «" +
                               (occupant ? occupant->displayName : std::string("?")) +
                               "». Снимите его или используйте замену");
    }
}

// startsAt is the operation's time, or the end of the removal that a move or replacement made first.
Installation installAt(OperationSteps& steps, const WriteContext& context, Instant startsAt,
                       const std::string& childId, const std::string& parentId,
                       const std::optional<std::string>& slotLabel, const Json& extraDetails) {
    // Must precede requireNoCycle, which does not compare the parent itself with the child.
    if (parentId == childId) throw OperationRefused("Экземпляр нельзя установить в самого себя");
    const Device parent = steps.requireEditable(parentId);
    const Device child = steps.requireEditable(childId);
    // This keeps a device in at most one assembly at a time. move and replace pass it because
    // their removal has already been written in the same journaled write.
    if (const auto current = steps.assembly().currentMembership(child.id)) {
        const auto holder = steps.assembly().device(current->parentDeviceId);
        throw OperationRefused("«" + child.displayName + "» уже установлен в «" +
                               (holder ? holder->displayName : std::string("?")) +
                               "»: сначала снимите его или используйте замену");
    }
    requireNoCycle(steps, parent, child);
    requireFreeSlot(steps, parent, slotLabel);

    Json details = Json::object();
    details["parent_device_id"] = parent.id;
    // Without a label the key is left out of the event details, whereas the audit values and the
    // payload carry an explicit null.
    if (slotLabel) details["slot_label"] = *slotLabel;
    // Added last, so a caller's entry would win over one set above under the same key.
    appendDetails(details, extraDetails);
    // The event is written before the membership because the row stores the event's id as its
    // installEventId.
    DeviceEvent event = steps.writeEvent(context, details, child.id, "install", "Установка в сборку",
                                         {.occurred = EventDate::exact(startsAt)});

    auto row = AssemblyMembershipsCompanion::insert(newUuid(), parent.id, child.id);
    row.slotLabel = slotLabel;
    row.installedAt = startsAt;
    row.installedDatePrecision = std::string("exact");
    row.isVerified = true;
    row.installEventId = event.id;
    AssemblyMembership membership = steps.db().assemblyMemberships().insertReturning(row);

    Json values = Json::object();
    values["parent_device_id"] = parent.id;
    values["child_device_id"] = child.id;
    values["slot_label"] = jsonOrNull(slotLabel);
    values["installed_at"] = formatInstant(startsAt);
    AuditWriter::write(context, {.entityKind = "assembly_memberships",
                                 .entityId = membership.id,
                                 .newValues = values,
                                 .operation = "insert"});
    return {std::move(event), std::move(membership)};
}

// Finds the membership from the child alone, since a device has at most one current one, and
// closes that row instead of deleting it. The returned end time is what a following installation
// must start from.
Removal removeAt(OperationSteps& steps, const WriteContext& context, const std::string& childId,
                 const Json& extraDetails) {
    const Device child = steps.requireEditable(childId);
    const auto current = steps.assembly().currentMembership(child.id);
    if (!current) throw OperationRefused("«" + child.displayName + "» сейчас ни в чём не установлен");
    // An installation that another clock dated ahead of this one ends a second after it began.
    const auto end = OperationSteps::endAfterStart(context.at(), current->installedAt);
    // For a device installed at 12:00:03, a clock within that second gives no end and is refused,
    // and a clock at 12:00:07 ends it at 12:00:07. If it was installed at 12:00:10 by another
    // clock, the end is 12:00:11.
    if (!end) {
        throw OperationRefused(
            "Снятие не может совпадать с установкой или быть раньше неё: экземпляр установлен только что, "
            "повторите через секунду");
    }

    Json details = Json::object();
    details["parent_device_id"] = current->parentDeviceId;
    appendDetails(details, extraDetails);
    // Written before the membership update, which records this event's id; the event is dated with
    // the computed end so that both agree.
    DeviceEvent event = steps.writeEvent(context, details, child.id, "remove", "Снятие из сборки",
                                         {.occurred = EventDate::exact(*end)});

    AssemblyMembershipsCompanion update;
    update.removedAt = *end;
    update.removedDatePrecision = std::string("exact");
    update.removeEventId = event.id;
    steps.db().assemblyMemberships().update(update, "id = ?", params(current->id));

    Json values = Json::object();
    values["removed_at"] = formatInstant(*end);
    Json old = Json::object();
    old["removed_at"] = nullptr;
    AuditWriter::write(context, {.entityKind = "assembly_memberships",
                                 .entityId = current->id,
                                 .newValues = values,
                                 .operation = "update",
                                 .oldValues = &old});
    // The copy in current predates the update, so the row is read again to return it with its
    // removal fields filled in.
    return {std::move(event), *steps.db().assemblyMemberships().selectOne("id = ?", params(current->id)),
            *end};
}

// The time is passed in because a move starts the installation at the end of the removal, not at
// the context's time.
Json installPayload(const Installation& installation, Instant at, const WriteContext& context) {
    const AssemblyMembership& membership = installation.membership;
    Json payload = Json::object();
    payload["membership_id"] = membership.id;
    payload["parent_device_id"] = membership.parentDeviceId;
    payload["child_device_id"] = membership.childDeviceId;
    payload["slot_label"] = jsonOrNull(membership.slotLabel);
    payload["at"] = formatInstant(at);
    payload["event_id"] = installation.event.id;
    payload["actor_text"] = jsonOrNull(context.actorText());
    return payload;
}

Json removePayload(const Removal& removal, const WriteContext& context) {
    const AssemblyMembership& membership = removal.membership;
    Json payload = Json::object();
    payload["membership_id"] = membership.id;
    payload["child_device_id"] = membership.childDeviceId;
    payload["parent_device_id"] = membership.parentDeviceId;
    // Takes the end of the membership, which can lie ahead of the context's time.
    payload["at"] = formatInstant(removal.at);
    payload["event_id"] = removal.event.id;
    payload["actor_text"] = jsonOrNull(context.actorText());
    return payload;
}

}  // namespace

AssemblyMembership Operations::install(const std::string& childId, const std::string& parentId,
                                       const std::optional<std::string>& slotLabel) {
    // Turns a blank label into none, so that the row, event and payload all treat it as an
    // installation without a place.
    const auto slot = steps_->blankToNull(slotLabel);
    return steps_->run([&](WriteContext& context) {
        const Instant at = context.at();
        Installation installation = installAt(*steps_, context, at, childId, parentId, slot, Json::object());
        steps_->enqueue(context, OutboxKind::install, installPayload(installation, at, context));
        // Returning a member of a local object would copy it, hence the explicit move.
        return std::move(installation.membership);
    });
}

// Ends the device's current membership and returns the closed row; a device that is not installed
// is refused inside removeAt.
AssemblyMembership Operations::remove(const std::string& childId) {
    return steps_->run([&](WriteContext& context) {
        Removal removal = removeAt(*steps_, context, childId, Json::object());
        steps_->enqueue(context, OutboxKind::remove, removePayload(removal, context));
        return std::move(removal.membership);
    });
}

// Sends a move as two outbox operations, a removal followed by an installation, while both are
// written locally in one journaled write. The result is the new membership; the old one stays as a
// closed row.
AssemblyMembership Operations::move(const std::string& childId, const std::string& parentId,
                                    const std::optional<std::string>& slotLabel) {
    const auto slot = steps_->blankToNull(slotLabel);
    return steps_->run([&](WriteContext& context) {
        const Device child = steps_->requireDevice(childId);
        const auto current = steps_->assembly().currentMembership(child.id);
        if (!current) {
            throw OperationRefused("«" + child.displayName +
                                   "» сейчас ни в чём не установлен: используйте «Установить»");
        }
        // A missing label equals an empty one here. Going from place "2" to place "3" of the same
        // parent counts as a move, while the same parent with the same label is refused.
        if (current->parentDeviceId == parentId && current->slotLabel.value_or("") == slot.value_or("")) {
            throw OperationRefused("«" + child.displayName + "» уже стоит здесь на этом месте");
        }

        Json toParent = Json::object();
        toParent["move_to_device_id"] = parentId;
        // Has to precede installAt, which refuses a child that is still installed. The event notes
        // the destination.
        const Removal removal = removeAt(*steps_, context, child.id, toParent);
        // Queued before startNextOperation, so that the removal belongs to the first operation and
        // the installation to the second.
        steps_->enqueue(context, OutboxKind::remove, removePayload(removal, context));

        // The second outbox row is an operation of its own; the new installation starts when the old one
        // ends.
        context.startNextOperation();
        Json fromParent = Json::object();
        // Read from the membership fetched before the removal; the install event thus names where
        // the device came from.
        fromParent["from_parent_device_id"] = current->parentDeviceId;
        Installation installation =
            installAt(*steps_, context, removal.at, child.id, parentId, slot, fromParent);
        steps_->enqueue(context, OutboxKind::install, installPayload(installation, removal.at, context));
        return std::move(installation.membership);
    });
}

// Puts the new device into the parent and place of the old one, and returns the closed membership
// first and the new one second. The new device must not be installed anywhere, as installAt
// refuses it otherwise.
std::pair<AssemblyMembership, AssemblyMembership> Operations::replace(const std::string& newChildId,
                                                                      const std::string& oldChildId) {
    if (newChildId == oldChildId) throw OperationRefused("Нельзя заменить экземпляр на самого себя");
    return steps_->run([&](WriteContext& context) {
        const Device oldChild = steps_->requireDevice(oldChildId);
        const Device newChild = steps_->requireDevice(newChildId);
        // Kept from before the removal, because it supplies the parent and slot label for the new
        // installation.
        const auto current = steps_->assembly().currentMembership(oldChild.id);
        if (!current) throw OperationRefused("«" + oldChild.displayName + "» сейчас ни в чём не установлен");
        Json replacement = Json::object();
        replacement["old_device_id"] = oldChild.id;
        replacement["new_device_id"] = newChild.id;
        Json details = Json::object();
        // The same object goes into both events, so the journal of either device names the old and
        // the new one.
        details["replacement"] = replacement;
        // Removing the old device first frees its place; otherwise requireFreeSlot would find it
        // still occupied.
        Removal removal = removeAt(*steps_, context, oldChild.id, details);
        Installation installation = installAt(*steps_, context, removal.at, newChild.id,
                                              current->parentDeviceId, current->slotLabel, details);

        // Unlike move, the whole exchange is a single outbox operation, so no next operation is
        // started and one payload carries the ids of both memberships and both events.
        Json payload = Json::object();
        payload["old_membership_id"] = removal.membership.id;
        payload["new_membership_id"] = installation.membership.id;
        payload["parent_device_id"] = current->parentDeviceId;
        payload["old_child_device_id"] = oldChild.id;
        payload["new_child_device_id"] = newChild.id;
        payload["child_device_id"] = oldChild.id;
        payload["slot_label"] = jsonOrNull(current->slotLabel);
        // One time serves both halves: the old membership ends at the moment the new one starts.
        payload["at"] = formatInstant(removal.at);
        payload["remove_event_id"] = removal.event.id;
        payload["install_event_id"] = installation.event.id;
        payload["new_child_name"] = newChild.displayName;
        payload["actor_text"] = jsonOrNull(context.actorText());
        steps_->enqueue(context, OutboxKind::replace, payload);
        return std::make_pair(std::move(removal.membership), std::move(installation.membership));
    });
}

}  // namespace norvane
