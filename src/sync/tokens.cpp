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
    if (!value.is_object()) return std::nullopt;
    for (const char* key : {"access", "refresh", "access_expires_at", "refresh_expires_at"}) {
        const auto member = value.find(key);
        if (member == value.end() || !member->is_string()) return std::nullopt;
    }
    const auto accessExpiresAt = parseInstant(value["access_expires_at"].get_ref<const std::string&>());
    const auto refreshExpiresAt = parseInstant(value["refresh_expires_at"].get_ref<const std::string&>());
    if (!accessExpiresAt || !refreshExpiresAt) return std::nullopt;
    return Tokens{value["access"].get<std::string>(), value["refresh"].get<std::string>(), *accessExpiresAt,
                  *refreshExpiresAt};
}

}  // namespace norvane
