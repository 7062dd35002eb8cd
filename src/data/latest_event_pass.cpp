/*
 * Finds the event that comes first for each device and pairs it with its device row, sorted for
 * writing. Rows of kEventRunSelect go to take, which makes a key of the device id and keeps the
 * values in a Pick when they beat those held; mergeFrom then folds together passes over separate
 * rowid ranges. Pass keeps a hash map and needs gatherRows to match it to device rows, while
 * DensePass uses arrays numbered by DeviceKeys and makes the rows itself. Readers runs a DensePass
 * per thread: keys first, then events, merging and, in the last thread, sorting.
 */
#include "data/latest_event_pass.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>

namespace norvane::latest {

// Pass::take, DensePass::take and keepIfFirst read these columns by position, so their order here
// must match them. A NULL event_type is left out as well, since comparing NULL with <> gives no
// true result. The rowid order lets a run go on after the last row read, and makes the earlier row
// win a tie.
const char* const kEventRunSelect =
    "SELECT rowid, device_id, occurred_at, recorded_at, id, event_type FROM main.device_events "
    "WHERE rowid > ? AND rowid <= ? AND occurred_at IS NOT NULL AND event_type <> 'correction' "
    "ORDER BY rowid LIMIT ?";

ValueView viewOf(const Database::RawRow& row, int column) {
    ValueView view;
    view.type = row.type(column);
    if (view.type == SQLITE_INTEGER) {
        view.integer = row.integer(column);
    } else if (view.type == SQLITE_FLOAT) {
        view.real = row.real(column);
    } else if (view.type != SQLITE_NULL) {
        // Only a view of the text or blob is kept, so whoever needs the bytes beyond this row has
        // to copy them, as Pick::set does.
        view.bytes = row.text(column);
    }
    return view;
}

namespace {

// Integers and reals share a rank because they compare by value: 2 comes before 2.5 whatever their
// types.
int rankOf(int type) {
    return type == SQLITE_NULL                              ? 0
           : type == SQLITE_INTEGER || type == SQLITE_FLOAT ? 1
           : type == SQLITE_TEXT                            ? 2
                                                            : 3;
}

int integerAgainstReal(std::int64_t i, double r) {
    // Beyond these bounds no int64 can equal r, and the cast below would be undefined.
    if (r < -9223372036854775808.0) return 1;
    if (r >= 9223372036854775808.0) return -1;
    const auto whole = static_cast<std::int64_t>(r);
    if (i != whole) return i < whole ? -1 : 1;
    // Here i equals r without its fraction, so i converts to double exactly and only the fraction
    // decides: 3 against 3.5 gives -1, -3 against -3.5 gives 1.
    const auto widened = static_cast<double>(i);
    return widened < r ? -1 : widened > r ? 1 : 0;
}

}  // namespace

int compareValues(const ValueView& a, const ValueView& b) {
    const int ra = rankOf(a.type);
    const int rb = rankOf(b.type);
    if (ra != rb) return ra < rb ? -1 : 1;
    if (ra == 0) return 0;
    if (ra == 1) {
        if (a.type == SQLITE_INTEGER && b.type == SQLITE_INTEGER)
            return a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
        if (a.type == SQLITE_FLOAT && b.type == SQLITE_FLOAT)
            return a.real < b.real ? -1 : a.real > b.real ? 1 : 0;
        if (a.type == SQLITE_INTEGER) return integerAgainstReal(a.integer, b.real);
        return -integerAgainstReal(b.integer, a.real);
    }
    const std::size_t common = std::min(a.bytes.size(), b.bytes.size());
    const int bytes = common == 0 ? 0 : std::memcmp(a.bytes.data(), b.bytes.data(), common);
    if (bytes != 0) return bytes < 0 ? -1 : 1;
    // When the shared bytes are equal the shorter value comes first: "ab" before "abc".
    return a.bytes.size() < b.bytes.size() ? -1 : a.bytes.size() > b.bytes.size() ? 1 : 0;
}

// The views must not point into this same pick: its bytes may be freed or overwritten before they
// are copied.
void Pick::set(std::int64_t rowid, const ValueView& occurredAt, const ValueView& recordedAt,
               const ValueView& id, const ValueView& type) {
    const ValueView* values[] = {&occurredAt, &recordedAt, &id, &type};
    std::size_t total = 0;
    for (const ValueView* value : values) total += value->bytes.size();
    char* out = inline_;
    // Up to 56 bytes fit in place; 57 go to the heap. Room already there is used again when large
    // enough, so a later, shorter value that still exceeds 56 bytes allocates nothing.
    if (total > sizeof(inline_)) {
        if (total > heapSize_) {
            heap_ = std::make_unique<char[]>(total);
            heapSize_ = std::uint32_t(total);
        }
        out = heap_.get();
    } else {
        // value() takes heapSize_ above 0 to mean that the bytes are on the heap, so it has to
        // return to 0 whenever they are in place.
        heapSize_ = 0;
        heap_.reset();
    }
    event = rowid;
    for (int k = 0; k < 4; ++k) {
        const ValueView& value = *values[k];
        types_[k] = std::uint8_t(value.type);
        if (value.type == SQLITE_FLOAT) {
            numbers_[k].real = value.real;
        } else {
            numbers_[k].integer = value.integer;
        }
        sizes_[k] = std::uint32_t(value.bytes.size());
        if (!value.bytes.empty()) std::memcpy(out, value.bytes.data(), value.bytes.size());
        out += value.bytes.size();
    }
}

ValueView Pick::value(int field) const {
    const char* bytes = heapSize_ > 0 ? heap_.get() : inline_;
    // The fields lie end to end without separators, so a field starts after the sizes of those
    // before it: with sizes 0, 0, 5 and 7, field 3 starts at byte 5.
    for (int k = 0; k < field; ++k) bytes += sizes_[k];
    ValueView view;
    view.type = types_[field];
    if (view.type == SQLITE_FLOAT) {
        view.real = numbers_[field].real;
    } else if (view.type == SQLITE_INTEGER) {
        view.integer = numbers_[field].integer;
    } else if (view.type != SQLITE_NULL) {
        view.bytes = std::string_view(bytes, sizes_[field]);
    }
    return view;
}

SqlValue sqlOf(const ValueView& view) {
    if (view.type == SQLITE_INTEGER) return view.integer;
    if (view.type == SQLITE_FLOAT) return view.real;
    if (view.type == SQLITE_TEXT) return std::string(view.bytes);
    return nullptr;
}

bool keyOf(const Database::RawRow& row, int column, std::string& key, bool& odd) {
    const int type = row.type(column);
    if (type == SQLITE_NULL) return false;
    if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
        odd = true;
        return false;
    }
    const std::string_view bytes = row.text(column);
    // The mark makes the text d1 into "td1" and the blob of the same bytes into "bd1". It also
    // means that a key is never empty, which DeviceKeys::read and Row::of rely on.
    key.assign(1, type == SQLITE_TEXT ? 't' : 'b');
    key.append(bytes);
    return true;
}

