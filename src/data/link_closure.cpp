/*
 * Fills three TEMP tables that turn project links into sets of device rows, either at once through
 * ensure() or a run at a time through step(). Both ways walk the links down through the
 * memberships into link_closure, draw linked_all and root_closure from it, and set the ready flag
 * last. Writes to the source rows only clear that flag; the old rows stay until a build deletes
 * them. stage_ and next_ carry the position of a stepped build from call to call. The statements
 * of creates() must have run on the same connection first, since TEMP tables belong to it.
 */
#include "data/link_closure.h"

#include <limits>
#include <string>

namespace norvane {

namespace {

// The test for ready = 1 makes this touch no row once the closure is stale, so a long series of
// writes changes the flag once.
#define NORVANE_CLOSURE_STALE "UPDATE derived_state SET ready = 0 WHERE name = 'closure' AND ready = 1; "

// UNION rather than UNION ALL is what ends the walk when memberships form a loop: with project 7
// linked to A, B under A and A under B, the second (7, A) is dropped as a repeat and nothing is
// left to follow. Ids without a device row fall out at the last join.
constexpr const char* kClosureSelect =
    "WITH RECURSIVE down(project_id, id) AS (SELECT project_id, device_id FROM main.project_device_links "
    "WHERE linked_to IS NULL UNION SELECT down.project_id, m.child_device_id FROM down JOIN "
    "main.assembly_memberships m ON m.parent_device_id = down.id AND m.is_verified = 1 AND m.removed_at IS "
    "NULL AND m.is_removed = 0) SELECT DISTINCT down.project_id, d.rowid FROM down JOIN main.devices d ON "
    "d.id = down.id";
constexpr const char* kLinkedAllSelect = "SELECT DISTINCT drow FROM temp.link_closure";
// The inner select pairs each project with its root, one level deep. With 1 at the top, 2 under 1
// and 3 under 2 it gives (1, 1) and (2, 1), and nothing for 3. DISTINCT is needed because a device
// linked under both 1 and 2 would break the table's primary key.
constexpr const char* kRootClosureSelect =
    "SELECT DISTINCT p.root, c.drow FROM temp.link_closure c JOIN (SELECT id AS pid, id AS root FROM "
    "main.projects WHERE parent_id IS NULL UNION ALL SELECT o.id, o.parent_id FROM main.projects o JOIN "
    "main.projects t ON t.id = o.parent_id AND t.parent_id IS NULL) p ON p.pid = c.project_id";
// The closure of the top-level projects among a run of project rows (?1 < rowid <= ?2), each device once.
constexpr const char* kRootClosureRun =
    "INSERT INTO temp.root_closure SELECT DISTINCT p.root, c.drow FROM (SELECT id AS pid, id AS root FROM "
    "main.projects WHERE parent_id IS NULL AND rowid > ?1 AND rowid <= ?2 UNION ALL SELECT o.id, o.parent_id "
    "FROM main.projects o JOIN main.projects t ON t.id = o.parent_id AND t.parent_id IS NULL AND t.rowid > "
    "?1 "
    "AND t.rowid <= ?2) p JOIN temp.link_closure c ON c.project_id = p.pid";
// The links of a run of rows; a pair another run has already added is left out, so that the table holds
// each pair once, as its one statement gives it.
constexpr const char* kClosureRun =
    "WITH RECURSIVE down(project_id, id) AS (SELECT project_id, device_id FROM main.project_device_links "
    "WHERE linked_to IS NULL AND rowid > ?1 AND rowid <= ?2 UNION SELECT down.project_id, m.child_device_id "
    "FROM down JOIN main.assembly_memberships m ON m.parent_device_id = down.id AND m.is_verified = 1 AND "
    "m.removed_at IS NULL AND m.is_removed = 0) INSERT INTO temp.link_closure SELECT DISTINCT "
    "down.project_id, d.rowid FROM down JOIN main.devices d ON d.id = down.id WHERE NOT EXISTS (SELECT 1 "
    "FROM temp.link_closure c WHERE c.project_id IS down.project_id AND c.drow = d.rowid)";

}  // namespace

// The index on (project_id, drow) also serves the stepped build, which looks up each pair before
// adding it. Updates of devices and projects fire only for the columns the closure reads, so
// renaming a project, for instance, leaves it ready.
const std::vector<const char*>& LinkClosure::creates() {
    static const std::vector<const char*> statements = {
        "CREATE TEMP TABLE link_closure (project_id, drow INTEGER)",
        "CREATE INDEX temp.ix_link_closure ON link_closure (project_id, drow)",
        "CREATE TEMP TABLE linked_all (drow INTEGER PRIMARY KEY)",
        // Each device once per top-level project (its own links and those of the rows under it), in the
        // order the tree picker counts them.
        "CREATE TEMP TABLE root_closure (root, drow INTEGER, PRIMARY KEY (root, drow)) WITHOUT ROWID",
        "CREATE TEMP TRIGGER closure_on_link_insert AFTER INSERT ON main.project_device_links "
        "BEGIN " NORVANE_CLOSURE_STALE "END",
        "CREATE TEMP TRIGGER closure_on_link_update AFTER UPDATE ON main.project_device_links "
        "BEGIN " NORVANE_CLOSURE_STALE "END",
        "CREATE TEMP TRIGGER closure_on_link_delete AFTER DELETE ON main.project_device_links "
        "BEGIN " NORVANE_CLOSURE_STALE "END",
        "CREATE TEMP TRIGGER closure_on_membership_insert AFTER INSERT ON main.assembly_memberships "
        "BEGIN " NORVANE_CLOSURE_STALE "END",
        "CREATE TEMP TRIGGER closure_on_membership_update AFTER UPDATE ON main.assembly_memberships "
        "BEGIN " NORVANE_CLOSURE_STALE "END",
        "CREATE TEMP TRIGGER closure_on_membership_delete AFTER DELETE ON main.assembly_memberships "
        "BEGIN " NORVANE_CLOSURE_STALE "END",
        "CREATE TEMP TRIGGER closure_on_device_delete AFTER DELETE ON main.devices "
        "BEGIN " NORVANE_CLOSURE_STALE "END",
        "CREATE TEMP TRIGGER closure_on_device_id AFTER UPDATE OF id ON main.devices "
        "BEGIN " NORVANE_CLOSURE_STALE "END",
        "CREATE TEMP TRIGGER closure_on_project_insert AFTER INSERT ON main.projects "
        "BEGIN " NORVANE_CLOSURE_STALE "END",
        "CREATE TEMP TRIGGER closure_on_project_delete AFTER DELETE ON main.projects "
        "BEGIN " NORVANE_CLOSURE_STALE "END",
        "CREATE TEMP TRIGGER closure_on_project_parent AFTER UPDATE OF id, parent_id ON main.projects "
        "BEGIN " NORVANE_CLOSURE_STALE "END",
    };
    return statements;
}
#undef NORVANE_CLOSURE_STALE

// The last two selects read temp.link_closure, so what they give is only as current as that table.
const std::vector<LinkClosure::Fresh>& LinkClosure::freshForms() {
    static const std::vector<Fresh> forms = {
        {"link_closure", "project_id, drow", kClosureSelect},
        {"linked_all", "drow", kLinkedAllSelect},
        {"root_closure", "root, drow", kRootClosureSelect},
    };
    return forms;
}

void LinkClosure::markStale() {
    db_->execute("UPDATE temp.derived_state SET ready = 0 WHERE name = 'closure' AND ready = 1");
    ready_.forget();
}

// link_closure has to be filled before the other two, which select from it. The savepoint keeps
// the deletes, the inserts and the flag together, so a failure cannot leave emptied tables marked
// ready.
void LinkClosure::build() {
    derived::inSavepoint(*db_, [&] {
        db_->execute("DELETE FROM temp.link_closure");
        db_->execute("DELETE FROM temp.linked_all");
        db_->execute("DELETE FROM temp.root_closure");
        db_->execute(derived::insertFrom("link_closure", kClosureSelect));
        db_->execute(derived::insertFrom("linked_all", kLinkedAllSelect));
        db_->execute(derived::insertFrom("root_closure", kRootClosureSelect));
        ready_.set(*db_, true);
    });
    // Gives up a stepped build that was under way; its next run would otherwise add to tables
    // already complete.
    stage_ = 0;
}

void LinkClosure::ensure() {
    if (ready()) return;
    build();
    ready();
}

// Rows of a half-done build may stay behind: the flag is not set for them, and the next step()
// deletes them before it writes.
void LinkClosure::reset() {
    stage_ = 0;
    ready_.forget();
}

bool LinkClosure::step() {
    // The triggers only mark a ready closure stale; a write between two runs starts the build again.
    if (stage_ != 0 && changes_ != changesAtRun_) stage_ = 0;
    try {
        if (stage_ == 0) {
            // Needed on a restart too: the runs of links skip pairs already present, so leftovers
            // of the abandoned build would survive. The same call goes on to the first run.
            derived::runInSavepoint(*db_, {"DELETE FROM temp.link_closure", "DELETE FROM temp.linked_all",
                                           "DELETE FROM temp.root_closure"});
            next_ = std::numeric_limits<std::int64_t>::min();
            stage_ = 1;
        }
        if (stage_ == 1) {
            const derived::RunClock clock;
            const std::int64_t rows = run_.rows();
            const derived::NextRun run = derived::nextRunOf(*db_, "main.project_device_links", next_, rows);
            if (const auto to = run.last) {
                derived::inSavepoint(*db_, [&] { db_->execute(kClosureRun, params(next_, *to)); });
                next_ = *to;
                run_.took(run.rows, clock.elapsed());
                changesAtRun_ = changes_;
                // A full run may have more rows after it. With 1000 links and a run size staying
                // at 500, two calls return here and a third finds no row and moves on.
                if (run.rows == rows) return false;
            }
            stage_ = 2;
            next_ = std::numeric_limits<std::int64_t>::min();
            return false;
        }
        if (stage_ == 2) {
            // Each device once: the table's key drops repeats.
            const derived::RunClock clock;
            const std::int64_t rows = linkedRun_.rows();
            const derived::NextRun run = derived::nextRunOf(*db_, "temp.link_closure", next_, rows);
            if (const auto to = run.last) {
                db_->execute(
                    "INSERT OR IGNORE INTO temp.linked_all SELECT drow FROM temp.link_closure WHERE rowid > "
                    "? AND "
                    "rowid <= ?",
                    params(next_, *to));
                next_ = *to;
                linkedRun_.took(run.rows, clock.elapsed());
            }
            changesAtRun_ = changes_;
            if (run.last && run.rows == rows) return false;
            stage_ = 3;
            next_ = std::numeric_limits<std::int64_t>::min();
            return false;
        }
        // By top-level project, in runs of project rows.
        const derived::RunClock clock;
        const std::int64_t rows = rootRun_.rows();
        const derived::NextRun run = derived::nextRunOf(*db_, "main.projects", next_, rows);
        // With no project rows at all this is true at once, and the closure becomes ready with
        // root_closure empty.
        const bool last = !run.last || run.rows < rows;
        derived::inSavepoint(*db_, [&] {
            if (run.last) {
                // Runs are cut by the rowid of the top-level project, and its children come along
                // whatever their own rowids. A root is thus gathered whole in one run, and a plain
                // INSERT meets no pair from an earlier one.
                db_->execute(kRootClosureRun, params(next_, *run.last));
                next_ = *run.last;
            }
            if (last) ready_.set(*db_, true);
        });
        rootRun_.took(run.rows, clock.elapsed());
        // Taken after the run's own writes, so that the next call compares against changes made
        // between the two calls.
        changesAtRun_ = changes_;
        if (!last) return false;
    } catch (...) {
        // Earlier runs may already be in the tables, so the next call starts over from the deletes
        // instead of resuming at next_.
        stage_ = 0;
        throw;
    }
    stage_ = 0;
    return true;
}

}  // namespace norvane
