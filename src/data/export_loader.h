#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/instant.h"
#include "records/reports.h"

namespace norvane {

class AppDatabase;

// Loads the server's export file (its whole text) into an empty database in one transaction: device types,
// locations (parents first; those whose parent is not in the file are left out), devices, identifiers,
// events and memberships. Writes no audit record, outbox operation or setting.
// Refuses with LoadRefused a file of another format or version and a database that holds rows. A text that
// is not JSON fails with ValueFormatError, which says whether the file is empty, cut off or damaged; a
// malformed list or row, or a row SQLite refuses, fails the whole load and nothing of the file stays.
LoadResult loadExport(AppDatabase& database, std::string_view text, const Clock& clock = systemClock());

}  // namespace norvane
