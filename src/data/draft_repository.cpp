/*
 * Keeps one quick-entry draft per device as JSON text in the drafts table. A save first decides
 * whether any value is worth keeping, then opens a transaction that discards, inserts or updates
 * the row through the same lookup and delete that callers use. Reading back is separate: a found
 * row goes through payloadOf, which parses its text.
 */
#include "data/draft_repository.h"

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/text.h"
#include "data/app_database.h"
#include "data/identifiers.h"

namespace norvane {

namespace {

// Only null and blank text count as nothing: {"a": null, "b": " "} deletes the draft, while {"a":
// false}, 0 or an empty list keeps it.
bool holdsSomething(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_string()) return !isBlank(value.get_ref<const std::string&>());
    return true;
}

}  // namespace

DraftRepository::DraftRepository(AppDatabase& db, Clock now) : db_(db), now_(std::move(now)) {}

std::optional<Draft> DraftRepository::find(const std::string& deviceId) {
    return db_.drafts().selectOne("device_id = ? AND kind = ?", params(deviceId, quickEntryKind));
}

void DraftRepository::save(const std::string& deviceId, const Json& payload) {
    // Checked before the transaction, so a refused payload leaves the stored draft untouched.
    if (!payload.is_object()) throw InvalidDataError("Черновик записи должен быть объектом JSON");
    bool anything = false;
    for (const auto& [key, value] : payload.items()) {
        if (holdsSomething(value)) {
            anything = true;
            break;
        }
    }
    db_.transaction([&] {
        if (!anything) {
            discard(deviceId, quickEntryKind);
            return;
        }
        const auto existing = find(deviceId);
        const Instant now = now_();
        const std::string text = dumpJson(payload);
        if (!existing) {
            DraftsCompanion row =
                DraftsCompanion::insert(newUuid(), std::string(quickEntryKind), text, now, now);
            row.deviceId = deviceId;
            db_.drafts().insert(row);
        } else {
            // Only the text and the update time are set, so the row keeps its id.
            DraftsCompanion change;
            change.payload = text;
            change.updatedAt = now;
            db_.drafts().update(change, "id = ?", params(existing->id));
        }
    });
}

void DraftRepository::discard(const std::string& deviceId, std::string_view kind) {
    db_.drafts().deleteWhere("device_id = ? AND kind = ?", params(deviceId, kind));
}

Json DraftRepository::payloadOf(const Draft& draft) {
    // The payload is our own text, so depth is not limited beyond the reader's default.
    auto parsed = parseJson(draft.payload, 512);
    if (!parsed) throw InvalidDataError("Черновик записи повреждён: его текст не является JSON");
    if (!parsed->is_object()) return Json::object();
    return std::move(*parsed);
}

}  // namespace norvane
