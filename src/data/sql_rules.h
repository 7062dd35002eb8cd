#pragma once

// The conditions that several queries, operations and integrity rules share, each written once: as a SQL
// fragment over the columns of its table, without a table alias (a query names the table so that the
// columns resolve to it), and as a C++ predicate over the row where C++ code tests the same rule.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "data/schema.h"
#include "records/outbox_vocabulary.h"

namespace norvane::sql {

namespace detail {

template <const std::string_view&... Parts>
struct Joined {
    static constexpr auto text = [] {
        std::array<char, (Parts.size() + ... + 0) + 1> out{};
        std::size_t at = 0;
        ((std::copy(Parts.begin(), Parts.end(), out.begin() + at), at += Parts.size()), ...);
        return out;
    }();
    static constexpr std::string_view value{text.data(), text.size() - 1};
};

}  // namespace detail

// The fragments joined at compile time, for statement texts built from the rules below.
template <const std::string_view&... Parts>
inline constexpr std::string_view joined = detail::Joined<Parts...>::value;

inline constexpr std::string_view kAnd = " AND ";

// assembly_memberships: the child stands in the parent now (confirmed, neither ended nor removed).
inline constexpr std::string_view currentMembership =
    "is_verified = 1 AND removed_at IS NULL AND is_removed = 0";
bool isCurrentMembership(const AssemblyMembership& membership);

// device_identifiers: the code is in use (not ended, not superseded); otherwise it is retired.
inline constexpr std::string_view activeIdentifier = "valid_to IS NULL AND is_superseded = 0";
bool isActiveIdentifier(const DeviceIdentifier& identifier);

// project_device_links: the device is assigned to the project now.
inline constexpr std::string_view activeProjectLink = "linked_to IS NULL";
bool isActiveProjectLink(const ProjectDeviceLink& link);

// attachment_links: the file hangs on its device or entry now.
inline constexpr std::string_view activeAttachmentLink = "removed_at IS NULL";
bool isActiveAttachmentLink(const AttachmentLink& link);

// device_events: the events that can be a device's latest event (dated, not corrections), and their order,
// the latest first.
inline constexpr std::string_view latestEventCandidate =
    "occurred_at IS NOT NULL AND event_type <> 'correction'";
inline constexpr std::string_view latestEventOrder = "occurred_at DESC, recorded_at DESC, id DESC";

// sync_outbox: the operation is not confirmed by the server yet, so the records it names are unsettled and it
// counts as pending work. The macro is for statement texts joined by the preprocessor, such as triggers,
// which prefix it with NEW.
#define NORVANE_SQL_UNCONFIRMED_OPERATION "status <> 'confirmed'"
inline constexpr std::string_view unconfirmedOperation = NORVANE_SQL_UNCONFIRMED_OPERATION;
constexpr bool isUnconfirmedOperation(OutboxStatus status) { return status != OutboxStatus::confirmed; }

namespace detail {
constexpr bool isStatusTest(std::string_view fragment, std::string_view head, OutboxStatus status) {
    const std::string_view code = codeOf(status);
    return fragment.size() == head.size() + code.size() + 1 && fragment.starts_with(head) &&
           fragment.substr(head.size(), code.size()) == code && fragment.ends_with('\'');
}
}  // namespace detail
static_assert(detail::isStatusTest(unconfirmedOperation, "status <> '", OutboxStatus::confirmed),
              "the fragment names the code of the confirmed status");

}  // namespace norvane::sql
