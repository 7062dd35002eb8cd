#pragma once

// Tables derived from the register and kept only on this connection (TEMP): the latest event per device,
// the devices under each project's links, unconfirmed outbox rows and the devices matching the last search
// text, and the search's index in memory. TEMP triggers keep most of them current inside the writing
// statement's own transaction, so a rollback undoes the derived change too; inserted devices and changed
// identifiers come through the update hook and are followed at the next read. Nothing is added to the
// database file.
//
// Callers hold the connection (Database::hold) across a check and the reads that rely on it.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "data/database.h"
#include "data/search_index.h"

namespace norvane {

class Database;

class DerivedTables {
  public:
    explicit DerivedTables(Database& db);
    ~DerivedTables();
    DerivedTables(const DerivedTables&) = delete;
    DerivedTables& operator=(const DerivedTables&) = delete;

    // Creates the tables and triggers, part of the opening; the builds below fill them later, on a worker.
    void install();

    // The unconfirmed outbox rows and the search's index in memory, a few tenths of a second on a large
    // register. Until they are built the reads take the plain forms, with the
    // same results, so the first search waits for no build. Builds only outside a transaction, whose
    // rollback would otherwise undo the build behind the flag.
    void buildSearchTables();
    bool searchTablesReady() const { return tablesReady_; }

    // Starts a read: when another connection has committed since the last read, every table is rebuilt.
    void beginRead();

    // The latest-event table: built by buildLatestEvent (slow; an idle job), until then not ready.
    bool latestEventReady();
    void buildLatestEvent();

    // Rebuilds the link closure when a write made it stale.
    void ensureClosure();

    // One piece of the builds above (the search tables in runs of rows, the link closure in runs of links,
    // then the index in memory, the latest-event table in runs of events and then of devices), each a few
    // tens of milliseconds, so that a caller holding the connection for one step at a time keeps a search
    // waiting briefly. Returns false once everything is built. A write to the rows a table is built from,
    // between two of its runs, makes that table start again. On a large register stored in a file, the
    // first step starts threads that read the index and the events over connections of their own, read
    // only, while the steps build the rest; a step that needs what they read waits for it briefly.
    bool buildStep();
    // Called, with the connection held, when another connection's commit leaves the tables to be built again,
    // so that the owner of the steps queues them once more; empty: nothing is called.
    void setOnStale(std::function<void()> wake) { onStale_ = std::move(wake); }
    // For checks: waits until what is read beside the steps (the index, the events), if any, is all in.
    void awaitReadsBeside();
    // Runs of at most `rows` rows each, so that a check can take a small register through many runs.
    void limitRuns(std::int64_t rows) {
        runLimit_ = rows;
        index_.limitRuns(rows);
    }

    // Fills temp.text_match with the devices whose normalised name matches namePattern or that own an
    // identifier matching codePattern (LIKE patterns). Returns false when no fill is possible now (inside
    // a transaction); the caller then uses the plain condition.
    bool fillTextMatch(const std::string& namePattern, const std::string& codePattern);

    // Drops the triggers for a load of many rows (binding from a snapshot) inside the caller's transaction;
    // the end puts them back and rebuilds every table from the loaded rows. A rollback of the transaction
    // restores the triggers and tables as they were before it, which is just as consistent.
    class BulkLoad {
      public:
        explicit BulkLoad(DerivedTables& tables);
        ~BulkLoad();
        BulkLoad(const BulkLoad&) = delete;
        BulkLoad& operator=(const BulkLoad&) = delete;

      private:
        DerivedTables& tables_;
        bool latestWasReady_;
    };

    // A run of device upserts, for a page of a pull with many device rows: inserting devices runs no trigger
    // (the update hook reports the rows and the next read follows them), so a run only writes. Inside the
    // caller's transaction; refused outside one.
    class DeviceRun {
      public:
        explicit DeviceRun(DerivedTables& tables);
        DeviceRun(const DeviceRun&) = delete;
        DeviceRun& operator=(const DeviceRun&) = delete;

        // Writes one device by `write`, an upsert of the row with this id and normalised name.
        template <class Write>
        void upsert(const std::string& /*id*/, const std::string& /*normalizedName*/, Write&& write) {
            write();
        }
        // Kept for the callers' shape: nothing is left to do when a run ends.
        void finish() {}
    };

    // The ids named by unconfirmed outbox rows (every status but confirmed); a row whose entity_ids is not a
    // JSON array is skipped, and so is an element that is not a text. Parsed again only after a write.
    const std::unordered_set<std::string>& pendingEntityIds();

    // Forgets the last text, so that the next search fills the text table again.
    void forgetText() { textKey_.reset(); }

