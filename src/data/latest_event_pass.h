#pragma once

// The latest-event table's pass over the events: per device id, its first event in the table's order
// (occurred_at DESC, recorded_at DESC, id DESC), compared as SQLite orders values; and the readers that
// make such a pass beside the builds' steps, each over a share of the events' rowids on a connection of
// its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "data/database.h"

namespace norvane::latest {

// A value as SQLite orders it: NULL, then numbers, then texts, then blobs; texts and blobs by their bytes
// (BINARY), an integer against a real by their exact values.
struct ValueView {
    int type = 0;
    std::int64_t integer = 0;
    double real = 0;
    std::string_view bytes;
};
ValueView viewOf(const Database::RawRow& row, int column);
// Negative, zero or positive as a is before, equal to or after b.
int compareValues(const ValueView& a, const ValueView& b);

// An event's values as a pass keeps them, in one block of two cache lines: the numbers in place and the
// bytes of the texts and blobs side by side, on the heap only when longer than the block holds. Kept as
// four values with a string each, a pick took 280 bytes in five places, touched at nearly every event.
class alignas(64) Pick {
  public:
    std::int64_t event = 0;

    void set(std::int64_t rowid, const ValueView& occurredAt, const ValueView& recordedAt,
             const ValueView& id, const ValueView& type);
    ValueView occurredAt() const { return value(0); }
    ValueView recordedAt() const { return value(1); }
    ValueView id() const { return value(2); }
    ValueView type() const { return value(3); }

  private:
    ValueView value(int field) const;

    union Number {
        std::int64_t integer;
        double real;
    };
    Number numbers_[4]{};
    std::uint32_t sizes_[4]{};
    std::uint8_t types_[4]{};
    // The heap's room, 0 while the bytes are in place.
    std::uint32_t heapSize_ = 0;
    std::unique_ptr<char[]> heap_;
    char inline_[56];
};
// SQLite's value of a view; a blob is none (a row holding one is copied by SQL).
SqlValue sqlOf(const ValueView& view);

// The key of a device id as `=` between two TEXT columns compares it: a text and a blob of the same bytes
// differ. False for a value no stored id can equal this way (NULL) or that the pass does not key (a number,
// which a TEXT column keeps only when it was declared otherwise: `odd` is then set).
bool keyOf(const Database::RawRow& row, int column, std::string& key, bool& odd);

// The events a pass reads, in rowid order: ?1 < rowid <= ?2, at most ?3 rows.
extern const char* const kEventRunSelect;

class Pass {
  public:
    using Pick = latest::Pick;

    void reserve(std::size_t devices) { picks_.reserve(devices); }
    // Keeps the event of `row` (a row of kEventRunSelect) when it is its device's first so far in the
    // table's order; `odd` when its device id is of a kind the pass does not key.
    void take(const Database::RawRow& row, bool& odd);
    // Takes the picks of a pass over other rowids, in any order: one of them wins when it comes first in the
    // table's order, or on a tie when its row is the earlier, as a single pass keeps it.
    void mergeFrom(Pass& other);
    // The key as the pass holds it and its pick, for a device key (as keyOf makes it); null when missing.
    const std::pair<const std::string, Pick>* find(std::string_view key) const;
    // Drops a pick no longer needed, so that the pass is freed a little at a time.
    void erase(std::string_view key);

  private:
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    std::unordered_map<std::string, Pick, KeyHash, std::equal_to<>> picks_;
    std::string key_;
};

// Negative, zero or positive as the row is before, tied with or after the pick in the table's order.
int compareOrder(const ValueView& at, const ValueView& recorded, const ValueView& id, const Pass::Pick& pick);

// The device rows' id keys (keyOf's form), numbered from 0 in the order they are read, shared by the readers:
// each keeps its picks at the devices' numbers, so that merging is a walk over arrays and the merged pass
// gives the device rows without reading the devices again.
class DeviceKeys {
  public:
    // Reads every device row's key; null, with `odd` set, when an id is of a kind the pass does not key or
    // two rows share a key.
    static std::shared_ptr<const DeviceKeys> read(Database& db, bool& odd);

    std::size_t size() const { return drows_.size(); }
    // The number of the device row of that key, or -1.
    std::int64_t find(std::string_view key) const;
    std::int64_t drow(std::size_t n) const { return drows_[n]; }
    std::string_view key(std::size_t n) const { return keys_[n]; }

