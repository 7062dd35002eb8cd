#pragma once

// The device search's text match and order held in memory: every device row's rowid, archive state and
// normalised name, and every identifier's normalised code by device id, in (display_name, id) order. A short
// text matches most of the register, and SQLite then spends a pass over every matching row for the page and
// another for the count; here both are one walk over compact arrays that stops at the page.
//
// Kept current from the rows the connection reports changed (its update hook): a changed row is read again
// at the next refresh, so a row reported by a write that was rolled back is simply read as it now stands.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "data/database.h"

namespace norvane {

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
    // Reads every identifier row, then every device row, each in runs of rows by rowid, so that a caller may
    // let other work in between (rows changed meanwhile are read again by the next refresh). A step does one
    // run and returns true once its part is complete; buildCodes, buildRows and build do every run at once.
    bool buildCodesStep(Database& db);
    bool buildRowsStep(Database& db);
    void buildCodes(Database& db);
    void buildRows(Database& db);
    void build(Database& db) {
        buildCodes(db);
        buildRows(db);
    }
    void clear();
    // Cleared while another index is built elsewhere, keeping the rows the hook reports from now on;
    // adopt then takes that index, and the next refresh reads those rows again.
    void awaitElsewhere() {
        clear();
        started_ = true;
    }
    void adopt(SearchIndex&& built);
    // Runs of at most `rows` rows each (see DerivedTables::limitRuns).
    void limitRuns(std::int64_t rows) { runLimit_ = rows; }
    bool built() const { return built_; }
    bool codesBuilt() const { return codesBuilt_; }
    // A build in runs has begun: what it has read may be stale should the rows change behind the hook.
    bool started() const { return started_; }
    // Some stored text is not what the index can hold exactly; the index then answers nothing.
    bool tainted() const { return tainted_; }

    // From the update hook; the row may be gone or its write rolled back.
    void deviceChanged(std::int64_t rowid);
    void identifierChanged(std::int64_t rowid);
    bool pending() const { return !dirtyDevices_.empty() || !dirtyIdentifiers_.empty() || rebuild_; }
    // The identifier rows reported since they were last read; null once too many were to be kept.
    const std::unordered_set<std::int64_t>* changedIdentifiers() const {
        return rebuild_ ? nullptr : &dirtyIdentifiers_;
    }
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
    // The display_name of the device row with this id as stored; null when there is no such row.
    const std::string* displayNameOf(const std::string& deviceId) const;

  private:
    struct Key {
        std::string displayName;
        std::string id;
    };
    static bool before(const Key& a, const Key& b);
    std::int32_t nameIdOf(std::string folded);
    void addCodeOf(const Database::RawRow& row);
    std::int32_t nameIdOfDevice(const Database::RawRow& row);
    std::int32_t slotOf(const std::string& deviceId);
    void addCode(std::int64_t rowid, std::int32_t slot, std::string_view folded);
    void reserveFor(Database& db);
    void removeCode(std::int64_t rowid);
    void placeSlots();

    bool built_ = false;
    bool codesBuilt_ = false;
    bool started_ = false;
    bool rebuild_ = false;
    // A stored text LIKE reads otherwise than its bytes (not UTF-8, a NUL inside, not a text at all).
    bool tainted_ = false;

    // The device rows in (display_name, id) order, one array per field.
    std::vector<Key> keys_;
    std::vector<std::int64_t> rowids_;
    std::vector<std::int32_t> nameIds_;
    std::vector<std::int32_t> slots_;
    std::vector<std::uint8_t> archived_;

    // Distinct folded names, each followed by a line feed in one text.
    std::string nameText_;
    std::vector<std::uint32_t> nameStart_;
    std::unordered_map<std::string, std::int32_t> nameIndex_;

    // A slot per device id named by a device row or an identifier. The standard hash of std::string keeps
    // each node's hash beside it, so a look-up reads no other id than its own.
    std::unordered_map<std::string, std::int32_t> slotIndex_;
    std::vector<std::vector<std::int64_t>> slotIdentifiers_;
    // The position of each slot's device row in the arrays above, -1 for a slot without one; placed again
    // whenever the arrays are.
    std::vector<std::int32_t> rowOfSlot_;

    // Codes, folded, each followed by a line feed, with their owner's slot (-1 once removed); appended to as
    // identifiers come, packed again when removed ones pile up.
    std::string codeText_;
    std::vector<std::uint32_t> codeStart_;
    std::vector<std::int32_t> codeSlot_;
    std::unordered_map<std::int64_t, std::int32_t> codeOfIdentifier_;
    std::size_t removedCodes_ = 0;

    // The build in runs: the last rowid read of either table, and the device rows read so far.
    struct Staged {
        std::int64_t rowid;
        Key key;
        std::int32_t nameId;
        bool archived;
        std::int32_t slot;
    };
    std::int64_t runLimit_ = 0;
    std::int64_t nextCode_ = 0;
    std::int64_t nextRow_ = 0;
    bool rowsRead_ = false;
    std::vector<Staged> staged_;
    // Positions in staged_ in (display_name, id) order.
    std::vector<std::uint32_t> order_;

    std::unordered_set<std::int64_t> dirtyDevices_;
    std::unordered_set<std::int64_t> dirtyIdentifiers_;
};

}  // namespace norvane
