// The pull side of the engine: binding from the server's snapshot, the paged pull, held changes and their
// re-application, the one-time re-pulls, sign-in and sign-out.
#include <QtGlobal>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "data/app_database.h"
#include "data/bulk_load.h"
#include "data/identifiers.h"
#include "data/server_rows.h"
#include "data/sql_rules.h"
#include "platform/utf8_path.h"
#include "records/outbox_vocabulary.h"
#include "sync/snapshot_reader.h"
#include "sync/sync_engine.h"

namespace norvane {

namespace {

const std::string unsettledReason(heldForUnsettledReason);
const char* const notStoredReason = "не легла в локальную базу: ";
const char* const notDeletedReason = "не удалилась локально: ";
const std::string snapshotPrefix = "norvane-snapshot-";
const std::string snapshotSuffix = ".part";
const std::string backupPrefix = "norvane-before-bind-";

// Pages that have already arrived share one commit. Each commit writes again every index page its group
// changed, so groups are large and mostly end by time.
constexpr int groupRowsBound = 25000;
// Pages asked for ahead of the one applied.
constexpr size_t pagesAhead = 4;

// The name as the fixed list spells it, so SQL text never takes a name from outside input.
std::optional<std::string_view> synchronisedTable(std::string_view name) {
    for (const std::string_view table : serverTables()) {
        if (table == name) return table;
    }
    return std::nullopt;
}

int rankOf(std::string_view table) {
    const auto& tables = serverTables();
    const auto found = std::find(tables.begin(), tables.end(), table);
    return found == tables.end() ? 99 : static_cast<int>(found - tables.begin());
}

// A failure of the database itself, not of the row: holding the row would hide a full or broken disk.
bool databaseItselfFailed(const std::exception& error) {
    const auto* database = dynamic_cast<const DatabaseError*>(&error);
    if (database == nullptr) return false;
    switch (database->fault()) {
        case DatabaseFault::io:
        case DatabaseFault::corrupt:
        case DatabaseFault::full:
        case DatabaseFault::readOnly:
        case DatabaseFault::busy:
            return true;
        case DatabaseFault::other:
        case DatabaseFault::constraint:
            return false;
    }
    return false;
}

// A server text quoted in a message: cut so that a long one stays readable.
std::string quoted(const Json* value) {
    if (value == nullptr || !value->is_string()) return "—";
    std::string text = value->get<std::string>();
    if (text.size() > 64) {
        // Cut before a character, never inside one.
        std::size_t end = 64;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        text = text.substr(0, end) + "…";
    }
    return "«" + text + "»";
}

[[noreturn]] void malformedChange(const Json& change, const char* problem) {
    const bool object = change.is_object();
    throw ValueTypeError("Сервер прислал изменение неверного вида (таблица " +
                         quoted(object ? memberOf(change, "kind") : nullptr) + ", запись " +
                         quoted(object ? memberOf(change, "id") : nullptr) + "): " + problem);
}

[[noreturn]] void malformedPage(const char* problem) {
    throw ValueTypeError(std::string("Сервер прислал страницу изменений неверного вида: ") + problem);
}

// The members of one pull page that every reader needs.
struct Page {
    const Json* changes = nullptr;
    std::int64_t cursor = 0;
    bool hasMore = false;

