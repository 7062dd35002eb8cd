/*
 * Translates outbox kinds and statuses to their stored text and back through two compile-time
 * tables. Going to text, the enum value is the index of its row; going back, the table is searched
 * for the text. The static_asserts guard the row order that the indexing relies on.
 */
#include "data/outbox_vocabulary.h"

#include <utility>

namespace norvane {

namespace {

// One row of a code table, not the whole table.
template <class Enum>
using CodeTable = std::pair<Enum, std::string_view>;

// These texts are what stored rows contain: once one is changed here, outboxKindOf no longer
// recognizes rows written with the old text.
constexpr std::array<CodeTable<OutboxKind>, 18> kindCodes = {{
    {OutboxKind::install, "install"},
    {OutboxKind::remove, "remove"},
    {OutboxKind::replace, "replace"},
    {OutboxKind::createDevice, "create_device"},
    {OutboxKind::updateDevice, "update_device"},
    {OutboxKind::archiveDevice, "archive_device"},
    {OutboxKind::restoreDevice, "restore_device"},
    {OutboxKind::deviceEvent, "device_event"},
    {OutboxKind::addIdentifier, "add_identifier"},
    {OutboxKind::changeCode, "change_code"},
    {OutboxKind::retireIdentifier, "retire_identifier"},
    {OutboxKind::correctEvent, "correct_event"},
    {OutboxKind::attachment, "attachment"},
    {OutboxKind::detachAttachment, "detach_attachment"},
    {OutboxKind::createProject, "create_project"},
    {OutboxKind::updateProject, "update_project"},
    {OutboxKind::assignToProject, "assign_to_project"},
    {OutboxKind::unassignFromProject, "unassign_from_project"},
}};

// The CHECK on sync_outbox.status in schema.cpp lists the same six texts, so the two must change
// together.
constexpr std::array<CodeTable<OutboxStatus>, 6> statusCodes = {{
    {OutboxStatus::pending, "pending"},
    {OutboxStatus::sending, "sending"},
    {OutboxStatus::confirmed, "confirmed"},
    {OutboxStatus::conflict, "conflict"},
    {OutboxStatus::failedRetryable, "failed_retryable"},
    {OutboxStatus::failedPermanent, "failed_permanent"},
}};

// Every value has its row, in the order of the enum, so a value indexes its own row.
template <class Enum, size_t N>
constexpr bool inEnumOrder(const std::array<CodeTable<Enum>, N>& table) {
    for (size_t i = 0; i < N; ++i) {
        if (static_cast<size_t>(table[i].first) != i) return false;
    }
    return true;
}
// Raising the array size to 19 without adding a row leaves a last row whose value is 0 instead of
// 18, and the build stops.
static_assert(inEnumOrder(kindCodes) && kindCodes.size() == allOutboxKinds.size());
static_assert(inEnumOrder(statusCodes) && statusCodes.size() == allOutboxStatuses.size());

// The match is exact, including case: "Pending" gives nothing.
template <class Enum, size_t N>
std::optional<Enum> valueOf(const std::array<CodeTable<Enum>, N>& table, std::string_view code) {
    for (const auto& [value, text] : table) {
        if (text == code) return value;
    }
    return std::nullopt;
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run. A number cast to the
// enum from outside its range makes at() throw std::out_of_range.
std::string_view codeOf(OutboxKind kind) { return kindCodes.at(static_cast<size_t>(kind)).second; }
std::string_view codeOf(OutboxStatus status) { return statusCodes.at(static_cast<size_t>(status)).second; }

std::optional<OutboxKind> outboxKindOf(std::string_view code) { return valueOf(kindCodes, code); }
std::optional<OutboxStatus> outboxStatusOf(std::string_view code) { return valueOf(statusCodes, code); }

}  // namespace norvane
