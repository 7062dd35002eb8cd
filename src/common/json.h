#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/instant.h"

namespace norvane {

// Every payload, detail and audit value is built in insertion order.
using Json = nlohmann::ordered_json;

// Compact text, non-ASCII unescaped; invalid UTF-8 is replaced rather than thrown on.
std::string dumpJson(const Json& value);

// Parses outside input: never throws, refuses nesting deeper than maxDepth.
std::optional<Json> parseJson(std::string_view text, int maxDepth = 64);

// Why parseJson refuses a text.
enum class JsonFault {
    empty,      // nothing but blanks
    cutOff,     // the text ends before its value does: a file written or fetched only in part
    tooDeep,    // nested deeper than maxDepth
    malformed,  // anything else that is not JSON
};
// Nothing when parseJson(text, maxDepth) takes the text.
std::optional<JsonFault> jsonFaultOf(std::string_view text, int maxDepth = 64);

// A double cut towards zero, when it is finite and fits a 64-bit integer.
std::optional<std::int64_t> wholeNumberOf(double value);

// The value, or JSON null when there is none; an instant as its ISO text.
Json jsonOrNull(const std::optional<std::string>& value);
Json jsonOrNull(const std::optional<std::int64_t>& value);
Json jsonOrNull(const std::optional<Instant>& value);

// The member, or nullptr when the value is no object or lacks it.
const Json* memberOf(const Json& value, std::string_view key);
// The member, or JSON null when the value is no object or lacks it.
const Json& memberOrNull(const Json& value, std::string_view key);

// Range-checked reading of a JSON number as a whole number (a fraction is cut towards zero).
std::optional<std::int64_t> jsonToInt64(const Json& value);

// The one way to read a member of outside input. A text member: nothing when the value is no object, lacks
// the member or holds anything but a JSON string there.
std::optional<std::string> textMemberOf(const Json& value, std::string_view key);
// The same member seen in place, valid while value lives: for readers of many payloads that keep no copy.
std::optional<std::string_view> textViewMemberOf(const Json& value, std::string_view key);
// An integer member: nothing unless the member is a JSON integer within the 64-bit range (7.5 and 7.0 are
// numbers, not integers).
std::optional<std::int64_t> integerMemberOf(const Json& value, std::string_view key);

}  // namespace norvane
