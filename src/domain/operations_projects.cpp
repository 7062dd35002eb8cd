// Projects and orders, and the dated links of devices to them.

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/text.h"
#include "data/identifiers.h"
#include "data/sql_rules.h"
#include "domain/operations.h"
#include "domain/operations_internal.h"

namespace norvane {

namespace {

// Text that is blank after trimming becomes null, so an optional field left empty is stored as
// null and not as an empty string: "  " gives none, " A-1 " gives "A-1".
std::optional<std::string> trimmedOrNull(std::string_view text) {
    std::string trimmed = trimText(text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Absence passes through, so the normalized code is null exactly when the code itself is null.
std::optional<std::string> normalizedOrNull(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return normalizeName(*text);
}

// The project dialog's fields in their stored form.
struct ProjectFields {
    std::string name;
    std::optional<std::string> code;
    std::optional<std::string> description;

    // Only the code and the description turn blank text into null. The name may come out empty,
    // and createProject and updateProject both refuse that before they start their write.
    ProjectFields(std::string_view name, std::string_view code, std::string_view description)
        : name(collapseSpaces(name)), code(trimmedOrNull(code)), description(trimmedOrNull(description)) {}
};

// The returned row is a snapshot of the moment of the call. Code that changes the project must
// read it again to see the new state, as updateProject does at its end.
Project requireProject(OperationSteps& steps, const std::string& projectId) {
    auto project = steps.db().projects().selectOne("id = ?", params(projectId));
    if (!project) throw OperationRefused("Проект не найден");
    return std::move(*project);
}

// Codes are compared in normalized form, so two spellings that normalize alike clash. projectId is
// the project being edited, or none for a new one. A missing code never clashes, so several
// projects may go without one.
void requireFreeCode(OperationSteps& steps, const std::optional<std::string>& code,
                     const std::optional<std::string>& projectId) {
    if (!code) return;
    // Only another holder blocks the code, so a project keeps its own code even beside stored duplicates.
    const auto holder =
        projectId ? steps.db().projects().selectOne("code_normalized = ? AND id <> ?",
                                                    params(normalizeName(*code), *projectId))
                  : steps.db().projects().selectOne("code_normalized = ?", params(normalizeName(*code)));
    if (holder) {
        // The message quotes the holder's own spelling, which may differ from the typed one
        // because the match is on the normalized form.
        throw OperationRefused("Шифр «" + holder->code.value_or("") + "» уже у проекта «" + holder->name +
                               "». Откройте тот проект или укажите другой шифр");
    }
}

// Keeps the hierarchy two levels deep, projects with orders directly below them, by looking both
// up from the new parent and down from the edited project. A null `edited` means the project is
// being created.
void requireParent(OperationSteps& steps, const std::string& parentId, const Project* edited) {
    const Project parent = requireProject(steps, parentId);
    // This is asked only when a parent is newly set. A project whose parent was archived later can
    // still be edited, because updateProject skips this function while the parent stays the same.
    if (parent.archivedAt) {
        throw OperationRefused("Проект «" + parent.name + "» в архиве: заказ в него добавлять нельзя");
    }
    // The upward check: if B is already an order of A, putting C under B would make a third level.
    if (parent.parentId) {
        throw OperationRefused("«" + parent.name + "» сам является заказом: заказ в заказ не вкладывается");
    }
    // A project not yet inserted can be neither its own parent nor the parent of others, so the
    // remaining checks concern edits alone.
    if (edited == nullptr) return;
    if (parent.id == edited->id) throw OperationRefused("Проект не может входить сам в себя");
    // The downward check: if A already has order B, moving A under C would give the chain C, A, B.
    if (steps.db().projects().selectOne("parent_id = ?", params(edited->id))) {
        throw OperationRefused("У проекта «" + edited->name +
                               "» есть заказы: его нельзя сделать заказом другого проекта");
    }
}

}  // namespace

// The name is checked first because that needs no database. The other checks, the insert, the
// audit entry and the queued operation share one run call and one instant, so created_at and the
// payload's "at" come from the same moment.
Project Operations::createProject(const NewProject& input) {
    const ProjectFields fields(input.name, input.code, input.description);
    if (fields.name.empty()) {
        throw OperationRefused(input.parentId ? "Укажите название заказа" : "Укажите название проекта");
    }
    return steps_->run([&](WriteContext& context) {
        const Instant at = context.at();
        requireFreeCode(*steps_, fields.code, std::nullopt);
        if (input.parentId) requireParent(*steps_, *input.parentId, nullptr);
        // The id is generated here, so the audit entry and the queued operation can refer to the
        // project at once.
        auto row = ProjectsCompanion::insert(newUuid(), fields.name, normalizeName(fields.name));
        row.code = fields.code;
        row.codeNormalized = normalizedOrNull(fields.code);
        row.description = fields.description;
        row.parentId = input.parentId;
        row.createdAt = at;
        // The audit entry and the payload are built from the returned row and not from the input,
        // so they report what the table holds.
        const Project project = steps_->db().projects().insertReturning(row);

        Json values = Json::object();
        values["name"] = project.name;
        values["code"] = jsonOrNull(project.code);
        values["parent_id"] = jsonOrNull(project.parentId);
        AuditWriter::write(
            context,
            {.entityKind = "projects", .entityId = project.id, .newValues = values, .operation = "insert"});

        Json payload = Json::object();
        payload["project_id"] = project.id;
        payload["name"] = project.name;
        payload["code"] = jsonOrNull(project.code);
        payload["description"] = jsonOrNull(project.description);
        payload["parent_id"] = jsonOrNull(project.parentId);
        payload["at"] = formatInstant(at);
        payload["actor_text"] = jsonOrNull(context.actorText());
        steps_->enqueue(context, OutboxKind::createProject, payload);
        return project;
    });
}

// The edit carries the whole form, not a patch: a blank code or a missing parent clears the stored
// one. Each field is compared with the stored row, and only the differences reach the audit entry
// and the payload.
Project Operations::updateProject(const std::string& projectId, const ProjectEdit& edit) {
    const ProjectFields fields(edit.name, edit.code, edit.description);
    if (fields.name.empty()) throw OperationRefused("Название не может быть пустым");
    return steps_->run([&](WriteContext& context) {
        const Instant at = context.at();
        const Project stored = requireProject(*steps_, projectId);

        // Both objects get the same keys. Renaming "A" to "B" gives {"name": "B"} in `changed` and
        // {"name": "A"} in `was`.
        Json changed = Json::object();
        Json was = Json::object();
        if (fields.name != stored.name) {
            changed["name"] = fields.name;
            was["name"] = stored.name;
        }
        if (fields.code != stored.code) {
            // The check runs only for a changed code, so a project whose stored code duplicates
            // another's can still be renamed or archived. Passing its own id lets it respell its
            // code without blocking itself.
            requireFreeCode(*steps_, fields.code, stored.id);
            changed["code"] = jsonOrNull(fields.code);
            was["code"] = jsonOrNull(stored.code);
        }
        if (fields.description != stored.description) {
            changed["description"] = jsonOrNull(fields.description);
            was["description"] = jsonOrNull(stored.description);
        }
        if (edit.parentId != stored.parentId) {
            // Detaching from a parent needs no check, since a project without a parent cannot
            // break the two levels.
            if (edit.parentId) requireParent(*steps_, *edit.parentId, &stored);
            changed["parent_id"] = jsonOrNull(edit.parentId);
            was["parent_id"] = jsonOrNull(stored.parentId);
        }
        // The form holds a flag while the table holds a moment, so the two are compared by whether
        // the moment is present.
        const bool wasArchived = stored.archivedAt.has_value();
        if (edit.archived != wasArchived) {
            changed["archived"] = edit.archived;
            was["archived"] = wasArchived;
        }
        // Saving an unchanged form ends here, with no update, audit entry or queued operation.
        if (changed.empty()) return stored;
        // The row update sets the editable columns together, changed or not. The normalized forms
        // are recomputed along with their sources so that the pairs stay in step.
        ProjectsCompanion update;
        update.name = fields.name;
        update.nameNormalized = normalizeName(fields.name);
        update.code = fields.code;
        update.codeNormalized = normalizedOrNull(fields.code);
        update.description = fields.description;
        update.parentId = edit.parentId;
        // Restoring clears the moment. A project that was already archived keeps its first moment,
        // so editing its name does not shift the archive date; one archived now gets the current
        // moment in whole seconds.
        if (!edit.archived) {
            update.archivedAt = std::nullopt;
        } else {
            update.archivedAt = stored.archivedAt ? *stored.archivedAt : steps_->wholeSecondsOf(at);
        }
        steps_->db().projects().update(update, "id = ?", params(stored.id));

        AuditWriter::write(context, {.entityKind = "projects",
                                     .entityId = stored.id,
                                     .newValues = changed,
                                     .operation = "update",
                                     .oldValues = &was});

        Json payload = Json::object();
        payload["project_id"] = stored.id;
        // New values lie directly beside project_id, while the old ones are nested under "was", so
        // equal keys do not collide.
        for (const auto& [key, value] : changed.items()) payload[key] = value;
        payload["was"] = was;
        // The name goes along even when it did not change, since "name" is present only after a
        // rename.
        payload["label"] = fields.name;
        payload["at"] = formatInstant(at);
        payload["actor_text"] = jsonOrNull(context.actorText());
        steps_->enqueue(context, OutboxKind::updateProject, payload);
        return requireProject(*steps_, stored.id);
    });
}

// Only an active link of the same pair blocks the assignment. A device may therefore be linked to
// several projects at once, and may return to a project after its earlier link has ended, each
// time with a new row.
ProjectDeviceLink Operations::assignToProject(const std::string& deviceId, const std::string& projectId) {
    return steps_->run([&](WriteContext& context) {
        const Instant at = context.at();
        const Project project = requireProject(*steps_, projectId);
        const Device device = steps_->requireEditable(deviceId);
        if (project.archivedAt) {
            throw OperationRefused("Проект «" + project.name + "» в архиве: назначать в него нельзя");
        }
        static constexpr std::string_view ofPair = "project_id = ? AND device_id = ? AND ";
        if (steps_->db().projectDeviceLinks().selectOne(sql::joined<ofPair, sql::activeProjectLink>,
                                                        params(project.id, device.id))) {
            throw OperationRefused("«" + device.displayName + "» уже назначен проекту «" + project.name +
                                   "»");
        }
        // The start is kept in whole seconds, and this one value goes to the row, the audit entry
        // and the payload. created_at takes the instant as it came.
        const Instant linkedFrom = steps_->wholeSecondsOf(at);
        auto row = ProjectDeviceLinksCompanion::insert(newUuid(), project.id, device.id);
        row.linkedFrom = linkedFrom;
        row.linkedTo = std::nullopt;
        row.description = std::nullopt;
        row.createdAt = at;
        const ProjectDeviceLink link = steps_->db().projectDeviceLinks().insertReturning(row);

        Json values = Json::object();
        values["project_id"] = project.id;
        values["device_id"] = device.id;
        values["linked_from"] = formatInstant(linkedFrom);
        AuditWriter::write(context, {.entityKind = "project_device_links",
                                     .entityId = link.id,
                                     .newValues = values,
                                     .operation = "insert"});

        Json payload = Json::object();
        payload["link_id"] = link.id;
        payload["project_id"] = project.id;
        payload["device_id"] = device.id;
        payload["description"] = nullptr;
        payload["at"] = formatInstant(linkedFrom);
        payload["actor_text"] = jsonOrNull(context.actorText());
        steps_->enqueue(context, OutboxKind::assignToProject, payload);
        return link;
    });
}

// The link is ended and not deleted, so the row remains as a record of the period.
ProjectDeviceLink Operations::unassignFromProject(const std::string& linkId) {
    return steps_->run([&](WriteContext& context) {
        const Instant at = context.at();
        // Whole seconds, to match linked_from. A link begun at 12:00:05 and removed within that
        // second has `now` equal to its start, so its end becomes 12:00:06.
        const Instant now = steps_->wholeSecondsOf(at);
        const auto link = steps_->db().projectDeviceLinks().selectOne("id = ?", params(linkId));
        if (!link) throw OperationRefused("Назначение не найдено");
        // Refusing a second removal keeps the first recorded end from being overwritten.
        if (!sql::isActiveProjectLink(*link)) throw OperationRefused("Назначение уже снято");
        // The end must lie after the start, also when the start came from a clock that ran ahead.
        const Instant end =
            !link->linkedFrom || now > *link->linkedFrom ? now : *link->linkedFrom + std::chrono::seconds(1);
        ProjectDeviceLinksCompanion update;
        update.linkedTo = end;
        steps_->db().projectDeviceLinks().update(update, "id = ?", params(link->id));

        Json values = Json::object();
        values["linked_to"] = formatInstant(end);
        Json old = Json::object();
        old["linked_to"] = nullptr;
        AuditWriter::write(context, {.entityKind = "project_device_links",
                                     .entityId = link->id,
                                     .newValues = values,
                                     .operation = "update",
                                     .oldValues = &old});

        Json payload = Json::object();
        payload["link_id"] = link->id;
        // The payload carries the end as stored, including the added second, so it agrees with the
        // row.
        payload["at"] = formatInstant(end);
        payload["actor_text"] = jsonOrNull(context.actorText());
        steps_->enqueue(context, OutboxKind::unassignFromProject, payload);
        return *steps_->db().projectDeviceLinks().selectOne("id = ?", params(link->id));
    });
}

}  // namespace norvane
