#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "common/json.h"

namespace norvane {

// Where the row lists of a checked snapshot file start, and its cursor.
struct SnapshotIndex {
    std::int64_t cursor = 0;
    // The byte offset just after each synchronised table's name in "tables"; a table that is missing or
    // null is not listed.
    std::map<std::string, std::uint64_t, std::less<>> tables;
};

// Scans a snapshot file once without keeping its rows: the JSON syntax of the whole text, the envelope
// ("format", "format_version" 1, a whole "cursor") and the shape of the ten tables (an object of lists of
// objects, each with a text "id"). A file that is JSON of another shape fails with ApiException
// "bad_snapshot"; one that is not JSON with ValueFormatError.
SnapshotIndex indexSnapshot(const std::filesystem::path& file);

// Hands the rows of one table of an indexed file to `row`, one at a time, in the file's order (nlohmann's SAX
// reader from the table's offset: only the row being read is in memory).
void readSnapshotRows(const std::filesystem::path& file, std::uint64_t offset,
                      const std::function<void(Json&& row)>& row);

}  // namespace norvane
