#pragma once

// A load of many rows inside the caller's transaction (binding from a snapshot): the derived tables'
// triggers are dropped for it, and its end puts them back and builds every table again from the loaded
// rows. A rollback of the transaction restores the triggers and tables as they were before it, which is
// just as consistent.

namespace norvane {

class AppDatabase;
class DerivedTables;

class BulkLoad {
  public:
    explicit BulkLoad(AppDatabase& db);
    explicit BulkLoad(DerivedTables& tables);
    ~BulkLoad();
    BulkLoad(const BulkLoad&) = delete;
    BulkLoad& operator=(const BulkLoad&) = delete;

  private:
    DerivedTables& tables_;
    bool latestWasReady_;
};

}  // namespace norvane