    size_t size() const { return changes == nullptr ? 0 : changes->size(); }
};

Page pageOf(const Json& answer) {
    Page page;
    if (const Json* changes = memberOf(answer, "changes"); changes != nullptr && !changes->is_null()) {
        if (!changes->is_array()) malformedPage("\"changes\" не список");
        page.changes = changes;
    }
    const Json* cursor = memberOf(answer, "cursor");
    const std::optional<std::int64_t> value =
        cursor != nullptr && cursor->is_number() ? jsonToInt64(*cursor) : std::nullopt;
    if (!value) malformedPage("нет курсора");
    page.cursor = *value;
    const Json* more = memberOf(answer, "has_more");
    page.hasMore = more != nullptr && more->is_boolean() && more->get<bool>();
    return page;
}

// A page that promises more but does not move on would be asked for again for ever.
void requireProgress(const Page& page, std::int64_t asked) {
    if (page.hasMore && page.cursor <= asked) {
        throw ValueFormatError("Сервер не продвинул курсор синхронизации: после " + std::to_string(asked) +
                               " он вернул " + std::to_string(page.cursor) + " и обещал ещё изменения");
    }
}

// The pages after a cursor, each asked for as soon as the one before it has arrived, while fewer than
// `depth` wait to be taken: applying a page then seldom waits for the network. Ends after the last page, a
// failed request or a page whose cursor cannot be followed (the taker finds out why). The destructor waits
// for a request in flight.
class PagesAhead {
  public:
    PagesAhead(ApiClient& api, std::int64_t after, size_t depth)
        : api_(api), depth_(depth), thread_([this, after] { fetch(after); }) {}
    ~PagesAhead() {
        {
            const std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    PagesAhead(const PagesAhead&) = delete;
    PagesAhead& operator=(const PagesAhead&) = delete;

    bool ready() {
        const std::lock_guard lock(mutex_);
        return !pages_.empty();
    }
    // Pages applied: freed on the thread that parsed them, whose allocator owns their memory, rather than
    // by the applying thread meanwhile.
    void discard(std::vector<Json>&& pages) {
        {
            const std::lock_guard lock(mutex_);
            for (Json& page : pages) spent_.push_back(std::move(page));
        }
        pages.clear();
        changed_.notify_all();
    }
    // The next page; a failed request is thrown here, in its place.
    Json take() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !pages_.empty() || finished_; });
        // The taker judges each page as the asking did; should they ever differ, the pull fails, not hangs.
        if (pages_.empty()) throw ValueFormatError("Страницы изменений закончились раньше, чем ожидалось");
        Arrived next = std::move(pages_.front());
        pages_.pop_front();
        lock.unlock();
        changed_.notify_all();
        if (next.failure) std::rethrow_exception(next.failure);
        return std::move(next.answer);
    }

  private:
    struct Arrived {
        Json answer;
        std::exception_ptr failure;
    };

    void fetch(std::int64_t after) {
        for (;;) {
            freeSpent();
            Arrived arrived;
            std::optional<std::int64_t> following;
            try {
                arrived.answer = api_.pull(after);
                following = followingCursor(arrived.answer, after);
            } catch (...) {
                arrived.failure = std::current_exception();
            }
            std::unique_lock lock(mutex_);
            pages_.push_back(std::move(arrived));
            changed_.notify_all();
            if (!following) {
                finished_ = true;
                changed_.notify_all();
                break;
            }
            changed_.wait(lock, [&] { return stopped_ || pages_.size() < depth_; });
            if (stopped_) return;
            after = *following;
        }
        // The last pages are still being applied; what they leave is freed meanwhile.
        for (;;) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopped_ || !spent_.empty(); });
            if (stopped_) return;
            lock.unlock();
            freeSpent();
        }
    }

    void freeSpent() {
        std::vector<Json> spent;
        {
            const std::lock_guard lock(mutex_);
            spent.swap(spent_);
        }
    }

    // The cursor to ask after next, when the page promises more and moves on.
    static std::optional<std::int64_t> followingCursor(const Json& answer, std::int64_t asked) {
        if (!answer.is_object()) return std::nullopt;
        const Json* more = memberOf(answer, "has_more");
        if (more == nullptr || !more->is_boolean() || !more->get<bool>()) return std::nullopt;
        const Json* cursor = memberOf(answer, "cursor");
        const std::optional<std::int64_t> value =
            cursor != nullptr && cursor->is_number() ? jsonToInt64(*cursor) : std::nullopt;
        if (!value || *value <= asked) return std::nullopt;
        return value;
    }

    ApiClient& api_;
    const size_t depth_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Arrived> pages_;
    std::vector<Json> spent_;
    bool stopped_ = false;
    // No page follows those queued.
    bool finished_ = false;
    std::thread thread_;
};

