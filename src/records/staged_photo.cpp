/*
 * Turns a picked photo into JSON and back, refusing a value without a usable key but giving a
 * default to a missing or non-text name.
 */
#include "records/staged_photo.h"

#include <nlohmann/json.hpp>

namespace norvane {

Json StagedPhoto::toJson() const { return Json{{"key", key}, {"name", name}}; }

std::optional<StagedPhoto> StagedPhoto::fromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto key = value.find("key");
    // get_ref throws on another type, so is_string has to be tested first.
    if (key == value.end() || !key->is_string() || key->get_ref<const std::string&>().empty())
        return std::nullopt;
    const auto name = value.find("name");
    return StagedPhoto{key->get<std::string>(), name != value.end() && name->is_string()
                                                    ? name->get<std::string>()
                                                    : std::string("файл")};
}

}  // namespace norvane
