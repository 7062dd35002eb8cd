/*
 * Tests loaded rows in C++ by the rules that the SQL fragments in the header express, so a
 * predicate and its fragment must change together.
 */
#include "data/sql_rules.h"

namespace norvane::sql {

bool isCurrentMembership(const AssemblyMembership& membership) {
    return membership.isVerified && !membership.removedAt && !membership.isRemoved;
}

bool isActiveIdentifier(const DeviceIdentifier& identifier) {
    return !identifier.validTo && !identifier.isSuperseded;
}

bool isActiveProjectLink(const ProjectDeviceLink& link) { return !link.linkedTo; }

bool isActiveAttachmentLink(const AttachmentLink& link) { return !link.removedAt; }

}  // namespace norvane::sql
