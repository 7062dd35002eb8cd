#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "data/app_database.h"
#include "data/audit_writer.h"
#include "data/file_store.h"
#include "support/fixed_clock.h"
#include "support/temp_dir.h"

namespace norvane::test {

// SHA-256 of "abc" and of "The quick brown fox jumps over the lazy dog", from the published test vectors.
inline constexpr char kAbcSha256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
inline constexpr char kFoxSha256[] = "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592";

// A data folder with its database beside it, a store over both and a folder of source files.
class FileStoreFixture : public ::testing::Test {
  protected:
    TempDir dir;
    std::filesystem::path root = dir / "data";
    std::filesystem::path databaseFile = dir / "norvane.db";
    FixedClock clock;
    std::unique_ptr<AppDatabase> db = std::make_unique<AppDatabase>(databaseFile);
    std::unique_ptr<FileStore> store = makeStore();

    std::unique_ptr<FileStore> makeStore() { return std::make_unique<FileStore>(*db, root, clock.clock()); }
    // A new process: a new connection and a new store on the same folder.
    void restart() {
        store.reset();
        db.reset();
        db = std::make_unique<AppDatabase>(databaseFile);
        store = makeStore();
    }

    std::filesystem::path writeSource(const std::string& name, const std::string& content) {
        const auto path = dir / "picked" / name;
        std::filesystem::create_directories(path.parent_path());
        writeFile(path, content);
        return path;
    }
    static void writeFile(const std::filesystem::path& path, const std::string& content) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    static std::string readFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Names of the entries of a folder, sorted; none when it does not exist.
    static std::vector<std::string> entriesOf(const std::filesystem::path& folder) {
        std::vector<std::string> names;
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            names.push_back(it->path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::int64_t count(const std::string& table) {
        return *db->selectFirst("SELECT COUNT(*) AS n FROM " + table)->integer("n");
    }
    std::vector<FileSaveJournalData> journal() {
        return db->fileSaveJournal().select({}, {}, "created_at, id");
    }
};

}  // namespace norvane::test
