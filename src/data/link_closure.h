#pragma once

// The devices at or below each project's active links (temp.link_closure), every linked device once
// (temp.linked_all) and the closure gathered by top-level project (temp.root_closure). Any write to links,
// memberships, projects or device rows marks it stale through TEMP triggers; the next reader builds it
// again, or the builds in steps do.

#include <cstdint>
#include <vector>

#include "data/database.h"
#include "data/derived_sql.h"

namespace norvane {

class LinkClosure {
  public:
    explicit LinkClosure(Database& db) : db_(&db) {}

    static const std::vector<const char*>& creates();
    struct Fresh {
        const char* table;
        const char* columns;
        const char* select;
    };
    static const std::vector<Fresh>& freshForms();

    bool ready() { return ready_.read(*db_); }
    // Marks the closure stale; done for a device row inserted, which no trigger sees.
    void markStale();
    // Builds it at once when stale.
    void ensure();
    // One run of the build in steps (a run of links, then each table drawn from them); true once complete.
    // A write to the rows it is built from between two runs starts it again.
    bool step();
    // A row of links, memberships, projects or devices changed, as the update hook reports it.
    void changed() { ++changes_; }
    void reset();
    void forget() { ready_.forget(); }
    void limitRuns(std::int64_t rows) {
        run_.cap(rows);
        linkedRun_.cap(rows);
        rootRun_.cap(rows);
    }

  private:
    void build();

    Database* db_;
    derived::ReadyFlag ready_{"closure"};
    std::int64_t changes_ = 0;
    // The build in steps: 0 not begun, 1 the runs of links, 2 every linked device, 3 runs of projects
    // gathering by top-level project.
    int stage_ = 0;
    std::int64_t next_ = 0;
    std::int64_t changesAtRun_ = 0;
    derived::RunSize run_{500, 50, 2500};
    derived::RunSize linkedRun_{20000, 1000, 80000};
    derived::RunSize rootRun_{20, 2, 200};
};

}  // namespace norvane
