/*
 * Works out what a journal entry shows once its corrections are applied. effectiveEvent starts
 * from the entry's own text and date, parses the corrections one after another and lets each value
 * found overwrite the one before, so the caller's order decides the result. Parsing turns
 * unreadable details into empty fields, and such a correction stays in the list without changing
 * anything.
 */
#include "domain/effective_event.h"

#include <nlohmann/json.hpp>

#include "common/errors.h"

namespace norvane {

namespace {

bool isTextOrNull(const Json& value) { return value.is_string() || value.is_null(); }

}  // namespace

// The static is built on first use and lives until the program ends, so the returned reference
// stays valid.
const CorrectionFields& CorrectionFields::nothing() {
    static const CorrectionFields value;
    return value;
}

CorrectionFields CorrectionFields::parse(const DeviceEvent& correction) {
    if (!correction.detailsJson) return nothing();
    const std::optional<Json> details = parseJson(*correction.detailsJson);
    if (!details || !details->is_object()) return nothing();
    const auto fields = details->find("fields");
    if (fields == details->end() || !fields->is_object()) return nothing();

    std::optional<std::string> description;
    const auto text = fields->find("description");
    if (text != fields->end() && text->is_object() && text->contains("new")) {
        const Json& value = (*text)["new"];
        // A new text of another type makes the whole correction unreadable.
        if (!isTextOrNull(value)) return nothing();
        // A null passes the check above but sets nothing, so an earlier text stays; an empty
        // string is a value and replaces it.
        if (value.is_string()) description = value.get<std::string>();
    }

    std::optional<EventDate> date;
    const auto occurred = fields->find("occurred");
    if (occurred != fields->end() && occurred->is_object()) {
        const auto value = occurred->find("new");
        // Unlike a bad text, a date that cannot be read drops only itself: the description found
        // above still counts.
        if (value != occurred->end() && value->is_object()) date = dateFrom(*value);
    }
    return CorrectionFields(std::move(description), date);
}

std::optional<EventDate> CorrectionFields::dateFrom(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    const auto estimatedAt = object.find("estimated");
    const bool estimated =
        estimatedAt != object.end() && estimatedAt->is_boolean() && estimatedAt->get<bool>();
    const std::optional<std::string> precision = textMemberOf(object, "precision");
    if (!precision) return std::nullopt;
    // Tested before occurred_at is read, since an unknown date needs no instant; the estimated
    // flag is dropped here.
    if (*precision == "unknown") return EventDate();
    const std::optional<std::string> instantText = textMemberOf(object, "occurred_at");
    if (!instantText) return std::nullopt;
    const std::optional<Instant> instant = parseInstant(*instantText);
    if (!instant) return std::nullopt;

    // The calendar parts are taken in UTC. floor rounds towards the past, so one hour before
    // 1970-01-01 gives 1969-12-31, where truncation would give 1970-01-01.
    const std::chrono::year_month_day utc{std::chrono::floor<std::chrono::days>(*instant)};
    const int year = int(utc.year());
    const int month = int(unsigned(utc.month()));
    const int day = int(unsigned(utc.day()));
    try {
        if (precision == "year") return EventDate::year(year, estimated);
        if (precision == "month") return EventDate::month(year, month, estimated);
        if (precision == "day") return EventDate::day(year, month, day, estimated);
        if (precision == "exact") return EventDate::exact(*instant, estimated);
    } catch (const OperationRefused&) {
        // A date refused by EventDate counts as unreadable, which keeps parse from failing on it.
        return std::nullopt;
    }
    return std::nullopt;
}

EffectiveEvent::EffectiveEvent(DeviceEvent event, std::optional<std::string> description, EventDate date,
                               std::vector<DeviceEvent> corrections)
    : event_(std::move(event)),
      description_(std::move(description)),
      date_(std::move(date)),
      corrections_(std::move(corrections)) {
    // Reads the member because the parameter has been moved from. A readable date sets the flag
    // even if it equals the entry's own.
    for (const DeviceEvent& correction : corrections_) {
        if (CorrectionFields::parse(correction).date()) {
            dateCorrected_ = true;
            break;
        }
    }
}

EffectiveEvent effectiveEvent(const DeviceEvent& entry, const std::vector<DeviceEvent>& corrections) {
    std::optional<std::string> description = entry.description;
    EventDate date = EventDate::of(entry);
    for (const DeviceEvent& correction : corrections) {
        const CorrectionFields fields = CorrectionFields::parse(correction);
        // With a first correction carrying only a text and a second only a date, the result takes
        // the text from the first and the date from the second.
        if (fields.description()) description = fields.description();
        if (fields.date()) date = *fields.date();
    }
    return EffectiveEvent(entry, std::move(description), date, corrections);
}

}  // namespace norvane
