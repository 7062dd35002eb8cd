#include "data/latest_event_pass.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>

namespace norvane::latest {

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
        view.bytes = row.text(column);
    }
    return view;
}

namespace {

int rankOf(int type) {
    return type == SQLITE_NULL                              ? 0
           : type == SQLITE_INTEGER || type == SQLITE_FLOAT ? 1
           : type == SQLITE_TEXT                            ? 2
                                                            : 3;
}

int integerAgainstReal(std::int64_t i, double r) {
    if (r < -9223372036854775808.0) return 1;
    if (r >= 9223372036854775808.0) return -1;
    const auto whole = static_cast<std::int64_t>(r);
    if (i != whole) return i < whole ? -1 : 1;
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
    return a.bytes.size() < b.bytes.size() ? -1 : a.bytes.size() > b.bytes.size() ? 1 : 0;
}

void StoredValue::assign(const ValueView& view) {
    type = view.type;
    integer = view.integer;
    real = view.real;
    bytes.assign(view.bytes);
}

SqlValue StoredValue::sql() const {
    if (type == SQLITE_INTEGER) return integer;
    if (type == SQLITE_FLOAT) return real;
    if (type == SQLITE_TEXT) return bytes;
    return nullptr;
}

bool StoredValue::isBlob() const { return type == SQLITE_BLOB; }

bool keyOf(const Database::RawRow& row, int column, std::string& key, bool& odd) {
    const int type = row.type(column);
    if (type == SQLITE_NULL) return false;
    if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
        odd = true;
        return false;
    }
    const std::string_view bytes = row.text(column);
    key.assign(1, type == SQLITE_TEXT ? 't' : 'b');
    key.append(bytes);
    return true;
}

void Pass::take(const Database::RawRow& row, bool& odd) {
    if (!keyOf(row, 1, key_, odd)) return;
    const ValueView at = viewOf(row, 2);
    const ValueView recorded = viewOf(row, 3);
    const ValueView id = viewOf(row, 4);
    auto found = picks_.find(std::string_view(key_));
    if (found == picks_.end()) {
        found = picks_.emplace(key_, Pick{}).first;
    } else if (compareOrder(at, recorded, id, found->second) <= 0) {
        return;
    }
    Pick& pick = found->second;
    pick.event = row.integer(0);
    pick.occurredAt.assign(at);
    pick.recordedAt.assign(recorded);
    pick.id.assign(id);
    pick.type.assign(viewOf(row, 5));
}

void Pass::mergeFrom(Pass& other) {
    for (auto& [key, theirs] : other.picks_) {
        const auto [mine, added] = picks_.try_emplace(key);
        if (!added) {
            const Pick& kept = mine->second;
            const int order =
                compareOrder(theirs.occurredAt.view(), theirs.recordedAt.view(), theirs.id.view(), kept);
            if (order < 0 || (order == 0 && theirs.event > kept.event)) continue;
        }
        mine->second = std::move(theirs);
    }
    other.picks_.clear();
}

const std::pair<const std::string, Pass::Pick>* Pass::find(std::string_view key) const {
    const auto found = picks_.find(key);
    return found == picks_.end() ? nullptr : &*found;
}

void Pass::erase(std::string_view key) {
    const auto found = picks_.find(key);
    if (found != picks_.end()) picks_.erase(found);
}

int Pass::compareOrder(const ValueView& at, const ValueView& recorded, const ValueView& id,
                       const Pick& pick) {
    int order = compareValues(at, pick.occurredAt.view());
    if (order == 0) order = compareValues(recorded, pick.recordedAt.view());
    if (order == 0) order = compareValues(id, pick.id.view());
    return order;
}

std::int64_t gatherRows(Database& db, const Pass& pass, std::int64_t& next, std::int64_t last,
                        std::int64_t run, std::vector<Row>& rows, bool& odd) {
    std::int64_t read = 0;
    std::string key;
    db.scan("SELECT rowid, id FROM main.devices WHERE rowid > ? AND rowid <= ? ORDER BY rowid LIMIT ?",
            params(next, last, run), [&](const Database::RawRow& row) {
                ++read;
                next = row.integer(0);
                if (!keyOf(row, 1, key, odd)) return;
                const auto* entry = pass.find(key);
                if (!entry) return;
                const Pass::Pick* pick = &entry->second;
                const bool copied =
                    key[0] != 't' || pick->id.isBlob() || pick->type.isBlob() || pick->occurredAt.isBlob();
                rows.push_back(Row{row.integer(0), pick->occurredAt.integer, pick, entry->first, copied});
            });
    return read;
}

void sortByTime(std::vector<Row>& rows) {
    // Which costs far less than rows inserted all over the indexes, and much less than making them after.
    // Times are whole seconds but for a row written otherwise: compared as SQLite compares values then.
    const bool whole = std::all_of(
        rows.begin(), rows.end(), [](const Row& row) { return row.pick->occurredAt.type == SQLITE_INTEGER; });
    if (whole) {
        std::sort(rows.begin(), rows.end(),
                  [](const Row& a, const Row& b) { return a.at != b.at ? a.at < b.at : a.drow < b.drow; });
    } else {
        std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
            const int order = compareValues(a.pick->occurredAt.view(), b.pick->occurredAt.view());
            return order != 0 ? order < 0 : a.drow < b.drow;
        });
    }
}

