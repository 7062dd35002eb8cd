/*
 * Walks the text once with a single cursor and records offsets in a flat vector. FlatScanner
 * descends through objects and values, and a false from one step is passed straight up, which
 * leaves cursor and output half-way; scanFlatPayload then cuts the output back. An object's record
 * is followed directly by those of its members, and its count lets both the duplicate check and
 * FlatObject step over them. The records mean nothing without the text they were scanned from.
 */
#include "domain/flat_payload.h"

#include <limits>

namespace norvane {

namespace {

bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the well-formed UTF-8 sequence starting at `at` with a byte of 0x80 or above, 0 if none:
// no overlong forms, no surrogates, nothing above U+10FFFF, as the full parser requires.
std::size_t utf8SequenceAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to 0 together with stray
    // continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Only the second byte has a narrower range: E0 80 80 would be an overlong form and ED A0
        // 80 a surrogate.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads below, which would otherwise run past the end of a cut-off
    // sequence.
    if (text.size() - at < length) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

class FlatScanner {
  public:
    FlatScanner(std::string_view text, std::vector<FlatMember>& out) : text_(text), out_(out) {}

    bool payload() {
        skipBlanks();
        if (!object(false)) return false;
        skipBlanks();
        return at_ == text_.size();
    }

  private:
    bool next(char c) const { return at_ < text_.size() && text_[at_] == c; }

    void skipBlanks() {
        while (at_ < text_.size() && isJsonBlank(text_[at_])) ++at_;
    }

    // A text without escapes; `begin` and `length` are its content's.
    bool text(std::uint32_t& begin, std::uint32_t& length) {
        if (!next('"')) return false;
        const std::size_t start = ++at_;
        while (at_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                begin = std::uint32_t(start);
                length = std::uint32_t(at_ - start);
                ++at_;
                return true;
            }
            // The content is handed out as a slice of the text, so an escape, which would need
            // decoding, is refused.
            if (c < 0x20 || c == '\\') return false;
            if (c < 0x80) {
                ++at_;
                continue;
            }
            const std::size_t sequence = utf8SequenceAt(text_, at_);
            if (sequence == 0) return false;
            at_ += sequence;
        }
        return false;
    }

    // An integer as the full parser writes it back: no leading zero, no "-0", small enough for 64 bits.
    bool integer() {
        const std::size_t start = at_;
        if (next('-')) ++at_;
        const std::size_t digits = at_;
        if (at_ >= text_.size() || !isDigit(text_[at_])) return false;
        if (text_[at_] == '0') {
            ++at_;
            // "-0" ends here; "01" stops after its zero and is refused below because a digit
            // follows.
            if (digits != start) return false;
        } else {
            while (at_ < text_.size() && isDigit(text_[at_])) ++at_;
        }
        // 18 digits stay below 2^63, about 9.22e18. A 19-digit number is refused even when it
        // would fit.
        if (at_ - digits > 18) return false;
        return !(next('.') || next('e') || next('E') || (at_ < text_.size() && isDigit(text_[at_])));
    }

    bool literal(FlatKind& kind) {
        for (const auto& [word, wordKind] : {std::pair{std::string_view("true"), FlatKind::literal},
                                             std::pair{std::string_view("false"), FlatKind::literal},
                                             std::pair{std::string_view("null"), FlatKind::null}}) {
            if (text_.substr(at_, word.size()) == word) {
                at_ += word.size();
                kind = wordKind;
                return true;
            }
        }
        return false;
    }

    // Compares raw bytes, which is enough because keys hold no escapes. `first` is where the
    // current object's members begin, so an enclosing object's keys and records already in the
    // vector do not count.
    bool takenBefore(std::size_t first, std::string_view key) const {
        for (std::size_t i = first; i < out_.size(); i += 1 + out_[i].members) {
            if (text_.substr(out_[i].key, out_[i].keyLength) == key) return true;
        }
        return false;
    }

    bool object(bool nested) {
        if (!next('{')) return false;
        ++at_;
        skipBlanks();
        const std::size_t first = out_.size();
        if (next('}')) {
            ++at_;
            return true;
        }
        // After a comma the loop demands another key, so {"a":1,} is refused; the empty object has
        // already returned above.
        for (;;) {
            FlatMember member;
            if (!text(member.key, member.keyLength)) return false;
            if (takenBefore(first, text_.substr(member.key, member.keyLength))) return false;
            skipBlanks();
            if (!next(':')) return false;
            ++at_;
            skipBlanks();
            if (at_ >= text_.size()) return false;
            const char c = text_[at_];
            if (c == '"') {
                member.kind = FlatKind::text;
                if (!text(member.value, member.valueLength)) return false;
                out_.push_back(member);
            } else if (c == '{') {
                // This also bounds the recursion to one inner call.
                if (nested) return false;
                member.kind = FlatKind::object;
                member.value = std::uint32_t(at_);
                // An index, since the inner call's push_back may reallocate the vector. For
                // {"a":{"b":1},"c":2} the records are a, b, c: a gets value 5, length 12 - 5 = 7
                // and members 2 - 0 - 1 = 1, so a step of 1 + 1 leads from a to c.
                const std::size_t index = out_.size();
                out_.push_back(member);
                if (!object(true)) return false;
                out_[index].valueLength = std::uint32_t(at_ - out_[index].value);
                out_[index].members = std::uint32_t(out_.size() - index - 1);
            } else {
                member.value = std::uint32_t(at_);
                if (c == '-' || isDigit(c)) {
                    member.kind = FlatKind::integer;
                    if (!integer()) return false;
                } else if (!literal(member.kind)) {
                    return false;
                }
                member.valueLength = std::uint32_t(at_ - member.value);
                out_.push_back(member);
            }
            skipBlanks();
            if (next(',')) {
                ++at_;
                skipBlanks();
                continue;
            }
            if (!next('}')) return false;
            ++at_;
            return true;
        }
    }

    std::string_view text_;
    std::vector<FlatMember>& out_;
    std::size_t at_ = 0;
};

}  // namespace

bool scanFlatPayload(std::string_view text, std::vector<FlatMember>& out) {
    // Keeps every offset and length within the 32 bits of FlatMember.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
    const std::size_t before = out.size();
    if (FlatScanner(text, out).payload()) return true;
    out.resize(before);
    return false;
}

// Steps over the members of inner objects, so a key found only inside one gives nullptr. The
// result points into the scanned vector and lasts only as long as its elements stay in place.
const FlatMember* FlatObject::find(std::string_view key) const {
    for (std::size_t i = 0; i < members_.size(); i += 1 + members_[i].members) {
        if (keyOf(members_[i]) == key) return &members_[i];
    }
    return nullptr;
}

// The position comes from the member's address, so it must be an element of this object's own
// span, not a copy. A member that is no object has a count of 0 and gives an empty object.
FlatObject FlatObject::inner(const FlatMember& member) const {
    const auto at = static_cast<std::size_t>(&member - members_.data());
    return FlatObject(text_, members_.subspan(at + 1, member.members));
}

}  // namespace norvane
