#include "data/search_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>

#include "data/database.h"

namespace norvane {

namespace {

// LIKE folds ASCII letters only; both sides are folded so that a byte comparison agrees with it.
std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

// Text that LIKE reads as its bytes: well-formed UTF-8 throughout and no NUL (LIKE stops at one). SQLite
// decodes leniently, reading an overlong form as the shorter one's letter and a surrogate, U+FFFE or U+FFFF
// as U+FFFD, so a byte search would miss matches that LIKE finds there.
bool plainUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == 0) return false;
            ++i;
            continue;
        }
        const std::size_t length = c >= 0xC2 && c <= 0xDF   ? 2
                                   : c >= 0xE0 && c <= 0xEF ? 3
                                   : c >= 0xF0 && c <= 0xF4 ? 4
                                                            : 0;
        if (length == 0 || i + length > text.size()) return false;
        std::uint32_t letter = c & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            letter = (letter << 6) | (next & 0x3F);
        }
        if (length == 3 && (letter < 0x800 || (letter >= 0xD800 && letter <= 0xDFFF) || letter >= 0xFFFE))
            return false;
        if (length == 4 && (letter < 0x10000 || letter > 0x10FFFF)) return false;
        i += length;
    }
    return true;
}

// The first occurrence of needle in text at or after from. Anchored on the needle's last byte: in Cyrillic
// text every other byte is a lead byte, and the first one would stop the scan at nearly every letter.
std::size_t findFrom(const std::string& text, std::string_view needle, std::size_t from) {
    const std::size_t last = needle.size() - 1;
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* at = begin + from + last;
    while (at < end) {
        const void* found = std::memchr(at, needle[last], std::size_t(end - at));
        if (!found) return std::string::npos;
        const char* hit = static_cast<const char*>(found);
        if (std::memcmp(hit - last, needle.data(), last) == 0) return std::size_t(hit - last - begin);
        at = hit + 1;
    }
    return std::string::npos;
}

// Calls mark(k) for every entry k of text (entries start at starts[k], each ended by a line feed) that
// contains needle, which holds no line feed and so never spans two entries.
template <class Mark>
void entriesHolding(const std::string& text, const std::vector<std::uint32_t>& starts,
                    std::string_view needle, Mark&& mark) {
    if (needle.empty() || starts.empty()) return;
    std::size_t k = 0;
    std::size_t pos = findFrom(text, needle, 0);
    while (pos != std::string::npos) {
        while (k + 1 < starts.size() && starts[k + 1] <= pos) ++k;
        mark(k);
        if (k + 1 >= starts.size()) return;
        pos = findFrom(text, needle, starts[k + 1]);
    }
}

// More changed rows than this are read by a new build rather than one by one.
constexpr std::size_t kRefreshLimit = 2000;

}  // namespace

void RowSet::insert(std::int64_t rowid) {
    // Rowids are dense in practice; a far one goes to the hash set rather than growing the bitmap.
    if (rowid >= 0 && rowid < (std::int64_t{1} << 24)) {
        if (std::uint64_t(rowid) >= bits_.size()) bits_.resize(std::size_t(rowid) + 1 + bits_.size() / 2, 0);
        if (bits_[std::size_t(rowid)] == 0) ++size_;
        bits_[std::size_t(rowid)] = 1;
        return;
    }
    if (sparse_.insert(rowid).second) ++size_;
}

bool SearchIndex::before(const Key& a, const Key& b) {
    if (a.displayName != b.displayName) return a.displayName < b.displayName;
    return a.id < b.id;
}

// A row of SELECT rowid, device_id, code_normalized from device_identifiers.
void SearchIndex::addCodeOf(const Database::RawRow& row) {
    if (row.type(1) != SQLITE_TEXT || row.type(2) != SQLITE_TEXT) {
        tainted_ = true;
        return;
    }
    const std::string_view code = row.text(2);
    if (!plainUtf8(code)) tainted_ = true;
    addCode(row.integer(0), slotOf(std::string(row.text(1))), folded(code));
}

// A row of SELECT rowid, id, display_name, display_name_normalized from devices: the id of its folded
// name, -1 for none.
std::int32_t SearchIndex::nameIdOfDevice(const Database::RawRow& row) {
    if (row.type(1) != SQLITE_TEXT || row.type(2) != SQLITE_TEXT) tainted_ = true;
    if (row.type(3) == SQLITE_TEXT) {
        const std::string_view name = row.text(3);
        if (!plainUtf8(name)) tainted_ = true;
        return nameIdOf(folded(name));
    }
    if (row.type(3) != SQLITE_NULL) tainted_ = true;
    return -1;
}

