#include "data/latest_event_pass.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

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
    } else if (!later(at, recorded, id, found->second)) {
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
        if (!added &&
            !later(theirs.occurredAt.view(), theirs.recordedAt.view(), theirs.id.view(), mine->second))
            continue;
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

bool Pass::later(const ValueView& at, const ValueView& recorded, const ValueView& id, const Pick& pick) {
    int order = compareValues(at, pick.occurredAt.view());
    if (order == 0) order = compareValues(recorded, pick.recordedAt.view());
    if (order == 0) order = compareValues(id, pick.id.view());
    return order > 0;
}

void readOnlyBeside(Database& reader) {
    reader.execute("PRAGMA query_only = 1");
    reader.execute("PRAGMA mmap_size = 1073741824");
}

Readers::Readers(const std::filesystem::path& file, std::int64_t changesNow,
                 const std::vector<std::int64_t>& edges, std::size_t devices, std::int64_t run)
    : changes(changesNow), parts_(edges.size() - 1) {
    running_ = int(parts_.size());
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

void Readers::read(const std::filesystem::path& file, std::size_t part, std::int64_t after, std::int64_t last,
                   std::size_t devices, std::int64_t run) {
    bool failedHere = false;
    bool oddHere = false;
    try {
        Database reader(file);
        readOnlyBeside(reader);
        Pass& pass = parts_[part];
        pass.reserve(devices);
        for (std::int64_t next = after; !stop_;) {
            std::int64_t read = 0;
            reader.stoppable([this] { return stop_.load(); },
                             [&] {
                                 reader.scan(kEventRunSelect, params(next, last, run),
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
    bool lastToEnd = false;
    {
        std::lock_guard lock(mutex_);
        --running_;
        failed_ = failed_ || failedHere;
        odd_ = odd_ || oddHere;
        lastToEnd = running_ == 0;
    }
    if (!lastToEnd) return;
    // The last reading to end merges them all, so that the step taking them has only to move them.
    try {
        if (!failed_ && !odd_ && !stop_) {
            for (std::size_t k = 1; k < parts_.size(); ++k) parts_[0].mergeFrom(parts_[k]);
        }
    } catch (...) {
        failedHere = true;
    }
    {
        std::lock_guard lock(mutex_);
        failed_ = failed_ || failedHere;
        merged_ = true;
    }
    finished_.notify_all();
}

}  // namespace norvane::latest
