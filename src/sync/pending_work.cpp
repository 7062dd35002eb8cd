#include "sync/pending_work.h"

#include <nlohmann/json.hpp>

#include "common/uuid_form.h"
#include "data/app_database.h"
#include "domain/entry_saver.h"
#include "domain/register_storage.h"
#include "sync/sync_engine.h"
#include "sync/sync_settings.h"

namespace norvane {

PendingWork::PendingWork(const Register& reg, FileStore& files) : PendingWork(storageOf(reg), files) {}

PendingView PendingWork::load() {
    PendingView view;
    view.state = PendingQueries(*db_).load();
    // One read for the devices of all drafts, however many there are.
    std::vector<std::string> deviceIds;
    for (const Draft& draft : view.state.drafts) {
        if (draft.deviceId) deviceIds.push_back(*draft.deviceId);
    }
    if (!deviceIds.empty()) {
        for (const Device& device : db_->devices().select("id" + std::string(inIdList), {idList(deviceIds)}))
            view.deviceNames[device.id] = device.displayName;
    }
    view.refused = db_->heldChanges().select("reason <> ?", params(std::string(heldForUnsettledReason)),
                                             "cursor, rowid");
    view.bound = SyncSettings(*db_).isBound();
    return view;
}

std::optional<std::string> PendingWork::entryIdOf(const Draft& draft) {
    // The payload is outside input kept on disk: an empty or crafted id must not name a staging folder.
    const std::optional<Json> payload = parseJson(draft.payload);
    if (const auto eventId = payload ? textMemberOf(*payload, "event_id") : std::nullopt;
        eventId && isUuidForm(*eventId))
        return eventId;
    if (isUuidForm(draft.id)) return draft.id;
    return std::nullopt;
}

void PendingWork::deleteDraft(const Draft& draft) {
    if (!draft.deviceId) return;
    const std::optional<std::string> entryId = entryIdOf(draft);
    // Without an entry id only the drafts go: the saver clears no staging folder for an id of another form.
    EntrySaver(*db_, *files_).discardDraft(*draft.deviceId, draft.kind, entryId.value_or(std::string()));
}

}  // namespace norvane