namespace {

// Makes the row of kEventRunSelect the pick when there is none yet or it comes first in the table's order.
void keepIfFirst(const Database::RawRow& row, Pass::Pick& pick, bool fresh) {
    const ValueView at = viewOf(row, 2);
    const ValueView recorded = viewOf(row, 3);
    const ValueView id = viewOf(row, 4);
    // The table's order is descending, so a positive result, meaning larger values, puts the row
    // first. On a tie the earlier rowid stays. A fresh pick must not be compared: its types are
    // still 0, which rankOf places with the blobs, above all numbers and texts.
    if (!fresh && compareOrder(at, recorded, id, pick) <= 0) return;
    pick.set(row.integer(0), at, recorded, id, viewOf(row, 5));
}

// Whether `theirs`, from a pass over other rowids, wins over `kept`: a tie on every value keeps the earlier
// row, as a single pass keeps it.
bool winsOver(const Pass::Pick& theirs, const Pass::Pick& kept) {
    // With equal values, event 120 wins over event 340 whichever of the two passes is merged into
    // the other, so the order in which readings end does not change the result.
    const int order = compareOrder(theirs.occurredAt(), theirs.recordedAt(), theirs.id(), kept);
    return order > 0 || (order == 0 && theirs.event < kept.event);
}

}  // namespace

void Pass::take(const Database::RawRow& row, bool& odd) {
    if (!keyOf(row, 1, key_, odd)) return;
    auto found = picks_.find(std::string_view(key_));
    const bool fresh = found == picks_.end();
    if (fresh) found = picks_.emplace(key_, Pick{}).first;
    keepIfFirst(row, found->second, fresh);
}

void Pass::mergeFrom(Pass& other) {
    for (auto& [key, theirs] : other.picks_) {
        const auto [mine, added] = picks_.try_emplace(key);
        // An entry just added holds an unset pick, so it takes theirs without a comparison.
        if (added || winsOver(theirs, mine->second)) mine->second = std::move(theirs);
    }
    other.picks_.clear();
}

