#include "data/search_index.h"

#include <sqlite3.h>

#include <algorithm>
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

// Text that LIKE reads as its bytes: UTF-8 throughout (LIKE steps by characters, decoding leniently) and no
// NUL (LIKE stops at one).
bool plainUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0) return false;
        std::size_t length = c < 0x80           ? 1
                             : (c >> 5) == 0x6  ? 2
                             : (c >> 4) == 0xE  ? 3
                             : (c >> 3) == 0x1E ? 4
                                                : 0;
        if (length == 0 || (length == 2 && c < 0xC2) || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

bool holds(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A row count from its first column.
constexpr int kRefreshLimit = 2000;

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

void SearchIndex::Codes::join() {
    joined.clear();
    rowids.clear();
    for (const auto& [rowid, code] : rows) {
        if (!joined.empty()) joined += '\n';
        joined += code;
        rowids.push_back(rowid);
    }
}

bool SearchIndex::before(const Entry& a, const Entry& b) {
    if (a.displayName != b.displayName) return a.displayName < b.displayName;
    return a.id < b.id;
}

std::int32_t SearchIndex::nameIdOf(std::string name) {
    const auto found = nameIds_.find(name);
    if (found != nameIds_.end()) return found->second;
    const auto id = std::int32_t(names_.size());
    names_.push_back(name);
    nameIds_.emplace(std::move(name), id);
    return id;
}

SearchIndex::Codes* SearchIndex::codesOf(const std::string& deviceId) {
    auto& slot = codes_[deviceId];
    if (!slot) slot = std::make_unique<Codes>();
    return slot.get();
}

void SearchIndex::clear() {
    built_ = false;
    rebuild_ = false;
    tainted_ = false;
    rows_.clear();
    names_.clear();
    nameIds_.clear();
    codes_.clear();
    identifierDevice_.clear();
    dirtyDevices_.clear();
    dirtyIdentifiers_.clear();
}

void SearchIndex::build(Database& db) {
    clear();
    db.scan("SELECT rowid, device_id, code_normalized FROM main.device_identifiers", {},
            [&](const Database::RawRow& row) {
                if (row.type(1) != SQLITE_TEXT || row.type(2) != SQLITE_TEXT) {
                    tainted_ = true;
                    return;
                }
                const std::string_view code = row.text(2);
                if (!plainUtf8(code)) tainted_ = true;
                const std::string device(row.text(1));
                Codes* codes = codesOf(device);
                codes->rows.emplace_back(row.integer(0), folded(code));
                identifierDevice_.emplace(row.integer(0), device);
            });
    for (auto& [id, codes] : codes_) codes->join();
    db.scan(
        "SELECT rowid, id, display_name, display_name_normalized, archived_at IS NOT NULL FROM main.devices",
        {}, [&](const Database::RawRow& row) {
            Entry entry;
            entry.rowid = row.integer(0);
            if (row.type(1) != SQLITE_TEXT || row.type(2) != SQLITE_TEXT) tainted_ = true;
            entry.id = std::string(row.text(1));
            entry.displayName = std::string(row.text(2));
            if (row.type(3) == SQLITE_TEXT) {
                const std::string_view name = row.text(3);
                if (!plainUtf8(name)) tainted_ = true;
                entry.nameId = nameIdOf(folded(name));
            } else if (row.type(3) != SQLITE_NULL) {
                tainted_ = true;
            }
            entry.archived = row.integer(4) != 0;
            entry.codes = codesOf(entry.id);
            rows_.push_back(std::move(entry));
        });
    std::sort(rows_.begin(), rows_.end(), before);
    built_ = true;
}

void SearchIndex::deviceChanged(std::int64_t rowid) {
    if (!built_ || rebuild_) return;
    dirtyDevices_.insert(rowid);
    if (dirtyDevices_.size() > std::size_t(kRefreshLimit)) rebuild_ = true;
}

void SearchIndex::identifierChanged(std::int64_t rowid) {
    if (!built_ || rebuild_) return;
    dirtyIdentifiers_.insert(rowid);
    if (dirtyIdentifiers_.size() > std::size_t(kRefreshLimit)) rebuild_ = true;
}

void SearchIndex::removeIdentifier(std::int64_t rowid) {
    const auto found = identifierDevice_.find(rowid);
    if (found == identifierDevice_.end()) return;
    Codes* codes = codesOf(found->second);
    auto& rows = codes->rows;
    rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const auto& row) { return row.first == rowid; }),
               rows.end());
    codes->join();
    identifierDevice_.erase(found);
}

