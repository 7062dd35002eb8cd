#pragma once

#include <memory>

#include "data/app_database.h"
#include "support/temp_dir.h"

namespace norvane::test {

// A new database file in a temporary folder, opened.
class DatabaseFixture {
  public:
    DatabaseFixture() : file_(dir_.path() / "norvane.sqlite") { reopen(); }

    AppDatabase& db() { return *db_; }
    const std::filesystem::path& file() const { return file_; }
    const TempDir& dir() const { return dir_; }
    // A new database object over the same file, as at the next start.
    void reopen() {
        db_.reset();
        db_ = std::make_unique<AppDatabase>(file_);
        db_->open();
    }
    void close() { db_.reset(); }

  private:
    TempDir dir_;
    std::filesystem::path file_;
    std::unique_ptr<AppDatabase> db_;
};

}  // namespace norvane::test
