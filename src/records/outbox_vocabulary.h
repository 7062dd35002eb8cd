#pragma once

// The kinds and statuses of outbox operations, each with one code table (enum <-> stored text). Stored text
// is outside input (a row synced or written by another build), so reading it gives nothing for an unknown
// code.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

namespace norvane {

enum class OutboxKind {
    install,
    remove,
    replace,
    createDevice,
    updateDevice,
    archiveDevice,
    restoreDevice,
    deviceEvent,
    addIdentifier,
    changeCode,
    retireIdentifier,
    correctEvent,
    attachment,
    detachAttachment,
    createProject,
    updateProject,
    assignToProject,
    unassignFromProject,
};

enum class OutboxStatus {
    pending,
    sending,
    confirmed,
    conflict,
    failedRetryable,
    failedPermanent,
};

inline constexpr std::array<OutboxKind, 18> allOutboxKinds = {
    OutboxKind::install,       OutboxKind::remove,           OutboxKind::replace,
    OutboxKind::createDevice,  OutboxKind::updateDevice,     OutboxKind::archiveDevice,
    OutboxKind::restoreDevice, OutboxKind::deviceEvent,      OutboxKind::addIdentifier,
    OutboxKind::changeCode,    OutboxKind::retireIdentifier, OutboxKind::correctEvent,
    OutboxKind::attachment,    OutboxKind::detachAttachment, OutboxKind::createProject,
    OutboxKind::updateProject, OutboxKind::assignToProject,  OutboxKind::unassignFromProject,
};

inline constexpr std::array<OutboxStatus, 6> allOutboxStatuses = {
    OutboxStatus::pending,  OutboxStatus::sending,         OutboxStatus::confirmed,
    OutboxStatus::conflict, OutboxStatus::failedRetryable, OutboxStatus::failedPermanent,
};

namespace outbox_detail {

template <class Enum>
using CodeTable = std::pair<Enum, std::string_view>;

inline constexpr std::array<CodeTable<OutboxKind>, 18> kindCodes = {{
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

inline constexpr std::array<CodeTable<OutboxStatus>, 6> statusCodes = {{
    {OutboxStatus::pending, "pending"},
    {OutboxStatus::sending, "sending"},
    {OutboxStatus::confirmed, "confirmed"},
    {OutboxStatus::conflict, "conflict"},
    {OutboxStatus::failedRetryable, "failed_retryable"},
    {OutboxStatus::failedPermanent, "failed_permanent"},
}};

// Every value has its row, in the order of the enum, so a value indexes its own row.
template <class Enum, std::size_t N>
constexpr bool inEnumOrder(const std::array<CodeTable<Enum>, N>& table) {
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<std::size_t>(table[i].first) != i) return false;
    }
    return true;
}
static_assert(inEnumOrder(kindCodes) && kindCodes.size() == allOutboxKinds.size());
static_assert(inEnumOrder(statusCodes) && statusCodes.size() == allOutboxStatuses.size());

}  // namespace outbox_detail

// The stored text ("create_device", "failed_retryable", ...); constant, so SQL fragments can be checked
// against it at compile time.
constexpr std::string_view codeOf(OutboxKind kind) {
    return outbox_detail::kindCodes[static_cast<std::size_t>(kind)].second;
}
constexpr std::string_view codeOf(OutboxStatus status) {
    return outbox_detail::statusCodes[static_cast<std::size_t>(status)].second;
}

// The statuses a push may take a row from: waiting to be sent, for the first time or again.
inline constexpr std::initializer_list<OutboxStatus> sendableStatuses = {OutboxStatus::pending,
                                                                         OutboxStatus::failedRetryable};
constexpr bool isSendable(OutboxStatus status) {
    return status == OutboxStatus::pending || status == OutboxStatus::failedRetryable;
}

// The value a stored text names, or nothing for any other text.
std::optional<OutboxKind> outboxKindOf(std::string_view code);
std::optional<OutboxStatus> outboxStatusOf(std::string_view code);

}  // namespace norvane
