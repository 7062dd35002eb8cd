#pragma once

// The device search's text match and order held in memory: every device row's display name, id, archive
// state and normalised name, and every identifier's normalised code by device id, in (display_name, id)
// order. A short text matches most of the register, and SQLite then spends a pass over every matching row
// for the page and another for the count; here both are one walk over compact rows that stops at the page.
//
// Kept current from the rows the connection reports changed (its update hook): a changed row is read again
// at the next refresh, so a row reported by a write that was rolled back is simply read as it now stands.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace norvane {

class Database;

// A set of device rowids: a bitmap while the rowids are dense, a hash set otherwise.
class RowSet {
  public:
    void insert(std::int64_t rowid);
    bool contains(std::int64_t rowid) const {
        if (rowid >= 0 && std::uint64_t(rowid) < bits_.size()) return bits_[std::size_t(rowid)] != 0;
        return sparse_.count(rowid) != 0;
    }
    std::int64_t size() const { return size_; }

  private:
    std::vector<std::uint8_t> bits_;
    std::unordered_set<std::int64_t> sparse_;
    std::int64_t size_ = 0;
};

class SearchIndex {
  public:
    // Reads every device and identifier row, replacing what was held.
    void build(Database& db);
    void clear();
    bool built() const { return built_; }
    // Some stored text is not what the index can hold exactly; the index then answers nothing.
    bool tainted() const { return tainted_; }

    // From the update hook; the row may be gone or its write rolled back.
    void deviceChanged(std::int64_t rowid);
    void identifierChanged(std::int64_t rowid);
    bool pending() const { return !dirtyDevices_.empty() || !dirtyIdentifiers_.empty() || rebuild_; }
    // Reads the changed rows again; only outside a transaction, where what is read stays.
    void refresh(Database& db);

    // Whether LIKE '%name%' and LIKE '%code%' give here what SQLite gives: no wildcard or line feed in the
    // texts, and no stored text that SQLite's LIKE reads differently from its bytes.
    bool canMatch(std::string_view name, std::string_view code) const;

    struct Result {
        std::vector<std::int64_t> page;  // rowids in (display_name, id) order
        std::int64_t count = 0;          // up to countLimit
    };
    // The devices of the archive mode in `filter` (null: every one of that mode) whose normalised name
    // contains `name` or that own an identifier whose code contains `code` (an empty text matches every
    // device), both as SQLite's LIKE matches them; the first `limit` and, when countLimit > 0, how many.
    Result run(std::string_view name, std::string_view code, bool archived, const RowSet* filter,
               std::int64_t limit, std::int64_t countLimit) const;

    // The identifier rowids of a device id, for reading its identifiers without a scan.
    const std::vector<std::int64_t>* identifierRows(const std::string& deviceId) const;

  private:
    struct Codes {
        std::vector<std::pair<std::int64_t, std::string>> rows;  // rowid, code folded
        std::string joined;                                      // the codes joined with line feeds
        std::vector<std::int64_t> rowids;
        void join();
    };
    struct Entry {
        std::int64_t rowid = 0;
        std::int32_t nameId = -1;
        bool archived = false;
        Codes* codes = nullptr;
        std::string displayName;
        std::string id;
    };
    static bool before(const Entry& a, const Entry& b);
    std::int32_t nameIdOf(std::string folded);
    Codes* codesOf(const std::string& deviceId);
    void removeIdentifier(std::int64_t rowid);
    void addIdentifier(std::int64_t rowid, const std::string& deviceId, std::string code);

    bool built_ = false;
    bool rebuild_ = false;
    // A stored text LIKE reads otherwise than its bytes (not UTF-8, a NUL inside, not a text at all).
    bool tainted_ = false;
    std::vector<Entry> rows_;
    std::vector<std::string> names_;
    std::unordered_map<std::string, std::int32_t> nameIds_;
    std::unordered_map<std::string, std::unique_ptr<Codes>> codes_;
    std::unordered_map<std::int64_t, std::string> identifierDevice_;
    std::unordered_set<std::int64_t> dirtyDevices_;
    std::unordered_set<std::int64_t> dirtyIdentifiers_;
};

}  // namespace norvane