std::int32_t SearchIndex::nameIdOf(std::string name) {
    const auto found = nameIndex_.find(name);
    if (found != nameIndex_.end()) return found->second;
    const auto id = std::int32_t(nameStart_.size());
    nameStart_.push_back(std::uint32_t(nameText_.size()));
    nameText_ += name;
    nameText_ += '\n';
    nameIndex_.emplace(std::move(name), id);
    return id;
}

std::int32_t SearchIndex::slotOf(const std::string& deviceId) {
    const auto [found, added] = slotIndex_.emplace(deviceId, std::int32_t(slotIdentifiers_.size()));
    if (added) slotIdentifiers_.emplace_back();
    return found->second;
}

void SearchIndex::addCode(std::int64_t rowid, std::int32_t slot, std::string_view code) {
    codeOfIdentifier_[rowid] = std::int32_t(codeSlot_.size());
    codeStart_.push_back(std::uint32_t(codeText_.size()));
    codeText_ += code;
    codeText_ += '\n';
    codeSlot_.push_back(slot);
    auto& rows = slotIdentifiers_[std::size_t(slot)];
    rows.insert(std::upper_bound(rows.begin(), rows.end(), rowid), rowid);
}

void SearchIndex::removeCode(std::int64_t rowid) {
    const auto found = codeOfIdentifier_.find(rowid);
    if (found == codeOfIdentifier_.end()) return;
    const std::int32_t slot = codeSlot_[std::size_t(found->second)];
    codeSlot_[std::size_t(found->second)] = -1;
    auto& rows = slotIdentifiers_[std::size_t(slot)];
    rows.erase(std::remove(rows.begin(), rows.end(), rowid), rows.end());
    codeOfIdentifier_.erase(found);
    ++removedCodes_;
}

void SearchIndex::clear() {
    built_ = false;
    codesBuilt_ = false;
    started_ = false;
    rebuild_ = false;
    tainted_ = false;
    keys_.clear();
    rowids_.clear();
    nameIds_.clear();
    slots_.clear();
    archived_.clear();
    nameText_.clear();
    nameStart_.clear();
    nameIndex_.clear();
    slotIndex_.clear();
    slotIdentifiers_.clear();
    rowOfSlot_.clear();
    codeText_.clear();
    codeStart_.clear();
    codeSlot_.clear();
    codeOfIdentifier_.clear();
    removedCodes_ = 0;
    nextCode_ = std::numeric_limits<std::int64_t>::min();
    nextRow_ = std::numeric_limits<std::int64_t>::min();
    rowsRead_ = false;
    staged_.clear();
    order_.clear();
    dirtyDevices_.clear();
    dirtyIdentifiers_.clear();
}

void SearchIndex::adopt(SearchIndex&& built) {
    std::unordered_set<std::int64_t> devices = std::move(dirtyDevices_);
    std::unordered_set<std::int64_t> identifiers = std::move(dirtyIdentifiers_);
    const bool rebuild = rebuild_;
    *this = std::move(built);
    dirtyDevices_ = std::move(devices);
    dirtyIdentifiers_ = std::move(identifiers);
    rebuild_ = rebuild;
    started_ = true;
}

namespace {

// Rows per run of a build in steps: each run a few tens of milliseconds on a large register.
constexpr std::int64_t kCodesRun = 30000;
constexpr std::int64_t kRowsRun = 15000;

}  // namespace

bool SearchIndex::buildCodesStep(Database& db) {
    if (!started_) {
        clear();
        started_ = true;
    }
    const std::int64_t codesRun = runLimit_ > 0 ? std::min(kCodesRun, runLimit_) : kCodesRun;
    std::int64_t read = 0;
    db.scan(
        "SELECT rowid, device_id, code_normalized FROM main.device_identifiers WHERE rowid > ? ORDER BY "
        "rowid LIMIT ?",
        {SqlValue{nextCode_}, SqlValue{codesRun}}, [&](const Database::RawRow& row) {
            ++read;
            nextCode_ = row.integer(0);
            addCodeOf(row);
        });
    if (read < codesRun) codesBuilt_ = true;
    return codesBuilt_;
}

