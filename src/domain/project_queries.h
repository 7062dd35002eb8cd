#pragma once

// Every read about projects, orders and the devices assigned to them: the project list, the device tree of a
// project page, the projects a device reaches, single lookups and the choices of the project dialog and the
// add-device sheet. Reads only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/assembly_queries.h"
#include "domain/device_queries.h"
#include "records/rows.h"

namespace norvane {

class AppDatabase;

struct ProjectTreeNode {
    DeviceSummary summary;
    // The slot of the membership the device stands in its parent by; none for a root of a project tree.
    std::optional<std::string> slotLabel;
    // The device has at least one current child.
    bool hasChildren = false;

    bool operator==(const ProjectTreeNode&) const = default;
};

struct ProjectSummary {
    Project project;
    // Links whose linked_to is NULL.
    std::int64_t activeLinks = 0;
    // All orders of a project, archived or not, matching the filter or not; 0 for an order.
    std::int64_t orders = 0;

    bool operator==(const ProjectSummary&) const = default;
};

struct ProjectGroup {
    // The project of the group, or a lone order.
    ProjectSummary summary;
    // The orders kept by the filter, in name order; empty for a lone order.
    std::vector<ProjectSummary> orders;

    bool operator==(const ProjectGroup&) const = default;
};

struct ProjectReach {
    Project project;
    // The parent of an order; none for a top-level project.
    std::optional<Project> parent;

    bool operator==(const ProjectReach&) const = default;
};

class ProjectQueries {
  public:
    explicit ProjectQueries(AppDatabase& db);

    // The project list: top-level projects with their kept orders, then lone orders (whose parent row is
    // missing or is itself an order). Archived true is the archive view.
    std::vector<ProjectGroup> groups(std::string_view query, bool archived);
    // The project's linked devices that do not stand inside another linked device.
    std::vector<ProjectTreeNode> roots(const std::string& projectId);
    // The device's current children, archived ones included.
    std::vector<ProjectTreeNode> children(const std::string& deviceId);
    // The projects of the device's own active links, then those of each current ancestor, nearest first;
    // not deduplicated.
    std::vector<ProjectReach> reachOf(const std::string& deviceId);

    // Archived rows too.
    std::optional<Project> byId(const std::string& projectId);
    std::optional<Project> parentOf(const Project& project);
    // In the database's order.
    std::vector<ProjectDeviceLink> activeLinks(const std::string& projectId);
    // Non-archived orders by normalised name.
    std::vector<Project> ordersOf(const std::string& projectId);
    // Whether the project has any order, archived ones included: then it may not become an order itself.
    bool hasAnyOrder(const std::string& projectId);
    // Non-archived top-level projects by normalised name, without the given one.
    std::vector<Project> topProjects(const std::optional<std::string>& leaveOut);
    // Up to 30 devices found by the search that are not actively linked to the project yet.
    std::vector<DeviceSummary> candidates(const std::string& projectId, std::string_view query);

  private:
    std::vector<ProjectGroup> groupsHeld(std::string_view query, bool archived);

    AppDatabase* db_;
    AssemblyQueries assembly_;
    DeviceQueries devices_;
};

}  // namespace norvane