// A file removed when it goes out of scope, whatever happened meanwhile.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// One transaction that knows at its start whether any held change is stored; afterwards nothing is assumed.
template <class Body>
auto batch(AppDatabase& db, bool& heldRowsMayExist, Body&& body) {
    struct Forget {
        bool& flag;
        ~Forget() { flag = true; }
    } forget{heldRowsMayExist};
    return db.transaction([&] {
        heldRowsMayExist =
            db.selectFirst("SELECT EXISTS (SELECT 1 FROM held_changes) AS held")->integer("held") == 1;
        return body();
    });
}

}  // namespace

std::set<std::string> SyncEngine::unsettledEntityIds() {
    const auto rows =
        db_.select("SELECT entity_ids FROM sync_outbox WHERE " NORVANE_SQL_UNCONFIRMED_OPERATION);
    std::set<std::string> ids;
    for (const ResultRow& row : rows) {
        const std::optional<std::string> text = row.text("entity_ids");
        if (!text) continue;
        const std::optional<Json> list = parseJson(*text);
        if (!list || !list->is_array()) continue;
        for (const Json& id : *list) {
            if (id.is_string()) ids.insert(id.get<std::string>());
        }
    }
    return ids;
}

void SyncEngine::hold(std::string_view table, const std::string& id, const Json& row, std::int64_t cursor,
                      const std::string& reason) {
    heldRowsMayExist_ = true;
    db_.execute(
        "INSERT INTO held_changes (kind, entity_id, row, cursor, reason) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT (kind, entity_id) DO UPDATE SET row = excluded.row, cursor = excluded.cursor, "
        "reason = excluded.reason",
        params(table, id, dumpJson(row), cursor, reason));
}

bool SyncEngine::applyRow(std::string_view table, const Json& row, const std::set<std::string>& unsettled,
                          std::int64_t cursor) {
    const Json* idMember = row.is_object() ? memberOf(row, "id") : nullptr;
    if (idMember == nullptr || !idMember->is_string()) {
        throw ValueTypeError("Строка таблицы " + std::string(table) + " без текстового \"id\"");
    }
    const std::string& id = idMember->get_ref<const std::string&>();
    if (unsettled.contains(id)) {
        hold(table, id, row, cursor, unsettledReason);
        return false;
    }
    try {
        // Every other table's row is one INSERT ... ON CONFLICT statement, which a failure undoes whole; only
        // a file record takes several statements and needs a savepoint of its own.
        if (table == "devices" && !binding_ && mergeOlderDevice(row)) {
            // Merged into the newer version this client holds.
        } else if (const std::optional<std::string> blocked =
                       table == "assembly_memberships" ? placementBlocking(row) : std::nullopt) {
            // Tried, it would only fail on the unique index again; it waits until the place is free here.
            hold(table, id, row, cursor, notStoredReason + *blocked);
            return false;
        } else if (table == "file_blobs") {
            db_.transaction([&] { upsertServerRow(db_, table, row, clock_); });
        } else {
            upsertServerRow(db_, table, row, clock_);
        }
    } catch (const std::exception& error) {
        if (databaseItselfFailed(error)) throw;
        hold(table, id, row, cursor, notStoredReason + userTextOf(error, "Изменение с сервера"));
        return false;
    }
    if (heldRowsMayExist_) {
        db_.execute("DELETE FROM held_changes WHERE kind = ? AND entity_id = ?", params(table, id));
    }
    return true;
}

bool SyncEngine::applyDelete(std::string_view table, const std::string& id,
                             const std::set<std::string>& unsettled, std::int64_t cursor) {
    const std::optional<std::string_view> name = synchronisedTable(table);
    if (!name) throw std::invalid_argument("Неизвестная таблица сервера: " + std::string(table));
    const Json marker = Json{{"id", id}, {"_delete", true}};
    if (unsettled.contains(id)) {
        hold(*name, id, marker, cursor, unsettledReason);
        return false;
    }
    try {
        db_.transaction(
            [&] { db_.execute("DELETE FROM " + std::string(*name) + " WHERE id = ?", params(id)); });
    } catch (const std::exception& error) {
        if (databaseItselfFailed(error)) throw;
        hold(*name, id, marker, cursor, notDeletedReason + userTextOf(error, "Удаление с сервера"));
        return false;
    }
    if (heldRowsMayExist_) {
        db_.execute("DELETE FROM held_changes WHERE kind = ? AND entity_id = ?", params(*name, id));
    }
    return true;
}