// The entry keeps its address while the map grows, so the pointer holds until the entry is erased
// or the pass is cleared or destroyed.
const std::pair<const std::string, Pass::Pick>* Pass::find(std::string_view key) const {
    const auto found = picks_.find(key);
    return found == picks_.end() ? nullptr : &*found;
}

void Pass::erase(std::string_view key) {
    const auto found = picks_.find(key);
    // Erased through the iterator because `key` may be a view of the entry's own key, as it is in
    // a Row made by gatherRows.
    if (found != picks_.end()) picks_.erase(found);
}

int compareOrder(const ValueView& at, const ValueView& recorded, const ValueView& id,
                 const Pass::Pick& pick) {
    int order = compareValues(at, pick.occurredAt());
    if (order == 0) order = compareValues(recorded, pick.recordedAt());
    if (order == 0) order = compareValues(id, pick.id());
    return order;
}

Row Row::of(std::int64_t drow, const Pass::Pick& pick, std::string_view key) {
    const ValueView at = pick.occurredAt();
    const bool copied = key[0] != 't' || pick.id().type == SQLITE_BLOB || pick.type().type == SQLITE_BLOB ||
                        at.type == SQLITE_BLOB;
    // at.integer is 0 when the time is not an integer; sortByTime then compares the picks' values
    // instead. The row only points to the pick and the key, so both must outlive it.
    return Row{drow, at.integer, &pick, key, copied};
}

std::shared_ptr<const DeviceKeys> DeviceKeys::read(Database& db, bool& odd) {
    auto keys = std::make_shared<DeviceKeys>();
    constexpr std::size_t kBlock = std::size_t(1) << 20;
    // Starting as if a block were full makes the first key allocate one.
    std::size_t used = kBlock;
    std::string key;
    // Through the ids' own index, the narrowest way to every device row; the numbers need no order.
    db.scan("SELECT rowid, id FROM main.devices", {}, [&](const Database::RawRow& row) {
        if (odd || !keyOf(row, 1, key, odd)) return;
        // A key longer than a block gets one of its own size, and the key after it then opens a
        // new one. Bytes already placed stay where they are, which the views in keys_ need.
        if (used + key.size() > kBlock) {
            keys->blocks_.push_back(std::make_unique<char[]>(std::max(kBlock, key.size())));
            used = 0;
        }
        char* at = keys->blocks_.back().get() + used;
        std::memcpy(at, key.data(), key.size());
        used += key.size();
        keys->drows_.push_back(row.integer(0));
        keys->keys_.push_back(std::string_view(at, key.size()));
    });
    if (odd || !keys->place()) {
        odd = true;
        return nullptr;
    }
    return keys;
}

bool DeviceKeys::place() {
    // A power of two lets mask_ replace a division, and twice the keys leaves empty slots, without
    // which a search for a missing key would never end. 100 keys get 256 slots, no keys get 16.
    std::size_t size = 16;
    while (size < keys_.size() * 2) size *= 2;
    slots_.assign(size, Slot{0, kNone});
    mask_ = size - 1;
    for (std::uint32_t n = 0; n < std::uint32_t(keys_.size()); ++n) {
        const std::uint64_t hash = std::hash<std::string_view>{}(keys_[n]);
        for (std::size_t k = hash & mask_;; k = (k + 1) & mask_) {
            Slot& slot = slots_[k];
            if (slot.number == kNone) {
                slot = Slot{std::uint32_t(hash >> 32), n};
                break;
            }
            // Equal keys have the same hash and probe the same slots, so a duplicate is bound to
            // meet the first one here before it reaches an empty slot.
            if (keys_[slot.number] == keys_[n]) return false;
        }
    }
    return true;
}

std::int64_t DeviceKeys::find(std::string_view key) const {
    const std::uint64_t hash = std::hash<std::string_view>{}(key);
    const auto tag = std::uint32_t(hash >> 32);
    for (std::size_t k = hash & mask_;; k = (k + 1) & mask_) {
        const Slot& slot = slots_[k];
        // Slots are never emptied after place(), so an empty one proves that the key is not there.
        if (slot.number == kNone) return -1;
        if (slot.tag == tag && keys_[slot.number] == key) return slot.number;
    }
}

// keys_ is declared before the arrays and so is already set when they take their size from it; the
// parameter has been moved from by then.
DensePass::DensePass(std::shared_ptr<const DeviceKeys> keys)
    : keys_(std::move(keys)), picks_(keys_->size()), held_(keys_->size(), 0) {}

