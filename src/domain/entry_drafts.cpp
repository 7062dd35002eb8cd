/*
 * Passes each call on to a DraftRepository built for that call from the stored database pointer
 * and clock, so no draft is cached here between calls.
 */
#include "domain/entry_drafts.h"

#include <nlohmann/json.hpp>

#include "data/draft_repository.h"

namespace norvane {

// The header spells the kind out itself; if the two constants drifted apart, the build would stop
// here.
static_assert(EntryDrafts::quickEntryKind == DraftRepository::quickEntryKind);

std::optional<Draft> EntryDrafts::find(const std::string& deviceId) const {
    return DraftRepository(*db_, now_).find(deviceId);
}

void EntryDrafts::save(const std::string& deviceId, const Json& payload) const {
    DraftRepository(*db_, now_).save(deviceId, payload);
}

void EntryDrafts::discard(const std::string& deviceId, std::string_view kind) const {
    DraftRepository(*db_, now_).discard(deviceId, kind);
}

Json EntryDrafts::payloadOf(const Draft& draft) { return DraftRepository::payloadOf(draft); }

}  // namespace norvane