bool SyncEngine::applyChange(const Json& change, const std::set<std::string>& unsettled) {
    if (!change.is_object()) malformedChange(change, "изменение не объект");
    const Json* kind = memberOf(change, "kind");
    if (kind == nullptr || !kind->is_string()) malformedChange(change, "нет таблицы");
    const std::optional<std::string_view> table = synchronisedTable(kind->get_ref<const std::string&>());
    // A table this build does not keep: nothing to store.
    if (!table) return true;
    const Json* id = memberOf(change, "id");
    if (id == nullptr || !id->is_string()) malformedChange(change, "нет id записи");
    const Json* cursorMember = memberOf(change, "cursor");
    const std::optional<std::int64_t> cursor =
        cursorMember != nullptr && cursorMember->is_number() ? jsonToInt64(*cursorMember) : std::nullopt;
    if (!cursor) malformedChange(change, "нет курсора");
    const Json* action = memberOf(change, "action");
    if (action != nullptr && *action == "delete") {
        return applyDelete(*table, id->get<std::string>(), unsettled, *cursor);
    }
    const Json* row = memberOf(change, "row");
    if (row == nullptr || !row->is_object()) malformedChange(change, "нет строки");
    const Json* rowId = memberOf(*row, "id");
    if (rowId == nullptr || !rowId->is_string()) malformedChange(change, "в строке нет id");
    return applyRow(*table, *row, unsettled, *cursor);
}

template <class ApplyPage>
void SyncEngine::pullPages(std::int64_t cursor, SyncReport& report, bool countReceived,
                           ApplyPage&& applyPage) {
    PagesAhead ahead(api_, cursor, pagesAhead);
    // A page that failed to arrive while a group was open: its failure passes on once the group has
    // committed, as if met when waiting for that page.
    std::exception_ptr arrivalFailure;
    struct Tally {
        int held = 0;
        int received = 0;
        std::int64_t cursor = 0;
        bool more = true;
    };
    // Applies the answers from the first in one transaction; while `taking`, goes on with the pages that
    // have already arrived, up to the group's bounds. `failure` is set when a page of them fails; `answers`
    // then ends with that page.
    auto applyGroup = [&](std::vector<Json>& answers, bool taking, std::exception_ptr& failure) {
        Tally tally{0, 0, cursor, true};
        const auto opened = std::chrono::steady_clock::now();
        batch(db_, heldRowsMayExist_, [&] {
            // Read once: no local write lands between the pages of a group, which holds the connection.
            const std::set<std::string> unsettled = unsettledEntityIds();
            for (size_t i = 0; i < answers.size(); ++i) {
                try {
                    const Json& answer = answers[i];
                    if (!answer.is_object()) malformedPage("ответ не объект");
                    const Page page = pageOf(answer);
                    requireProgress(page, tally.cursor);
                    tally.held += applyPage(page, unsettled);
                    tally.received += static_cast<int>(page.size());
                    tally.cursor = page.cursor;
                    tally.more = page.hasMore;
                } catch (...) {
                    if (taking) failure = std::current_exception();
                    throw;
                }
                if (!taking || i + 1 < answers.size() || !tally.more || tally.received >= groupRowsBound ||
                    std::chrono::steady_clock::now() - opened >= pullGroupTime_ || !ahead.ready()) {
                    continue;
                }
                try {
                    answers.push_back(ahead.take());
                } catch (...) {
                    arrivalFailure = std::current_exception();
                }
            }
        });
        return tally;
    };
    while (!arrivalFailure) {
        // Waited for with no transaction open, so the network never holds the other writers back.
        std::vector<Json> answers;
        answers.push_back(ahead.take());
        Tally tally;
        std::exception_ptr pageFailure;
        db_.connection().hold([&] {
            try {
                tally = applyGroup(answers, true, pageFailure);
            } catch (...) {
                if (!pageFailure) throw;
                // No savepoint per page: SQLite would copy each index page a page changes into its statement
                // journal, which costs what the shared commit saves. The group is undone instead, and the
                // pages before the failing one are applied again with nothing else let in between.
                answers.pop_back();
                if (answers.empty()) return;
                std::exception_ptr ignored;
                try {
                    tally = applyGroup(answers, false, ignored);
                } catch (...) {
                    // Nothing of the group is kept; the page's failure is the one to report.
                }
            }
        });
        ahead.discard(std::move(answers));
        report.held += tally.held;
        if (countReceived) report.received += tally.received;
        if (pageFailure) std::rethrow_exception(pageFailure);
        if (!tally.more) return;
        cursor = tally.cursor;
    }
    std::rethrow_exception(arrivalFailure);
}