void readOnlyBeside(Database& reader) {
    reader.execute("PRAGMA query_only = 1");
    reader.execute("PRAGMA mmap_size = 1073741824");
}

Readers::Readers(const std::filesystem::path& file, std::int64_t changesNow,
                 const std::vector<std::int64_t>& edges, std::size_t devices, std::int64_t run)
    : changes(changesNow), parts_(edges.size() - 1) {
    threads_.reserve(parts_.size());
    for (std::size_t k = 0; k < parts_.size(); ++k)
        threads_.emplace_back([this, file, k, after = edges[k], last = edges[k + 1], devices, run] {
            read(file, k, after, last, devices, run);
        });
}

Readers::~Readers() {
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

void Readers::read(const std::filesystem::path& file, std::size_t part, std::int64_t after, std::int64_t last,
                   std::size_t devices, std::int64_t run) {
    bool failedHere = false;
    bool oddHere = false;
    std::unique_ptr<Database> reader;
    try {
        reader = std::make_unique<Database>(file);
        readOnlyBeside(*reader);
        Pass& pass = parts_[part];
        pass.reserve(devices);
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
    } catch (const ReadAbandoned&) {
    } catch (...) {
        failedHere = true;
    }
    {
        std::lock_guard lock(mutex_);
        failed_ = failed_ || failedHere;
        odd_ = odd_ || oddHere;
    }
    // Merged as each ends, while the others still read, so that the last has only its own pass to merge.
    bool lastToEnd = false;
    bool mergeFailed = false;
    {
        std::lock_guard merge(merging_);
        try {
            if (!failedHere && !oddHere && !stop_) {
                if (mergedInto_ < 0) {
                    mergedInto_ = int(part);
                } else {
                    parts_[std::size_t(mergedInto_)].mergeFrom(parts_[part]);
                }
            }
        } catch (...) {
            mergeFailed = true;
        }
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
            ok = !failed_ && !odd_ && mergedInto_ >= 0;
        }
        if (ok && !stop_) gather(*reader, file, devices, oddHere);
    } catch (const ReadAbandoned&) {
    } catch (...) {
        failedHere = true;
    }
    {
        std::lock_guard lock(mutex_);
        failed_ = failed_ || failedHere;
        odd_ = odd_ || oddHere;
        merged_ = true;
    }
    finished_.notify_all();
}

void Readers::gather(Database& reader, const std::filesystem::path& file, std::size_t devices, bool& odd) {
    const Pass& pass = parts_[std::size_t(mergedInto_)];
    const auto lo = reader.selectFirst("SELECT min(rowid) AS n FROM main.devices");
    const auto hi = reader.selectFirst("SELECT max(rowid) AS n FROM main.devices");
    const std::int64_t first = lo ? lo->integer("n").value_or(0) : 0;
    const std::int64_t end = hi ? hi->integer("n").value_or(0) : 0;
    // Shares of the device rowids, each read on a connection of its own as the events were.
    const std::size_t count = parts_.size();
    const std::uint64_t width = std::uint64_t(end) - std::uint64_t(first);
    std::vector<std::int64_t> edges{std::numeric_limits<std::int64_t>::min()};
    for (std::size_t k = 1; k < count; ++k)
        edges.push_back(std::int64_t(std::uint64_t(first) + width / count * k));
    edges.push_back(std::numeric_limits<std::int64_t>::max());
    std::vector<std::vector<Row>> shares(count);
    std::vector<char> oddShare(count, 0);
    std::vector<std::exception_ptr> failures(count);
    constexpr std::int64_t kDeviceRun = 20000;
    const auto gatherShare = [&](Database& db, std::size_t k) {
        shares[k].reserve(devices / count + 1);
        bool oddHere = false;
        for (std::int64_t next = edges[k]; !stop_ && !oddHere;) {
            std::int64_t read = 0;
            db.stoppable(
                [this] { return stop_.load(); },
                [&] { read = gatherRows(db, pass, next, edges[k + 1], kDeviceRun, shares[k], oddHere); });
            if (read < kDeviceRun) break;
        }
        oddShare[k] = oddHere ? 1 : 0;
    };
    std::vector<std::thread> helpers;
    for (std::size_t k = 1; k < count; ++k)
        helpers.emplace_back([&, k] {
            try {
                Database db(file);
                readOnlyBeside(db);
                gatherShare(db, k);
            } catch (...) {
                failures[k] = std::current_exception();
            }
        });
    try {
        gatherShare(reader, 0);
    } catch (...) {
        failures[0] = std::current_exception();
    }
    for (std::thread& helper : helpers) helper.join();
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    odd = std::any_of(oddShare.begin(), oddShare.end(), [](char o) { return o != 0; });
    if (odd || stop_) return;
    rows_.reserve(devices);
    for (auto& share : shares) rows_.insert(rows_.end(), share.begin(), share.end());
    sortByTime(rows_);
}

}  // namespace norvane::latest