void SearchIndex::addIdentifier(std::int64_t rowid, const std::string& deviceId, std::string code) {
    Codes* codes = codesOf(deviceId);
    codes->rows.emplace_back(rowid, std::move(code));
    std::sort(codes->rows.begin(), codes->rows.end());
    codes->join();
    identifierDevice_.emplace(rowid, deviceId);
}

void SearchIndex::refresh(Database& db) {
    if (!built_) return;
    if (rebuild_) {
        build(db);
        return;
    }
    if (!dirtyIdentifiers_.empty()) {
        std::string list = "[";
        for (const std::int64_t rowid : dirtyIdentifiers_) {
            if (list.size() > 1) list += ',';
            list += std::to_string(rowid);
            removeIdentifier(rowid);
        }
        list += ']';
        db.scan(
            "SELECT rowid, device_id, code_normalized FROM main.device_identifiers WHERE rowid IN (SELECT "
            "value FROM json_each(?))",
            {SqlValue{list}}, [&](const Database::RawRow& row) {
                if (row.type(1) != SQLITE_TEXT || row.type(2) != SQLITE_TEXT) {
                    tainted_ = true;
                    return;
                }
                const std::string_view code = row.text(2);
                if (!plainUtf8(code)) tainted_ = true;
                addIdentifier(row.integer(0), std::string(row.text(1)), folded(code));
            });
        dirtyIdentifiers_.clear();
    }
    if (!dirtyDevices_.empty()) {
        std::string list = "[";
        for (const std::int64_t rowid : dirtyDevices_) {
            if (list.size() > 1) list += ',';
            list += std::to_string(rowid);
        }
        list += ']';
        rows_.erase(std::remove_if(rows_.begin(), rows_.end(),
                                   [&](const Entry& entry) { return dirtyDevices_.count(entry.rowid) != 0; }),
                    rows_.end());
        std::vector<Entry> fresh;
        db.scan(
            "SELECT rowid, id, display_name, display_name_normalized, archived_at IS NOT NULL FROM "
            "main.devices WHERE rowid IN (SELECT value FROM json_each(?))",
            {SqlValue{list}}, [&](const Database::RawRow& row) {
                Entry entry;
                entry.rowid = row.integer(0);
                if (row.type(1) != SQLITE_TEXT || row.type(2) != SQLITE_TEXT) tainted_ = true;
                entry.id = std::string(row.text(1));
                entry.displayName = std::string(row.text(2));
                if (row.type(3) == SQLITE_TEXT) {
                    const std::string_view name = row.text(3);
                    if (!plainUtf8(name)) tainted_ = true;
                    entry.nameId = nameIdOf(folded(name));
                } else if (row.type(3) != SQLITE_NULL) {
                    tainted_ = true;
                }
                entry.archived = row.integer(4) != 0;
                entry.codes = codesOf(entry.id);
                fresh.push_back(std::move(entry));
            });
        for (auto& entry : fresh) {
            // A row replaced under the same id (never done by the application) would leave its old rowid.
            rows_.erase(std::remove_if(rows_.begin(), rows_.end(),
                                       [&](const Entry& other) { return other.id == entry.id; }),
                        rows_.end());
            const auto at = std::lower_bound(rows_.begin(), rows_.end(), entry, before);
            rows_.insert(at, std::move(entry));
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
    const auto found = codes_.find(deviceId);
    return found == codes_.end() ? nullptr : &found->second->rowids;
}

SearchIndex::Result SearchIndex::run(std::string_view name, std::string_view code, bool archived,
                                     const RowSet* filter, std::int64_t limit,
                                     std::int64_t countLimit) const {
    Result out;
    const bool anyText = !name.empty() || !code.empty();
    const std::string nameFolded = folded(name);
    const std::string codeFolded = folded(code);
    // Names repeat: each distinct one is matched once.
    std::vector<std::uint8_t> nameHit;
    if (anyText) {
        nameHit.resize(names_.size());
        for (std::size_t i = 0; i < names_.size(); ++i) nameHit[i] = holds(names_[i], nameFolded) ? 1 : 0;
    }
    const std::size_t want = std::size_t(std::max<std::int64_t>(limit, 0));
    for (const Entry& entry : rows_) {
        if (entry.archived != archived) continue;
        if (filter && !filter->contains(entry.rowid)) continue;
        if (anyText) {
            const bool byName = entry.nameId >= 0 && nameHit[std::size_t(entry.nameId)] != 0;
            if (!byName &&
                !(entry.codes && !entry.codes->joined.empty() && holds(entry.codes->joined, codeFolded)))
                continue;
        }
        if (out.page.size() < want) out.page.push_back(entry.rowid);
        ++out.count;
        if (out.count >= countLimit && out.page.size() >= want) break;
    }
    return out;
}

}  // namespace norvane