void DensePass::take(const Database::RawRow& row, bool& odd) {
    if (!keyOf(row, 1, key_, odd)) return;
    const std::int64_t n = keys_->find(key_);
    if (n < 0) return;
    char& held = held_[std::size_t(n)];
    keepIfFirst(row, picks_[std::size_t(n)], held == 0);
    held = 1;
}

// Position n means the same device in both passes only because they share one DeviceKeys. The
// other pass ends up empty, so rows made from it earlier no longer point to anything valid.
void DensePass::mergeFrom(DensePass& other) {
    for (std::size_t n = 0; n < picks_.size(); ++n) {
        if (other.held_[n] == 0) continue;
        if (held_[n] == 0 || winsOver(other.picks_[n], picks_[n])) picks_[n] = std::move(other.picks_[n]);
        held_[n] = 1;
    }
    other.picks_.clear();
    other.held_.clear();
}

std::vector<Row> DensePass::rows() const {
    std::vector<Row> rows;
    rows.reserve(picks_.size());
    for (std::size_t n = 0; n < picks_.size(); ++n) {
        if (held_[n] != 0) rows.push_back(Row::of(keys_->drow(n), picks_[n], keys_->key(n)));
    }
    return rows;
}

std::int64_t gatherRows(Database& db, const Pass& pass, std::int64_t& next, std::int64_t last,
                        std::int64_t run, std::vector<Row>& rows, bool& odd) {
    std::int64_t read = 0;
    std::string key;
    db.scan("SELECT rowid, id FROM main.devices WHERE rowid > ? AND rowid <= ? ORDER BY rowid LIMIT ?",
            params(next, last, run), [&](const Database::RawRow& row) {
                ++read;
                // Moved on before the key is checked, so that rows without a usable id or a pick
                // are not read again. A result below `run` means that the range is finished.
                next = row.integer(0);
                if (!keyOf(row, 1, key, odd)) return;
                const auto* entry = pass.find(key);
                if (!entry) return;
                rows.push_back(Row::of(row.integer(0), entry->second, entry->first));
            });
    return read;
}

void sortByTime(std::vector<Row>& rows) {
    // Which costs far less than rows inserted all over the indexes, and much less than making them after.
    // Times are whole seconds but for a row written otherwise: compared as SQLite compares values then.
    const bool whole = std::all_of(rows.begin(), rows.end(), [](const Row& row) {
        // One time of another type sends the whole list to the slower comparison, because `at`
        // holds the time only for integers.
        return row.pick->occurredAt().type == SQLITE_INTEGER;
    });
    if (whole) {
        std::sort(rows.begin(), rows.end(),
                  [](const Row& a, const Row& b) { return a.at != b.at ? a.at < b.at : a.drow < b.drow; });
    } else {
        std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
            const int order = compareValues(a.pick->occurredAt(), b.pick->occurredAt());
            return order != 0 ? order < 0 : a.drow < b.drow;
        });
    }
}

void readOnlyBeside(Database& reader) {
    // Makes SQLite refuse changes to the database on this connection.
    reader.execute("PRAGMA query_only = 1");
    reader.execute("PRAGMA mmap_size = 1073741824");
}

// Needs at least two edges, in rising order: 0, 1000 and 2000 give one reading of rowids 1 to 1000
// and one of 1001 to 2000. parts_ gets its full size before a thread starts, so each reading can
// fill its own element without a lock.
Readers::Readers(const std::filesystem::path& file, std::int64_t changesNow,
                 const std::vector<std::int64_t>& edges, std::int64_t run)
    : changes(changesNow), parts_(edges.size() - 1), keys_(keysRead_.get_future().share()) {
    threads_.reserve(parts_.size());
    for (std::size_t k = 0; k < parts_.size(); ++k)
        threads_.emplace_back(
            [this, file, k, after = edges[k], last = edges[k + 1], run] { read(file, k, after, last, run); });
}

Readers::~Readers() {
    // Set before joining, so that the readings give up their current scan rather than finish their
    // shares.
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
}

Readers::Result Readers::take(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!finished_.wait_for(lock, wait, [this] { return merged_; })) return Result::reading;
    return failed_ ? Result::failed : odd_ ? Result::odd : Result::done;
}

bool Readers::done() {
    std::lock_guard lock(mutex_);
    return merged_;
}