bool SearchIndex::buildRowsStep(Database& db) {
    const std::int64_t rowsRun = runLimit_ > 0 ? std::min(kRowsRun, runLimit_) : kRowsRun;
    if (!rowsRead_) {
        std::int64_t read = 0;
        db.scan(
            "SELECT rowid, id, display_name, display_name_normalized, archived_at IS NOT NULL FROM "
            "main.devices WHERE rowid > ? ORDER BY rowid LIMIT ?",
            {SqlValue{nextRow_}, SqlValue{rowsRun}}, [&](const Database::RawRow& row) {
                ++read;
                nextRow_ = row.integer(0);
                const std::int32_t nameId = nameIdOfDevice(row);
                std::string id(row.text(1));
                const std::int32_t slot = slotOf(id);
                staged_.push_back(Staged{row.integer(0), Key{std::string(row.text(2)), std::move(id)}, nameId,
                                         row.integer(4) != 0, slot});
            });
        // Each run is put in order as it is read, and the last step merges the runs: one sort of every row
        // took longer than a step may.
        const auto less = [&](std::uint32_t a, std::uint32_t b) {
            return before(staged_[a].key, staged_[b].key);
        };
        const std::size_t from = order_.size();
        for (std::size_t k = from; k < staged_.size(); ++k) order_.push_back(std::uint32_t(k));
        std::sort(order_.begin() + std::ptrdiff_t(from), order_.end(), less);
        if (from > 0)
            std::inplace_merge(order_.begin(), order_.begin() + std::ptrdiff_t(from), order_.end(), less);
        if (read == rowsRun) return false;
        rowsRead_ = true;
        // A short last run leaves time for the arrays in the same step.
        if (read > rowsRun / 4) return false;
    }
    const std::vector<std::uint32_t> order = std::move(order_);
    order_.clear();
    keys_.clear();
    rowids_.clear();
    nameIds_.clear();
    slots_.clear();
    archived_.clear();
    keys_.reserve(order.size());
    rowids_.reserve(order.size());
    nameIds_.reserve(order.size());
    slots_.reserve(order.size());
    archived_.reserve(order.size());
    for (const std::uint32_t k : order) {
        Staged& row = staged_[k];
        rowids_.push_back(row.rowid);
        nameIds_.push_back(row.nameId);
        slots_.push_back(row.slot);
        archived_.push_back(row.archived ? 1 : 0);
        keys_.push_back(std::move(row.key));
    }
    staged_.clear();
    staged_.shrink_to_fit();
    placeSlots();
    built_ = true;
    return true;
}

void SearchIndex::reserveFor(Database& db) {
    // Room for every row at once: growing copied what was read, and the new pages cost each time.
    const auto countOf = [&](const char* table) {
        const auto row = db.selectFirst(std::string("SELECT count(*) AS n FROM main.") + table);
        return std::size_t(std::max<std::int64_t>(0, row ? row->integer("n").value_or(0) : 0));
    };
    const std::size_t codes = countOf("device_identifiers");
    const std::size_t devices = countOf("devices");
    codeStart_.reserve(codes);
    codeSlot_.reserve(codes);
    codeOfIdentifier_.reserve(codes);
    // Most codes are short: a guess, the text grows past it if need be.
    codeText_.reserve(codes * 16);
    slotIndex_.reserve(devices);
    slotIdentifiers_.reserve(devices);
    nameIndex_.reserve(devices);
    nameStart_.reserve(devices);
    staged_.reserve(devices);
    order_.reserve(devices);
}

void SearchIndex::placeSlots() {
    rowOfSlot_.assign(slotIdentifiers_.size(), -1);
    for (std::size_t i = 0; i < slots_.size(); ++i) rowOfSlot_[std::size_t(slots_[i])] = std::int32_t(i);
}

void SearchIndex::buildCodes(Database& db) {
    clear();
    reserveFor(db);
    while (!buildCodesStep(db)) {
    }
}

void SearchIndex::buildRows(Database& db) {
    nextRow_ = std::numeric_limits<std::int64_t>::min();
    rowsRead_ = false;
    staged_.clear();
    order_.clear();
    while (!buildRowsStep(db)) {
    }
}

void SearchIndex::deviceChanged(std::int64_t rowid) {
    if (!started_ || rebuild_) return;
    dirtyDevices_.insert(rowid);
    if (dirtyDevices_.size() > kRefreshLimit) rebuild_ = true;
}

