#pragma once

// A journal entry is never changed in place: a correction is a further event naming the entry it corrects
// and carrying new values. What a list shows is the entry with all its corrections applied.

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "domain/partial_dates.h"
#include "records/rows.h"

namespace norvane {

// The new values one correction carries.
class CorrectionFields {
  public:
    CorrectionFields() = default;
    CorrectionFields(std::optional<std::string> description, std::optional<EventDate> date)
        : description_(std::move(description)), date_(std::move(date)) {}

    // Both values none.
    static const CorrectionFields& nothing();
    // Never fails: details that cannot be read carry nothing.
    static CorrectionFields parse(const DeviceEvent& correction);
    // A date in its JSON form ({"occurred_at", "precision", "estimated"}); none when it cannot be read.
    static std::optional<EventDate> dateFrom(const Json& object);

    const std::optional<std::string>& description() const { return description_; }
    const std::optional<EventDate>& date() const { return date_; }

    bool operator==(const CorrectionFields&) const = default;

  private:
    std::optional<std::string> description_;
    std::optional<EventDate> date_;
};

class EffectiveEvent {
  public:
    EffectiveEvent(DeviceEvent event, std::optional<std::string> description, EventDate date,
                   std::vector<DeviceEvent> corrections);

    // The corrected entry as stored.
    const DeviceEvent& event() const { return event_; }
    const std::optional<std::string>& description() const { return description_; }
    const EventDate& date() const { return date_; }
    // The corrections applied, in the order they were applied.
    const std::vector<DeviceEvent>& corrections() const { return corrections_; }

    bool isCorrected() const { return !corrections_.empty(); }
    // At least one of the corrections carries a date.
    bool dateCorrected() const { return dateCorrected_; }

    bool operator==(const EffectiveEvent&) const = default;

  private:
    DeviceEvent event_;
    std::optional<std::string> description_;
    EventDate date_;
    std::vector<DeviceEvent> corrections_;
    bool dateCorrected_ = false;
};

// Applies the corrections in the given order; for the text and for the date independently the last
// correction that carries one wins. Reads nothing from the database.
EffectiveEvent effectiveEvent(const DeviceEvent& entry, const std::vector<DeviceEvent>& corrections);

}  // namespace norvane
