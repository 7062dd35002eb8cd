#pragma once

// The search filter the search screen edits and the node tree counts under, with the reference to a picked
// tree node that it keeps. DeviceFilter deliberately has no operator==: the screen tells a changed filter
// by the object it holds, and every copyWith makes a new one.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "records/value.h"

namespace norvane {

// An order is referenced as a project.
enum class NodeKind { project, device };

struct NodeRef {
    NodeKind kind = NodeKind::project;
    std::string id;
    // Shown where the filter is displayed; not part of the identity.
    std::string title;

    bool operator==(const NodeRef& other) const { return kind == other.kind && id == other.id; }
    size_t hash() const;
};

enum class PlacementFilter { any, free, installed, assembly };
enum class ProjectFilter { any, inProject, noProject };
enum class EventPeriod { any, week, month, quarter, year };

// The Russian texts of the filter menus.
const char* placementFilterLabel(PlacementFilter value);
const char* projectFilterLabel(ProjectFilter value);
const char* eventPeriodLabel(EventPeriod value);
// The length of the period; none for any.
std::optional<int> eventPeriodDays(EventPeriod value);

struct DeviceFilter {
    std::optional<std::string> typeName;
    bool noType = false;
    PlacementFilter placement = PlacementFilter::any;
    ProjectFilter project = ProjectFilter::any;
    std::optional<NodeRef> node;
    std::optional<std::string> technicalStatus;
    std::optional<std::string> lastEventType;
    EventPeriod lastEventPeriod = EventPeriod::any;

    // The arguments of copyWith: an absent slot keeps the field; for the four nullable fields an explicit
    // null (std::nullopt) clears it, while a null for the others keeps the current value.
    struct Changes {
        Value<std::string> typeName;
        std::optional<bool> noType;
        std::optional<PlacementFilter> placement;
        std::optional<ProjectFilter> project;
        Value<NodeRef> node;
        Value<std::string> technicalStatus;
        Value<std::string> lastEventType;
        std::optional<EventPeriod> lastEventPeriod;
    };

    DeviceFilter copyWith(const Changes& changes) const;
    // The filter without its place part: node cleared, project any.
    DeviceFilter withoutLocation() const;
    // Every field has its default value.
    bool isEmpty() const;
};

}  // namespace norvane

template <>
struct std::hash<norvane::NodeRef> {
    size_t operator()(const norvane::NodeRef& ref) const { return ref.hash(); }
};