void SearchIndex::identifierChanged(std::int64_t rowid) {
    if (!started_ || rebuild_) return;
    dirtyIdentifiers_.insert(rowid);
    if (dirtyIdentifiers_.size() > kRefreshLimit) rebuild_ = true;
}

namespace {

std::string rowidList(const std::unordered_set<std::int64_t>& rowids) {
    std::string out = "[";
    for (const std::int64_t rowid : rowids) {
        if (out.size() > 1) out += ',';
        out += std::to_string(rowid);
    }
    return out + "]";
}

std::int64_t countOf(Database& db, const char* table) {
    std::int64_t count = 0;
    db.scan(std::string("SELECT count(*) FROM ") + table, {},
            [&](const Database::RawRow& row) { count = row.integer(0); });
    return count;
}

}  // namespace

void SearchIndex::refresh(Database& db) {
    if (!codesBuilt_) return;
    if (rebuild_) {
        build(db);
        return;
    }
    if (!dirtyIdentifiers_.empty()) {
        for (const std::int64_t rowid : dirtyIdentifiers_) removeCode(rowid);
        db.scan(
            "SELECT rowid, device_id, code_normalized FROM main.device_identifiers WHERE rowid IN (SELECT "
            "value FROM json_each(?))",
            {SqlValue{rowidList(dirtyIdentifiers_)}}, [&](const Database::RawRow& row) { addCodeOf(row); });
        // Removed codes stay in the text as dead entries; pack them away once they are many.
        if (removedCodes_ > 1024 && removedCodes_ * 4 > codeSlot_.size()) {
            std::string text;
            std::vector<std::uint32_t> starts;
            std::vector<std::int32_t> slots;
            std::unordered_map<std::int64_t, std::int32_t> byIdentifier;
            std::vector<std::int32_t> moved(codeSlot_.size(), -1);
            for (std::size_t k = 0; k < codeSlot_.size(); ++k) {
                if (codeSlot_[k] < 0) continue;
                const std::size_t end = k + 1 < codeStart_.size() ? codeStart_[k + 1] : codeText_.size();
                moved[k] = std::int32_t(slots.size());
                starts.push_back(std::uint32_t(text.size()));
                text.append(codeText_, codeStart_[k], end - codeStart_[k]);
                slots.push_back(codeSlot_[k]);
            }
            for (const auto& [rowid, code] : codeOfIdentifier_)
                byIdentifier.emplace(rowid, moved[std::size_t(code)]);
            codeText_ = std::move(text);
            codeStart_ = std::move(starts);
            codeSlot_ = std::move(slots);
            codeOfIdentifier_ = std::move(byIdentifier);
            removedCodes_ = 0;
        }
        if (!tainted_ && std::int64_t(codeOfIdentifier_.size()) != countOf(db, "main.device_identifiers")) {
            // An identifier deleted without a report (see the devices below): built again.
            if (built_) {
                build(db);
            } else {
                buildCodes(db);
            }
            return;
        }
        // Only now: a refresh stopped before this point reads the same rows again, which changes nothing.
        dirtyIdentifiers_.clear();
    }
    if (!built_) return;
    if (!dirtyDevices_.empty()) {
        struct Fresh {
            std::int64_t rowid;
            Key key;
            std::int32_t nameId;
            bool archived;
        };
        std::vector<Fresh> fresh;
        db.scan(
            "SELECT rowid, id, display_name, display_name_normalized, archived_at IS NOT NULL FROM "
            "main.devices WHERE rowid IN (SELECT value FROM json_each(?))",
            {SqlValue{rowidList(dirtyDevices_)}}, [&](const Database::RawRow& row) {
                const std::int32_t nameId = nameIdOfDevice(row);
                fresh.push_back(Fresh{row.integer(0), Key{std::string(row.text(2)), std::string(row.text(1))},
                                      nameId, row.integer(4) != 0});
            });
        std::sort(fresh.begin(), fresh.end(),
                  [](const Fresh& a, const Fresh& b) { return before(a.key, b.key); });
        // One pass: the rows read again leave their old places and are merged in at their new ones.
        const std::size_t kept = keys_.size();
        std::vector<Key> keys;
        std::vector<std::int64_t> rowids;
        std::vector<std::int32_t> nameIds;
        std::vector<std::int32_t> slots;
        std::vector<std::uint8_t> archived;
        rowids.reserve(kept + fresh.size());
        keys.reserve(kept + fresh.size());
        nameIds.reserve(kept + fresh.size());
        slots.reserve(kept + fresh.size());
        archived.reserve(kept + fresh.size());
        std::size_t next = 0;
        const auto takeFresh = [&] {
            Fresh& entry = fresh[next++];
            slots.push_back(slotOf(entry.key.id));
            rowids.push_back(entry.rowid);
            nameIds.push_back(entry.nameId);
            archived.push_back(entry.archived ? 1 : 0);
            keys.push_back(std::move(entry.key));
        };
        for (std::size_t i = 0; i < kept; ++i) {
            if (dirtyDevices_.count(rowids_[i]) != 0) continue;
            while (next < fresh.size() && !before(keys_[i], fresh[next].key)) takeFresh();
            keys.push_back(std::move(keys_[i]));
            rowids.push_back(rowids_[i]);
            nameIds.push_back(nameIds_[i]);
            slots.push_back(slots_[i]);
            archived.push_back(archived_[i]);
        }
        while (next < fresh.size()) takeFresh();
        keys_ = std::move(keys);
        rowids_ = std::move(rowids);
        nameIds_ = std::move(nameIds);
        slots_ = std::move(slots);
        archived_ = std::move(archived);
        placeSlots();
        // A row deleted without a report (one replaced under the same id by OR REPLACE, whose delete SQLite
        // does not report) leaves the index with a row too many: it is built again.
        if (!tainted_ && std::int64_t(rowids_.size()) != countOf(db, "main.devices")) {
            build(db);
            return;
        }
        dirtyDevices_.clear();
    }
}

