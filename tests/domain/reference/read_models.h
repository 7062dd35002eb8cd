/*
 * Declares three query classes and two free functions that answer with the result types of the
 * domain headers included here. The classes nest: NodeTreeQueries owns a ProjectQueries, which
 * owns a DeviceQueries, and the same database and clock are handed down through the constructors.
 */
#pragma once

// The read models written the plain way, one straightforward statement after another: slow, and kept only
// to prove that the fast ones in src/domain return exactly the same.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/instant.h"
#include "domain/assembly_queries.h"
#include "domain/device_filter.h"
#include "domain/device_queries.h"
#include "domain/node_tree_queries.h"
#include "domain/project_queries.h"
#include "domain/row_info_queries.h"

namespace norvane::reference {

class DeviceQueries {
  public:
    // Only a pointer to the database is kept, so the database must outlive this object.
    DeviceQueries(AppDatabase& db, Clock now) : db_(&db), now_(std::move(now)) {}

    std::vector<DeviceSummary> search(std::string_view query, std::int64_t limit, bool archived = false,
                                      const DeviceFilter& filter = {}) const;
    std::int64_t countMatching(std::string_view query, bool archived, const DeviceFilter& filter) const;
    DeviceSummary summaryOf(const Device& device) const;

  private:
    AppDatabase* db_;
    Clock now_;
};

class ProjectQueries {
  public:
    // The DeviceQueries member is the class of this namespace, so that class must stay declared
    // above this one. AssemblyQueries is not declared here and is found in the enclosing
    // namespace.
    ProjectQueries(AppDatabase& db, Clock now) : db_(&db), assembly_(db), devices_(db, std::move(now)) {}

    std::vector<ProjectGroup> groups(std::string_view query, bool archived);
    std::vector<ProjectTreeNode> roots(const std::string& projectId);
    std::vector<ProjectTreeNode> children(const std::string& deviceId);
    std::vector<DeviceSummary> candidates(const std::string& projectId, std::string_view query);

  private:
    AppDatabase* db_;
    AssemblyQueries assembly_;
    DeviceQueries devices_;
};

class NodeTreeQueries {
  public:
    // The clock is copied for both members. Moving it into now_, which is initialised first, could
    // leave projects_ with an emptied clock.
    NodeTreeQueries(AppDatabase& db, Clock now) : db_(&db), now_(now), projects_(db, now) {}

    std::vector<TreeEntry> roots(bool archived, const DeviceFilter& filter);
    std::vector<TreeEntry> children(const TreeEntry& entry, bool archived, const DeviceFilter& filter);

  private:
    AppDatabase* db_;
    Clock now_;
    ProjectQueries projects_;
};

std::map<std::string, RowInfo> loadRowInfo(AppDatabase& db, const std::vector<std::string>& deviceIds);

std::size_t pendingCount(AppDatabase& db);

}  // namespace norvane::reference