void SyncEngine::pull(SyncReport& report) {
    try {
        pullPages(settings_.cursor().value_or(0), report, true,
                  [this](const Page& page, const std::set<std::string>& unsettled) {
                      int notApplied = 0;
                      if (page.changes != nullptr) {
                          const Json& changes = *page.changes;
                          for (const Json& change : changes)
                              notApplied += applyChange(change, unsettled) ? 0 : 1;
                      }
                      settings_.setCursor(page.cursor);
                      return notApplied;
                  });
    } catch (const ApiException& error) {
        if (error.code() != "cursor_ahead") throw;
        // The server no longer knows this cursor: start again from its snapshot.
        settings_.unbind();
        bind(report);
    }
}

void SyncEngine::backfillKinds(SyncReport& report, const std::string& mark,
                               const std::vector<std::string_view>& kinds) {
    if (settings_.get(mark) == "1") return;
    pullPages(0, report, false, [&](const Page& page, const std::set<std::string>& unsettled) {
        int notApplied = 0;
        if (page.changes != nullptr) {
            for (const Json& change : *page.changes) {
                const Json* kind = change.is_object() ? memberOf(change, "kind") : nullptr;
                if (kind == nullptr || !kind->is_string() ||
                    std::find(kinds.begin(), kinds.end(), kind->get_ref<const std::string&>()) ==
                        kinds.end()) {
                    continue;
                }
                notApplied += applyChange(change, unsettled) ? 0 : 1;
            }
        }
        return notApplied;
    });
    settings_.set(mark, "1");
}

