/*
 * Converts the token pair to a JSON object and back, with the same four member names in both
 * directions.
 */
#include "sync/tokens.h"

#include <nlohmann/json.hpp>

namespace norvane {

Json Tokens::toJson() const {
    Json value = Json::object();
    value["access"] = access;
    value["refresh"] = refresh;
    value["access_expires_at"] = formatInstant(accessExpiresAt);
    value["refresh_expires_at"] = formatInstant(refreshExpiresAt);
    return value;
}

std::optional<Tokens> Tokens::fromJson(const Json& value) {
    const auto access = textMemberOf(value, "access");
    const auto refresh = textMemberOf(value, "refresh");
    const auto accessText = textMemberOf(value, "access_expires_at");
    const auto refreshText = textMemberOf(value, "refresh_expires_at");
    // All or nothing: one absent member rejects the whole pair, so a caller never gets a token
    // without its expiry time.
    if (!access || !refresh || !accessText || !refreshText) return std::nullopt;
    const auto accessExpiresAt = parseInstant(*accessText);
    const auto refreshExpiresAt = parseInstant(*refreshText);
    // Only after this check may both times be dereferenced below.
    if (!accessExpiresAt || !refreshExpiresAt) return std::nullopt;
    return Tokens{*access, *refresh, *accessExpiresAt, *refreshExpiresAt};
}

}  // namespace norvane
