#pragma once

// Fixed vocabulary that the domain and the screens share: technical status codes and labels, the labels of
// the device card's columns, and the kinds of a quick journal entry.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace norvane {

// The codes devices.technical_status allows, in their fixed order.
inline constexpr std::array<std::string_view, 5> technicalStatusCodes = {"unknown", "serviceable", "limited",
                                                                         "faulty", "under_repair"};
// Exact comparison: upper case or surrounding blanks do not match.
bool isTechnicalStatus(std::string_view code);

// The Russian label of a status code; any other text is returned unchanged.
std::string technicalStatusLabel(std::string_view code);
// The Russian label of a device column a card change can carry; any other name is returned unchanged.
std::string deviceFieldLabel(std::string_view column);

// The label of a field of a conflict case as its card heads it: a card column, "manufactured" for the parts
// of the manufacturing date, or a corrected entry's "description" or "occurred"; any other name as
// deviceFieldLabel gives it.
std::string conflictFieldLabel(std::string_view field);

// In index order; note is the kind a new entry starts with.
enum class QuickEntryKind { note, fault, repair, test };

inline constexpr std::array<QuickEntryKind, 4> quickEntryKinds = {
    QuickEntryKind::note, QuickEntryKind::fault, QuickEntryKind::repair, QuickEntryKind::test};
// The code written into device_events.event_type and a draft's "kind".
std::string_view quickEntryEventType(QuickEntryKind kind);
// The choice's text on the entry sheet and the title of the event written.
std::string_view quickEntryTitle(QuickEntryKind kind);
// The kind whose event type equals the text, compared in index order.
std::optional<QuickEntryKind> quickEntryKindOf(std::string_view eventType);

}  // namespace norvane
