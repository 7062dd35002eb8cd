/*
 * Reads and writes JSON that may come from outside, reporting bad input through empty results
 * instead of exceptions. parseJson and jsonFaultOf run the same depth check, the second with the
 * parser's exceptions on, to learn why a text was refused. The member readers all go through
 * memberOf, so a value that is no object behaves like one lacking the key.
 */
#include "common/json.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "common/text.h"

namespace norvane {

std::string dumpJson(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Json> parseJson(std::string_view text, int maxDepth) {
    bool tooDeep = false;
    // The outermost value has depth 0, so with maxDepth 1 the text [1] is taken and [[1]] refused.
    // Once the limit is crossed, the callback rejects all that follows, and the parser stores
    // nothing more while it reads on.
    auto callback = [&](int depth, Json::parse_event_t, Json&) {
        if (depth > maxDepth) tooDeep = true;
        return !tooDeep;
    };
    // The last argument turns exceptions off: a syntax error comes back as a discarded value.
    Json result = Json::parse(text.begin(), text.end(), callback, false);
    if (tooDeep || result.is_discarded()) return std::nullopt;
    return result;
}

std::optional<JsonFault> jsonFaultOf(std::string_view text, int maxDepth) {
    // isBlank knows more whitespace than JSON does, so a lone no-break space counts as empty, not
    // malformed.
    if (isBlank(text)) return JsonFault::empty;
    bool tooDeep = false;
    auto callback = [&](int depth, Json::parse_event_t, Json&) {
        if (depth > maxDepth) tooDeep = true;
        return !tooDeep;
    };
    try {
        const Json parsed = Json::parse(text.begin(), text.end(), callback, true);
        if (!tooDeep && parsed.is_discarded()) return JsonFault::malformed;
    } catch (const Json::parse_error& error) {
        // Parsing goes on after the limit is crossed, so a syntax error can still follow; the
        // depth is reported first.
        if (tooDeep) return JsonFault::tooDeep;
        // The reader counts the end of the text as one byte more: the value was still open when it came.
        return error.byte > text.size() ? JsonFault::cutOff : JsonFault::malformed;
    } catch (const Json::exception&) {
        // A number too large for a double, such as 1e999, throws out_of_range and not parse_error.
        return tooDeep ? JsonFault::tooDeep : JsonFault::malformed;
    }
    if (tooDeep) return JsonFault::tooDeep;
    return std::nullopt;
}

Json jsonOrNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
Json jsonOrNull(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }
Json jsonOrNull(const std::optional<Instant>& value) {
    return value ? Json(formatInstant(*value)) : Json(nullptr);
}

std::optional<std::int64_t> jsonToInt64(const Json& value) {
    if (value.is_number_integer()) {
        // is_number_integer is true for unsigned values too. They are tested apart because one
        // above INT64_MAX would turn negative in the cast.
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) return wholeNumberOf(value.get<double>());
    return std::nullopt;
}

std::optional<std::int64_t> wholeNumberOf(double value) {
    const double d = std::trunc(value);
    // 2^63 is exactly representable; anything at or beyond it does not fit. A double of exactly -2^63 is
    // also what every written number a little below it rounds to, so it is refused as well.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d <= -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

const Json* memberOf(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

const Json& memberOrNull(const Json& value, std::string_view key) {
    // Static, so the returned reference outlives the call. Callers cannot tell a missing member
    // from one that holds null.
    static const Json null = nullptr;
    const Json* found = memberOf(value, key);
    return found != nullptr ? *found : null;
}

std::optional<std::string_view> textViewMemberOf(const Json& value, std::string_view key) {
    const Json* member = memberOf(value, key);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    return std::string_view(member->get_ref<const std::string&>());
}

std::optional<std::string> textMemberOf(const Json& value, std::string_view key) {
    const auto text = textViewMemberOf(value, key);
    if (!text) return std::nullopt;
    return std::string(*text);
}

std::optional<std::int64_t> integerMemberOf(const Json& value, std::string_view key) {
    const Json* member = memberOf(value, key);
    // The type is checked first because jsonToInt64 alone would cut 7.5 to 7.
    if (member == nullptr || !member->is_number_integer()) return std::nullopt;
    return jsonToInt64(*member);
}

}  // namespace norvane
