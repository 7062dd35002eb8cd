#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/instant.h"
#include "common/json.h"
#include "data/schema.h"

namespace norvane {

class AppDatabase;

// The unfinished quick entries, one per device. Drafts stay on this device: no audit record, no outbox.
class DraftRepository {
  public:
    static constexpr std::string_view quickEntryKind = "quick_entry";

    explicit DraftRepository(AppDatabase& db, Clock now = systemClock());

    // The device's quick-entry draft, if any.
    std::optional<Draft> find(const std::string& deviceId);
    // Writes the device's quick-entry draft from a JSON object, or deletes it when no value of the object
    // holds anything (every value null or blank text). Find and write are one transaction, so overlapping
    // saves leave one draft.
    void save(const std::string& deviceId, const Json& payload);
    // Deletes every draft of the device with that kind.
    void discard(const std::string& deviceId, std::string_view kind);
    // The payload as a JSON object; any other JSON value gives an empty object. A payload that is not JSON
    // fails with InvalidDataError.
    static Json payloadOf(const Draft& draft);

  private:
    AppDatabase& db_;
    Clock now_;
};

}  // namespace norvane
