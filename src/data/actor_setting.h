#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norvane {

class AppDatabase;

// The actor's signature (app_settings key "actor_text"), stamped on events, audit records and payloads.
class ActorSetting {
  public:
    static constexpr const char* key = "actor_text";

    explicit ActorSetting(AppDatabase& db) : db_(&db) {}

    // The stored signature trimmed, or nothing when none is set or it is blank. A single read: it needs
    // no transaction, and inside an operation it reads within the operation's one.
    std::optional<std::string> read() const;
    // Stores the trimmed text, or removes the setting when it is blank. Inside a caller's transaction it
    // commits or rolls back with it; outside one it commits on its own.
    void write(std::string_view text);

  private:
    AppDatabase* db_;
};

}  // namespace norvane