int SyncEngine::applyHeld() {
    int total = 0;
    for (;;) {
        struct HeldRow {
            std::string kind;
            std::string entityId;
            std::string row;
            std::int64_t cursor;
        };
        std::vector<HeldRow> rows;
        for (const ResultRow& row :
             db_.select("SELECT kind, entity_id, row, cursor FROM held_changes ORDER BY cursor, rowid")) {
            rows.push_back(HeldRow{row.text("kind").value_or(""), row.text("entity_id").value_or(""),
                                   row.text("row").value_or(""), row.integer("cursor").value_or(0)});
        }
        if (rows.empty()) break;
        const std::set<std::string> unsettled = unsettledEntityIds();
        std::stable_sort(rows.begin(), rows.end(),
                         [](const HeldRow& a, const HeldRow& b) { return rankOf(a.kind) < rankOf(b.kind); });

        int applied = 0;
        for (const HeldRow& held : rows) {
            if (unsettled.contains(held.entityId)) continue;
            const std::optional<std::string_view> table = synchronisedTable(held.kind);
            std::optional<Json> row = parseJson(held.row);
            const Json* remove = row ? memberOf(*row, "_delete") : nullptr;
            const bool deletion = remove != nullptr && *remove == true;
            const Json* rowId = row ? memberOf(*row, "id") : nullptr;
            const char* never = nullptr;
            if (!table) {
                never = "таблица не синхронизируется";
            } else if (!row || !row->is_object()) {
                never = "строка не объект JSON";
            } else if (!deletion && (rowId == nullptr || !rowId->is_string())) {
                never = "в строке нет текстового id";
            } else if (!deletion && rowId->get_ref<const std::string&>() != held.entityId) {
                // Applied, it would leave this held row in place and be applied again on every pass.
                never = "id строки не совпадает с записью";
            }
            if (never != nullptr) {
                // Nothing can ever apply it; kept, it would be read again at the end of every cycle.
                qWarning("Отложенное изменение удалено: таблица «%s», запись «%s»: %s", held.kind.c_str(),
                         held.entityId.c_str(), never);
                db_.execute("DELETE FROM held_changes WHERE kind = ? AND entity_id = ?",
                            params(held.kind, held.entityId));
                continue;
            }
            // An older version settles the row without counting as applied: it is not the record's state.
            bool merged = false;
            if (!deletion && *table == "devices") {
                try {
                    merged = db_.transaction([&] { return mergeOlderDevice(*row); });
                } catch (const std::exception& error) {
                    // A row that does not convert is held again with its reason by the attempt below.
                    if (databaseItselfFailed(error)) throw;
                }
            }
            if (merged) {
                db_.execute("DELETE FROM held_changes WHERE kind = ? AND entity_id = ?",
                            params(held.kind, held.entityId));
                continue;
            }
            const bool done = db_.transaction([&] {
                return deletion ? applyDelete(*table, held.entityId, unsettled, held.cursor)
                                : applyRow(*table, *row, unsettled, held.cursor);
            });
            if (done) ++applied;
        }
        total += applied;
        if (applied == 0) break;
    }
    return total;
}

bool SyncEngine::mergeOlderDevice(const Json& row) {
    const Json* version = memberOf(row, "version");
    const std::optional<std::int64_t> held =
        version != nullptr && version->is_number() ? jsonToInt64(*version) : std::nullopt;
    if (!held) return false;
    const std::string& id = memberOf(row, "id")->get_ref<const std::string&>();
    const auto local = db_.selectFirst("SELECT server_version FROM devices WHERE id = ?", params(id));
    const std::optional<std::int64_t> confirmed = local ? local->integer("server_version") : std::nullopt;
    if (!confirmed || *held >= *confirmed) return false;

    const std::set<std::string> own = ownColumnsAfter(id, *held);
    if (own.contains("*")) return true;
    DevicesCompanion change = deviceOf(row);
    bool nameTaken = false;
    forEachSlot(change, [&](const ColumnSpec& column, auto& slot) {
        const std::string name(column.sqlName);
        // The versions stay this client's: the row is older than what it already holds.
        const bool kept = name == "id" || name == "version" || name == "server_version" ||
                          name == "display_name_normalized" || own.contains(name) ||
                          memberOf(row, name) == nullptr;
        if (kept) {
            slot = std::decay_t<decltype(slot)>::absent();
        } else if (name == "display_name") {
            nameTaken = true;
        }
    });
    if (!nameTaken) change.displayNameNormalized = Value<std::string>::absent();
    if (!companionToColumns(change).empty()) db_.devices().update(change, "id = ?", params(id));
    return true;
}