bool SearchIndex::canMatch(std::string_view name, std::string_view code) const {
    if (!built_ || tainted_ || pending()) return false;
    for (const std::string_view text : {name, code}) {
        if (text.find_first_of("%_\n") != std::string_view::npos || !plainUtf8(text)) return false;
    }
    return true;
}

const std::vector<std::int64_t>* SearchIndex::identifierRows(const std::string& deviceId) const {
    const auto found = slotIndex_.find(deviceId);
    return found == slotIndex_.end() ? nullptr : &slotIdentifiers_[std::size_t(found->second)];
}

const std::string* SearchIndex::displayNameOf(const std::string& deviceId) const {
    const auto found = slotIndex_.find(deviceId);
    if (found == slotIndex_.end()) return nullptr;
    // A slot made after the arrays were placed has no device row among them.
    const auto slot = std::size_t(found->second);
    if (slot >= rowOfSlot_.size() || rowOfSlot_[slot] < 0) return nullptr;
    return &keys_[std::size_t(rowOfSlot_[slot])].displayName;
}

SearchIndex::Result SearchIndex::run(std::string_view name, std::string_view code, bool archived,
                                     const RowSet* filter, std::int64_t limit,
                                     std::int64_t countLimit) const {
    Result out;
    const bool anyText = !name.empty() || !code.empty();
    // Which distinct names and which device ids match, each found once in its text.
    std::vector<std::uint8_t> nameHit;
    std::vector<std::uint8_t> slotHit;
    if (anyText) {
        nameHit.assign(nameStart_.size(), 0);
        slotHit.assign(slotIdentifiers_.size(), 0);
        entriesHolding(nameText_, nameStart_, folded(name), [&](std::size_t k) { nameHit[k] = 1; });
        entriesHolding(codeText_, codeStart_, folded(code), [&](std::size_t k) {
            if (codeSlot_[k] >= 0) slotHit[std::size_t(codeSlot_[k])] = 1;
        });
    }
    const std::size_t want = std::size_t(std::max<std::int64_t>(limit, 0));
    const std::uint8_t mode = archived ? 1 : 0;
    for (std::size_t i = 0; i < rowids_.size(); ++i) {
        if (archived_[i] != mode) continue;
        if (anyText) {
            const std::int32_t nameId = nameIds_[i];
            if (!(nameId >= 0 && nameHit[std::size_t(nameId)] != 0) && slotHit[std::size_t(slots_[i])] == 0)
                continue;
        }
        if (filter && !filter->contains(rowids_[i])) continue;
        if (out.page.size() < want) out.page.push_back(rowids_[i]);
        ++out.count;
        if (out.count >= countLimit && out.page.size() >= want) break;
    }
    return out;
}

}  // namespace norvane
