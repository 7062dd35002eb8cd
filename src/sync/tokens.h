#pragma once

#include <optional>
#include <string>

#include "common/instant.h"
#include "common/json.h"

namespace norvane {

// The sign-in token pair.
struct Tokens {
    std::string access;
    std::string refresh;
    Instant accessExpiresAt;
    Instant refreshExpiresAt;

    bool operator==(const Tokens&) const = default;

    // {"access", "refresh", "access_expires_at", "refresh_expires_at"}, the times as ISO-8601 UTC text.
    Json toJson() const;
    // Nothing for anything but an object with the four members as texts and both times parsable.
    static std::optional<Tokens> fromJson(const Json& value);
};

}  // namespace norvane