std::optional<std::string> SyncEngine::placementBlocking(const Json& row) {
    const AssemblyMembershipsCompanion membership = membershipOf(row);
    const bool current = membership.isVerified.get().value_or(true) && !membership.removedAt.get() &&
                         !membership.isRemoved.get().value_or(false);
    if (!current || !membership.parentDeviceId.hasValue() || !membership.childDeviceId.hasValue()) {
        return std::nullopt;
    }
    static constexpr std::string_view blockerQuery =
        "SELECT child_device_id, parent_device_id, slot_label FROM assembly_memberships WHERE id <> ? AND ";
    static constexpr std::string_view blockerPlace =
        " AND (child_device_id = ? OR (parent_device_id = ? AND slot_label = ?)) LIMIT 1";
    const std::optional<std::string>& slot = membership.slotLabel.get();
    const auto blocker = db_.selectFirst(sql::joined<blockerQuery, sql::currentMembership, blockerPlace>,
                                         params(membership.id.value(), membership.childDeviceId.value(),
                                                membership.parentDeviceId.value(), slot));
    if (!blocker) return std::nullopt;
    const auto nameOf = [&](const std::optional<std::string>& id) {
        if (!id) return std::string("—");
        const auto device = db_.selectFirst("SELECT display_name FROM devices WHERE id = ?", params(*id));
        return "«" + (device ? device->text("display_name").value_or(*id) : *id) + "»";
    };
    const std::string child = nameOf(membership.childDeviceId.value());
    const std::string parent = nameOf(membership.parentDeviceId.value());
    const std::optional<std::string> holder = blocker->text("child_device_id");
    if (holder == membership.childDeviceId.value()) {
        return "установка " + child + " в " + parent + (slot ? ", место «" + *slot + "»," : std::string()) +
               " — здесь " + child + " уже стоит в " + nameOf(blocker->text("parent_device_id")) +
               "; снимите или переставьте его здесь";
    }
    return "установка " + child + " в " + parent + ", место «" + slot.value_or("") +
           "», — здесь это место занято " + nameOf(holder) + "; снимите или переставьте его здесь";
}

std::set<std::string> SyncEngine::ownColumnsAfter(const std::string& deviceId, std::int64_t version) {
    std::set<std::string> columns;
    for (const ResultRow& operation : db_.select(
             "SELECT kind, payload, response FROM sync_outbox WHERE status = ? AND instr(entity_ids, ?) > 0",
             params(std::string(codeOf(OutboxStatus::confirmed)), deviceId))) {
        const std::optional<Json> payload = parseJson(operation.text("payload").value_or(""));
        if (!payload || !payload->is_object() || textMemberOf(*payload, "device_id") != deviceId) continue;
        const std::optional<Json> response = parseJson(operation.text("response").value_or(""));
        const Json* result = response && response->is_object() ? memberOf(*response, "result") : nullptr;
        const Json* confirmedAt =
            result != nullptr && result->is_object() ? memberOf(*result, "device_version") : nullptr;
        const std::optional<std::int64_t> at =
            confirmedAt != nullptr && confirmedAt->is_number() ? jsonToInt64(*confirmedAt) : std::nullopt;
        if (at && *at <= version) continue;
        const std::optional<OutboxKind> kind = outboxKindOf(operation.text("kind").value_or(""));
        if (!kind) continue;
        switch (*kind) {
            case OutboxKind::createDevice:
                columns.insert("*");
                break;
            case OutboxKind::updateDevice:
                if (const Json* changes = memberOf(*payload, "changes"); changes && changes->is_object()) {
                    for (const auto& [column, ignored] : changes->items()) columns.insert(column);
                }
                break;
            case OutboxKind::archiveDevice:
            case OutboxKind::restoreDevice:
                columns.insert("archived_at");
                break;
            case OutboxKind::deviceEvent:
                if (const Json* status = memberOf(*payload, "status_change"); status && status->is_object())
                    columns.insert("technical_status");
                break;
            default:
                break;
        }
    }
    return columns;
}

std::filesystem::path SyncEngine::backup() {
    std::string digits;
    for (const char c : formatInstant(clock_())) {
        if (c >= '0' && c <= '9') digits += c;
    }
    digits.resize(std::min<size_t>(digits.size(), 14));
    try {
        std::filesystem::create_directories(backupsFolder_);
    } catch (const std::filesystem::filesystem_error& failure) {
        throw LocalFileError("Не удалось создать папку резервных копий: " + russianReason(failure.code()));
    }
    const std::string stem = backupPrefix + digits;
    std::filesystem::path path = backupsFolder_ / (stem + ".sqlite");
    for (int n = 2; std::filesystem::exists(path); ++n) {
        path = backupsFolder_ / (stem + "-" + std::to_string(n) + ".sqlite");
    }
    try {
        db_.execute("VACUUM INTO ?", params(utf8OfPath(path)));
    } catch (...) {
        // A copy cut short (a full disk) is no backup, and every later attempt would leave another one.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        throw;
    }
    return path;
}