  private:
    std::vector<std::int64_t> drows_;
    std::vector<std::string_view> keys_;
    // The keys' bytes, in blocks that never move.
    std::vector<std::unique_ptr<char[]>> blocks_;
    // Open addressing over the keys, half empty: a look-up at every event reads one slot and one key, where
    // a node-based map chased three places and took half of a reader's time.
    struct Slot {
        std::uint32_t tag;  // the hash's upper half
        std::uint32_t number;
    };
    static constexpr std::uint32_t kNone = ~std::uint32_t(0);
    bool place();
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

struct Row;

// A pass keeping its picks at the numbers of DeviceKeys: an event of an id no device row has is left out,
// since the table has no row for it.
class DensePass {
  public:
    explicit DensePass(std::shared_ptr<const DeviceKeys> keys);
    // As Pass::take.
    void take(const Database::RawRow& row, bool& odd);
    // As Pass::mergeFrom, for a pass over the same keys.
    void mergeFrom(DensePass& other);
    // The device rows with a pick, in the order of the keys; valid while this pass lives.
    std::vector<Row> rows() const;

  private:
    std::shared_ptr<const DeviceKeys> keys_;
    std::vector<Pass::Pick> picks_;
    std::vector<char> held_;
    std::string key_;
};

// A device row with its pick, as the table is written.
struct Row {
    std::int64_t drow;
    // The pick's time when it is a whole number, for the sort.
    std::int64_t at;
    const Pass::Pick* pick;
    // The device id's key in the pass (keyOf's form).
    std::string_view key;
    // Written by SQL from the stored rows, which keeps a blob a blob.
    bool copied;

    static Row of(std::int64_t drow, const Pass::Pick& pick, std::string_view key);
};

// Reads at most `run` device rows after rowid `next` up to `last` and appends each that has a pick; `next`
// becomes the last rowid read. Returns the number of rows read; `odd` as keyOf sets it.
std::int64_t gatherRows(Database& db, const Pass& pass, std::int64_t& next, std::int64_t last,
                        std::int64_t run, std::vector<Row>& rows, bool& odd);
// By time, then by device row: the rows then come to the end of both of the table's indexes.
void sortByTime(std::vector<Row>& rows);

// Passes over the events made on threads of their own, each over a share of the rowids and its own
// connection to the file (read only, through the memory map as the program's connection reads), after the
// first has read the device rows' keys for all of them. Each run is a statement of its own, so a writer
// waits for one run at most. Each reading merges its pass into those ended before it as it ends; the last
// then puts the device rows with their picks in time order, so that the steps are left only the writing.
class Readers {
  public:
    enum class Result { reading, done, odd, failed };

    // edges: the rowid bounds of the shares, from the first's lower bound (excluded) to the last's upper.
    Readers(const std::filesystem::path& file, std::int64_t changesNow,
            const std::vector<std::int64_t>& edges, std::int64_t run);
    ~Readers();
    Readers(const Readers&) = delete;
    Readers& operator=(const Readers&) = delete;

    // Waits for the readings at most `wait`.
    Result take(std::chrono::milliseconds wait);
    // Whether they are all in (take would not wait).
    bool done();
    // Once done: the merged pass, and the device rows with their picks in it, in time order.
    std::unique_ptr<DensePass> takePass() { return std::move(parts_[std::size_t(mergedInto_)]); }
    std::vector<Row> takeRows() { return std::move(rows_); }
    // Tells the readings to stop; they are joined when this ends.
    void stop() { stop_ = true; }

    // The count of changes (of the rows the pass reads) when the reading began.
    const std::int64_t changes;

  private:
    void read(const std::filesystem::path& file, std::size_t part, std::int64_t after, std::int64_t last,
              std::int64_t run);
    // The keys read by the first reading, or null when it could not read them.
    std::shared_ptr<const DeviceKeys> keys(Database& reader, std::size_t part, bool& failed, bool& odd);

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable finished_;
    bool merged_ = false;
    bool failed_ = false;
    bool odd_ = false;
    std::vector<std::unique_ptr<DensePass>> parts_;
    std::promise<std::shared_ptr<const DeviceKeys>> keysRead_;
    std::shared_future<std::shared_ptr<const DeviceKeys>> keys_;
    // The pass the others are merged into: the first to end.
    std::mutex merging_;
    int mergedInto_ = -1;
    int ended_ = 0;
    std::vector<Row> rows_;
    std::vector<std::thread> threads_;
};

// A connection of a thread reading beside the steps: it writes nothing, and reads through the memory map as
// the program's does (without it, the readers' page reads slowed the steps on the program's connection two
// to three times).
void readOnlyBeside(Database& reader);

}  // namespace norvane::latest
