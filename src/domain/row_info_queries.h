#pragma once

// The facts the search screen shows beside each device of a result page: where it stands, its latest dated
// event, how many devices stand in it and whether it waits to be sent. A page of any size costs a fixed
// number of queries, apart from the walk up the assemblies. Reads only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/instant.h"

namespace norvane {

class AppDatabase;
class ReadFrame;

struct RowInfo {
    // The project names, then the assemblies above the device from the top down, joined with " › ".
    std::optional<std::string> path;
    // The latest dated event that is not a correction.
    std::optional<std::string> lastEventType;
    std::optional<Instant> lastEventAt;
    // Direct current children.
    std::int64_t insideCount = 0;
    // Named by an outbox operation the server has not confirmed.
    bool pending = false;

    bool operator==(const RowInfo&) const = default;
};

class RowInfoQueries {
  public:
    explicit RowInfoQueries(AppDatabase& db) : db_(&db) {}

    // One entry per given id, also for ids that name no device.
    std::map<std::string, RowInfo> load(const std::vector<std::string>& deviceIds);

  private:
    std::map<std::string, RowInfo> loadHeld(ReadFrame& frame, const std::vector<std::string>& deviceIds);

    AppDatabase* db_;
};

}  // namespace norvane