void SyncEngine::removeBindingLeftovers() {
    // A binding stopped midway (the process killed) leaves its whole snapshot and a whole copy of the
    // database; each further attempt would add another of both.
    const auto removeMatching = [](const std::filesystem::path& folder, std::string_view prefix,
                                   std::string_view suffix, const std::filesystem::path& kept) {
        std::error_code error;
        std::vector<std::filesystem::path> found;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            const std::string name = utf8OfPath(it->path().filename());
            if (name.starts_with(prefix) && name.ends_with(suffix) && it->path().filename() != kept) {
                found.push_back(it->path());
            }
        }
        for (const auto& path : found) {
            std::error_code ignored;
            if (std::filesystem::is_regular_file(path, ignored)) std::filesystem::remove(path, ignored);
        }
    };
    removeMatching(db_.file().parent_path(), snapshotPrefix, snapshotSuffix, {});
    // The copy a finished binding recorded is the one kept; a stopped binding recorded none.
    const std::optional<std::string> recorded = settings_.get(SyncSettings::bindBackupKey);
    removeMatching(backupsFolder_, backupPrefix, ".sqlite",
                   recorded ? pathOfUtf8(*recorded).filename() : std::filesystem::path());
}

void SyncEngine::bind(SyncReport& report) {
    removeBindingLeftovers();
    // Fetched and checked first: a refused snapshot leaves no backup behind.
    const TemporaryFile snapshot(db_.file().parent_path() /
                                 pathOfUtf8(snapshotPrefix + newUuid() + snapshotSuffix));
    api_.snapshotTo(snapshot.path());
    const SnapshotIndex index = indexSnapshot(snapshot.path());

    std::optional<std::filesystem::path> copy;
    if (!db_.isEmpty()) copy = backup();
    // The snapshot is the server's whole state, newer than anything held here.
    struct Binding {
        bool& flag;
        explicit Binding(bool& f) : flag(f) { flag = true; }
        ~Binding() { flag = false; }
    } binding{binding_};
    int held = 0;
    try {
        batch(db_, heldRowsMayExist_, [&] {
            const std::set<std::string> unsettled = unsettledEntityIds();
            const BulkLoad load(db_);
            for (const std::string_view table : serverTables()) {
                const auto offset = index.tables.find(table);
                if (offset == index.tables.end()) continue;
                if (table == "locations") {
                    std::vector<Json> rows;
                    readSnapshotRows(snapshot.path(), offset->second,
                                     [&](Json&& row) { rows.push_back(std::move(row)); });
                    for (const Json& row : locationsParentsFirst(rows)) {
                        held += applyRow(table, row, unsettled, 0) ? 0 : 1;
                    }
                    continue;
                }
                readSnapshotRows(snapshot.path(), offset->second,
                                 [&](Json&& row) { held += applyRow(table, row, unsettled, 0) ? 0 : 1; });
            }
            settings_.setCursor(index.cursor);
            settings_.setBoundAt(clock_());
            settings_.setBoundServer(api_.baseAddress());
            // Stored with the binding, so a binding rolled back does not name a copy that is gone.
            if (copy) settings_.setBindBackup(utf8OfPath(*copy));
            settings_.setFilesBackfilled();
            settings_.setProjectsBackfilled();
            return 0;
        });
    } catch (...) {
        // The database is as it was when copied: a copy kept per failed attempt would only pile up.
        if (copy) {
            std::error_code ignored;
            std::filesystem::remove(*copy, ignored);
        }
        throw;
    }
    report.held += held;
    report.bound = true;
    applyHeld();
}

LoginResult SyncEngine::login(const std::string& login, const std::string& password) {
    LoginResult result = api_.login(login, password);
    settings_.setUser(result.login, result.displayName);
    return result;
}

void SyncEngine::logout() { api_.logout(); }

}  // namespace norvane
