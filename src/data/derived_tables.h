#pragma once

// Tables derived from the register and kept only on this connection (TEMP), and the search's index in
// memory: the unconfirmed outbox rows (unconfirmed_rows.h), the devices under each project's links
// (link_closure.h), the latest event per device (latest_event_table.h), the devices matching the last
// search text that the index cannot match, and the index itself (search_index.h). TEMP triggers keep most
// of them current inside the writing statement's own transaction, so a rollback undoes the derived change
// too; inserted devices and changed identifiers come through the update hook and are followed at the next
// read. Nothing is added to the database file.
//
// This class makes them, schedules their builds (at once or in steps, with readers beside the steps) and
// follows other connections' commits. The read models reach it through a ReadFrame (read_frame.h), which
// holds the connection across a check and the reads that rely on it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "data/bulk_load.h"
#include "data/database.h"
#include "data/latest_event_table.h"
#include "data/link_closure.h"
#include "data/search_index.h"
#include "data/unconfirmed_rows.h"

namespace norvane {

class DerivedTables {
  public:
    explicit DerivedTables(Database& db);
    ~DerivedTables();
    DerivedTables(const DerivedTables&) = delete;
    DerivedTables& operator=(const DerivedTables&) = delete;

    // Creates the tables and triggers, part of the opening; the builds below fill them later, on a worker.
    void install();

    // The unconfirmed outbox rows and the search's index in memory, at once. Until they are built the reads
    // take the plain forms, with the same results, so the first search waits for no build. Builds only
    // outside a transaction, whose rollback would otherwise undo the build behind the flag.
    void buildSearchTables();
    bool searchTablesReady() const { return unconfirmed_.built(); }

    // Starts a read: when another connection has committed since the last read, every table is rebuilt; the
    // upkeep the update hook reported is done.
    void beginRead();

    // The latest-event table: built by buildLatestEvent or the steps, until then not ready.
    bool latestEventReady();
    void buildLatestEvent();

    // Rebuilds the link closure when a write made it stale.
    void ensureClosure();

    // One piece of the builds above (the unconfirmed rows in runs of rows, the link closure in runs of
    // links, then the index in memory, the latest-event table in runs of events and then of devices, then
    // its indexes), each a few tens of milliseconds, so that a caller holding the connection for one step at
    // a time keeps a search waiting briefly. Returns false once everything is built. On a large register
    // stored in a file, the first step starts threads that read the index and the events over connections
    // of their own, read only, while the steps build the rest; a step that needs what they read waits for
    // it briefly.
    bool buildStep();
    // Called, with the connection held, when another connection's commit leaves the tables to be built again,
    // so that the owner of the steps queues them once more; empty: nothing is called.
    void setOnStale(std::function<void()> wake) { onStale_ = std::move(wake); }
    // What the last step built, for the builds' benchmark.
    const char* lastStep() const { return lastStep_; }
    // For checks: waits until what is read beside the steps (the index, the events), if any, is all in.
    void awaitReadsBeside();
    // Runs of at most `rows` rows each, so that a check can take a small register through many runs.
    void limitRuns(std::int64_t rows);

    // Fills temp.text_match with the devices whose normalised name matches namePattern or that own an
    // identifier matching codePattern (LIKE patterns). Returns false when no fill is possible now (inside
    // a transaction); the caller then uses the plain condition.
    bool fillTextMatch(const std::string& namePattern, const std::string& codePattern);
    // Forgets the last text, so that the next search fills the text table again.
    void forgetText() { textKey_.reset(); }

    using BulkLoad = norvane::BulkLoad;

    // The ids named by unconfirmed outbox rows; parsed again only after a write.
    const std::unordered_set<std::string>& pendingEntityIds() { return unconfirmed_.entityIds(); }
    // The unconfirmed outbox rows as a table expression (orow, entity_ids).
    std::string unconfirmedSource() const { return unconfirmed_.source(); }

    // The search's match in memory, once built, while no transaction is open and every reported change has
    // been read again (beginRead does that); null otherwise.
    const SearchIndex* searchIndex() const;
    // The identifier rowids among which every identifier of these device ids lies, also inside a
    // transaction: those the index holds for them and every row changed since it last read them again,
    // which the caller filters by device id. Nullopt while the index cannot tell (not built, tainted, or
    // more rows changed than it keeps).
    std::optional<std::vector<std::int64_t>> identifierRowsOf(
        const std::vector<std::string>& deviceIds) const;
    // The device rowids for which `where` (a condition over the table devices) holds, kept while nothing
    // on the connection changes; for a filter that stays while the text changes.
    const RowSet& rowsWhere(const std::string& where, const SqlParams& values);

    // Every statement that builds each table from scratch, for checks against the kept tables.
    struct Fresh {
        const char* table;
        const char* columns;
        const char* select;
    };
    static const Fresh* freshForms(int& count);

    // For ReadFrame: a frame opened inside another on this connection shares its read unless something
    // changed on the connection since.
    void openFrame();
    void closeFrame() { --frameDepth_; }

  private:
    friend class norvane::BulkLoad;
    static void onUpdate(void* self, int operation, const char* database, const char* table, long long rowid);
    void rebuildAll();
    void dropTriggers();
    void createTriggers();
    void indexStep();
    void startIndexReader();
    void dropIndexReader();
    // Upkeep the update hook reported and the next read does: device rows inserted (their latest event and
    // the closure). Kept until done outside a transaction, since a rollback may take back what was done
    // inside one; doing it again is harmless.
    void applyPending();

    Database* db_;
    UnconfirmedRows unconfirmed_;
    LinkClosure closure_;
    LatestEventTable latest_;
    SearchIndex index_;
    std::optional<std::int64_t> dataVersion_;
    std::unordered_set<long long> insertedDevices_;
    bool devicesAddedOrRemoved_ = false;
    std::function<void()> onStale_;
    // The search's index built on a thread beside the steps; those dropped are joined at the next step.
    struct IndexReader;
    std::unique_ptr<IndexReader> indexReader_;
    std::vector<std::unique_ptr<IndexReader>> retiredIndex_;
    // A reading failed: the index is left to the steps.
    bool indexReaderOff_ = false;
    std::int64_t runLimit_ = 0;
    // A bulk load could not put the triggers back; the next read outside a transaction does.
    bool triggersMissing_ = false;
    // Another connection's commit was followed inside a transaction, whose rollback would bring the old
    // tables back: the next read outside one builds them again.
    bool rebuildOutside_ = false;
    // The index is built and the reads may build a missing one at once.
    bool searchReady_ = false;
    struct TextKey {
        std::string name;
        std::string code;
        std::int64_t changes = 0;
    };
    std::optional<TextKey> textKey_;
    struct RowsKey {
        std::string where;
        SqlParams values;
        std::int64_t changes = 0;
    };
    std::optional<RowsKey> rowsKey_;
    RowSet rows_;
    const char* lastStep_ = "";
    int frameDepth_ = 0;
    std::int64_t frameChanges_ = 0;
};

}  // namespace norvane