std::shared_ptr<const DeviceKeys> Readers::keys(Database& reader, std::size_t part, bool& failed, bool& odd) {
    // Blocks until the first reading has handed over the keys, or null if it has none.
    if (part != 0) return keys_.get();
    // The first reading reads them for all and always hands something over, so that no other waits for ever.
    std::shared_ptr<const DeviceKeys> keys;
    try {
        reader.stoppable([this] { return stop_.load(); }, [&] { keys = DeviceKeys::read(reader, odd); });
    } catch (const ReadAbandoned&) {
    } catch (...) {
        failed = true;
    }
    // Reached after a stop or a failure too, with null then. A promise takes a value only once;
    // read() sets it itself only when there is no reader and this method is not called.
    keysRead_.set_value(keys);
    return keys;
}

void Readers::read(const std::filesystem::path& file, std::size_t part, std::int64_t after, std::int64_t last,
                   std::int64_t run) {
    bool failedHere = false;
    bool oddHere = false;
    std::unique_ptr<Database> reader;
    try {
        reader = std::make_unique<Database>(file);
        readOnlyBeside(*reader);
    } catch (...) {
        failedHere = true;
    }
    // A reading that failed to open still takes its turn with the keys, so that the others get them.
    std::shared_ptr<const DeviceKeys> keys;
    if (reader) {
        keys = this->keys(*reader, part, failedHere, oddHere);
    } else if (part == 0) {
        keysRead_.set_value(nullptr);
    }
    try {
        if (keys && !stop_) {
            parts_[part] = std::make_unique<DensePass>(keys);
            DensePass& pass = *parts_[part];
            // `next` moves on with each row, so every run starts where the last one ended. With
            // runs of 1000, a share of 2500 matching events takes three; one of exactly 2000 also
            // takes three, the last finding nothing.
            for (std::int64_t next = after; !stop_;) {
                std::int64_t read = 0;
                reader->stoppable([this] { return stop_.load(); },
                                  [&] {
                                      reader->scan(kEventRunSelect, params(next, last, run),
                                                   [&](const Database::RawRow& row) {
                                                       ++read;
                                                       next = row.integer(0);
                                                       pass.take(row, oddHere);
                                                   });
                                  });
                if (oddHere || read < run) break;
            }
        }
    } catch (const ReadAbandoned&) {
    } catch (...) {
        failedHere = true;
    }
    {
        // Recorded before this reading is counted in ended_, so that the last to end sees these
        // flags from all of them.
        std::lock_guard lock(mutex_);
        failed_ = failed_ || failedHere;
        odd_ = odd_ || oddHere;
    }
    // Merged as each ends, while the others still read, so that the last has only its own pass to merge.
    bool lastToEnd = false;
    bool mergeFailed = false;
    {
        // A lock apart from mutex_, so that take() and done() are not held up while a merge runs.
        std::lock_guard merge(merging_);
        try {
            // A stop can leave a pass that covers only part of its share, so it is not merged.
            if (parts_[part] && !failedHere && !oddHere && !stop_) {
                if (mergedInto_ < 0) {
                    // If the readings end in the order 2, 0, 1, pass 2 stays where it is and takes
                    // in 0 and then 1, each freed once merged.
                    mergedInto_ = int(part);
                } else {
                    parts_[std::size_t(mergedInto_)]->mergeFrom(*parts_[part]);
                    parts_[part].reset();
                }
            }
        } catch (...) {
            mergeFailed = true;
        }
        // Readings that failed or were stopped count too, or no reading would be the last and
        // merged_ would stay false.
        lastToEnd = ++ended_ == int(parts_.size());
    }
    if (mergeFailed) {
        std::lock_guard lock(mutex_);
        failed_ = true;
    }
    if (!lastToEnd) return;
    try {
        bool ok = false;
        {
            std::lock_guard lock(mutex_);
            // Without keys (stopped, failed or odd) no pass was made.
            ok = !failed_ && !odd_ && mergedInto_ >= 0 && keys_.get() != nullptr;
        }
        if (ok && !stop_) {
            // The other readings are finished with parts_ by now, so no lock is needed. The rows
            // point into this pass, so whoever takes them must keep the pass from takePass() for
            // as long.
            rows_ = parts_[std::size_t(mergedInto_)]->rows();
            sortByTime(rows_);
        }
    } catch (...) {
        failedHere = true;
    }
    {
        std::lock_guard lock(mutex_);
        failed_ = failed_ || failedHere;
        odd_ = odd_ || oddHere;
        // Stopped before any pass was made: nothing to hand over, as a failure would leave it.
        if (mergedInto_ < 0 && !odd_) failed_ = true;
        // Set last and under the lock, so that whoever sees it true also sees the finished rows
        // and flags.
        merged_ = true;
    }
    finished_.notify_all();
}

}  // namespace norvane::latest
