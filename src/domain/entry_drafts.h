#pragma once

// The screens' door to the unfinished quick entries (data/draft_repository.h), one per device. Blocking: runs
// in a job of the register.

#include <optional>
#include <string>
#include <string_view>

#include "common/instant.h"
#include "common/json.h"
#include "records/rows.h"

namespace norvane {

class AppDatabase;

class EntryDrafts {
  public:
    static constexpr std::string_view quickEntryKind = "quick_entry";

    EntryDrafts(AppDatabase& db, Clock now) : db_(&db), now_(std::move(now)) {}

    // The device's quick-entry draft, if any.
    std::optional<Draft> find(const std::string& deviceId) const;
    // Writes the device's quick-entry draft from a JSON object, or deletes it when no value of the object
    // holds anything.
    void save(const std::string& deviceId, const Json& payload) const;
    // Deletes every draft of the device with that kind.
    void discard(const std::string& deviceId, std::string_view kind) const;
    // The payload as a JSON object; any other JSON value gives an empty object. A payload that is not JSON
    // fails with InvalidDataError.
    static Json payloadOf(const Draft& draft);

  private:
    AppDatabase* db_;
    Clock now_;
};

}  // namespace norvane
