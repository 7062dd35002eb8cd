/*
 * Turns stored text back into enum values by searching the same tables that codeOf indexes, so
 * both directions agree.
 */
#include "records/outbox_vocabulary.h"

namespace norvane {

namespace {

using outbox_detail::CodeTable;

template <class Enum, size_t N>
std::optional<Enum> valueOf(const std::array<CodeTable<Enum>, N>& table, std::string_view code) {
    for (const auto& [value, text] : table) {
        // The match is exact and case-sensitive: create_device gives createDevice, Create_Device
        // gives nothing.
        if (text == code) return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<OutboxKind> outboxKindOf(std::string_view code) {
    return valueOf(outbox_detail::kindCodes, code);
}
std::optional<OutboxStatus> outboxStatusOf(std::string_view code) {
    return valueOf(outbox_detail::statusCodes, code);
}

}  // namespace norvane
