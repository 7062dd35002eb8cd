#pragma once

// A payload read without building JSON values: an object whose members are texts without escapes, plain
// integers, true, false, null, or objects of such members one level down. Any other text is refused, and
// its reader parses it in full instead; what is taken is exactly what the full parse would give.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvane {

enum class FlatKind : std::uint8_t { text, integer, literal, null, object };

// Offsets into the payload's text. A text's value is its content without the quotes; an object's value is
// its whole text, and its members follow it, `members` of them.
struct FlatMember {
    std::uint32_t key = 0;
    std::uint32_t keyLength = 0;
    std::uint32_t value = 0;
    std::uint32_t valueLength = 0;
    std::uint32_t members = 0;
    FlatKind kind = FlatKind::null;
};

// Appends the members of `text` to `out` and says true, or leaves `out` as it was and says false.
bool scanFlatPayload(std::string_view text, std::vector<FlatMember>& out);

// One object of a scanned payload: its top level, or the members of one of its object members.
class FlatObject {
  public:
    FlatObject(std::string_view text, std::span<const FlatMember> members) : text_(text), members_(members) {}

    // The member of this object, nullptr when there is none.
    const FlatMember* find(std::string_view key) const;
    std::string_view keyOf(const FlatMember& member) const {
        return text_.substr(member.key, member.keyLength);
    }
    std::string_view valueOf(const FlatMember& member) const {
        return text_.substr(member.value, member.valueLength);
    }
    // The members of an object member.
    FlatObject inner(const FlatMember& member) const;

    template <class Visit>
    void forEach(Visit&& visit) const {
        for (std::size_t i = 0; i < members_.size(); i += 1 + members_[i].members) visit(members_[i]);
    }

  private:
    std::string_view text_;
    std::span<const FlatMember> members_;
};

}  // namespace norvane