    // The search's match in memory, once the search tables are built, while no transaction is open and
    // every reported change has been read again (beginRead does that); null otherwise.
    const SearchIndex* searchIndex() const;
    // The device rowids for which `where` (a condition over the table devices) holds, kept while nothing
    // on the connection changes; for a filter that stays while the text changes.
    // The identifier rowids among which every identifier of these device ids lies, also inside a
    // transaction: those the index holds for them and every row changed since it last read them again,
    // which the caller filters by device id. Nullopt while the index cannot tell (not built, tainted, or
    // more rows changed than it keeps).
    std::optional<std::vector<std::int64_t>> identifierRowsOf(
        const std::vector<std::string>& deviceIds) const;
    const RowSet& rowsWhere(const std::string& where, const SqlParams& values);

    // Every statement that builds each table from scratch, for checks against the kept tables.
    struct Fresh {
        const char* table;
        const char* columns;
        const char* select;
        // Kept as a superset of the fresh build: rows no longer needed may stay.
        bool superset = false;
    };
    static const Fresh* freshForms(int& count);

  private:
    static void onUpdate(void* self, int operation, const char* database, const char* table, long long rowid);
    bool readyCached(std::optional<std::int64_t>& checkedAt, const char* name);
    void rebuildAll();
    // Every trigger, or only those named.
    void dropTriggers(std::initializer_list<std::string_view> only = {});
    void createTriggers(std::initializer_list<std::string_view> only = {});
    void buildClosure();
    void fillSearchTables();
    void runBuild(const char* name, const char* const* statements, int count);
    template <class Body>
    void inSavepoint(Body&& body);
    // One run of each build in steps; true once that table is complete.
    bool latestStep();
    bool closureStep();
    void resetSteps();
    // The first rowid of a table and the width of its rowids, when it can be read beside the steps (a file
    // of its own, no reading failed) and spans more than one run.
    std::optional<std::pair<std::int64_t, std::uint64_t>> spanToReadBeside(const char* table,
                                                                           std::int64_t run);
    void startGather();
    void startIndexGather();
    void indexStep();
    void dropGather();
    std::int64_t runOf(std::int64_t rows) const { return std::min(rows, runLimit_); }

    // Upkeep the update hook reported and the next read does: device rows inserted (their latest event and
    // the closure). Kept until done outside a transaction,
    // since a rollback may take back what was done inside one; doing it again is harmless.
    void applyPending();

    Database* db_;
    std::optional<std::int64_t> dataVersion_;
    std::unordered_set<long long> insertedDevices_;
    bool devicesAddedOrRemoved_ = false;
    // Rows of the main tables changed on this connection, as the update hook counts them: devices and events
    // (the latest-event table's rows), and links, memberships, projects and devices (the closure's).
    std::int64_t mainChanges_ = 0;
    std::int64_t linkChanges_ = 0;
    // The builds in steps: each table's stage (0: not begun), its last rowid read, and the count of changes
    // when its last run ended.
    int buildStage_ = 0;
    std::int64_t latestNext_ = 0;
    // The latest-event table's indexes made again so far, at the end of its build.
    std::size_t latestIndexes_ = 0;
    std::int64_t changesAtStep_ = 0;
    int closureStage_ = 0;
    std::int64_t closureNext_ = 0;
    std::int64_t changesAtClosure_ = 0;
    std::int64_t runLimit_ = std::numeric_limits<std::int64_t>::max();
    std::function<void()> onStale_;
    // The latest-event pass: each device's newest event so far, by device id.
    struct LatestPass;
    std::unique_ptr<LatestPass> latest_;
    // The events read on threads beside the steps; those dropped are joined at the next step.
    struct LatestGather;
    std::unique_ptr<LatestGather> gather_;
    std::vector<std::unique_ptr<LatestGather>> retired_;
    struct IndexGather;
    std::unique_ptr<IndexGather> indexGather_;
    std::vector<std::unique_ptr<IndexGather>> retiredIndex_;
    // A reading failed: the pass is left to the steps.
    bool gatherOff_ = false;
    // A bulk load could not put the triggers back; the next read outside a transaction does.
    bool triggersMissing_ = false;
    // Another connection's commit was followed inside a transaction, whose rollback would bring the old
    // tables back: the next read outside one builds them again.
    bool rebuildOutside_ = false;
    // The unconfirmed rows are built and kept; searchReady_: the index too.
    bool tablesReady_ = false;
    bool searchReady_ = false;
    // sqlite3_total_changes64 when a table was last seen ready outside a transaction; while it has not
    // moved, nothing can have cleared the flag.
    std::optional<std::int64_t> latestSeenAt_;
    std::optional<std::int64_t> closureSeenAt_;
    struct TextKey {
        std::string name;
        std::string code;
        std::int64_t changes = 0;
    };
    std::optional<TextKey> textKey_;
    // sqlite3_total_changes64 when pendingIds_ was read, outside a transaction.
    std::optional<std::int64_t> pendingAt_;
    std::unordered_set<std::string> pendingIds_;
    SearchIndex index_;
    struct RowsKey {
        std::string where;
        SqlParams values;
        std::int64_t changes = 0;
    };
    std::optional<RowsKey> rowsKey_;
    RowSet rows_;
};

}  // namespace norvane
