#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace norvane {

// A photo picked for a journal entry that is not saved yet.
struct StagedPhoto {
    std::string key;   // "staging", the entry key and the staged file's name
    std::string name;  // the picked file's name

    Json toJson() const;
    // Nothing unless value is an object with a non-empty text under "key"; a missing name becomes "файл".
    static std::optional<StagedPhoto> fromJson(const Json& value);
    bool operator==(const StagedPhoto&) const = default;
};

}  // namespace norvane
