#pragma once

// The kinds and statuses of outbox operations, each with one code table (enum <-> stored text). Stored text
// is outside input (a row synced or written by another build), so reading it gives nothing for an unknown
// code.

#include <array>
#include <optional>
#include <string_view>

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

// The stored text ("create_device", "failed_retryable", ...).
std::string_view codeOf(OutboxKind kind);
std::string_view codeOf(OutboxStatus status);

// The value a stored text names, or nothing for any other text.
std::optional<OutboxKind> outboxKindOf(std::string_view code);
std::optional<OutboxStatus> outboxStatusOf(std::string_view code);

}  // namespace norvane
