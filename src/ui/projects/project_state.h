#pragma once

// The state of the project page without its widgets: the project, its parent and orders, the tree of the
// equipment assigned to it and the rows that tree flattens into, each row's children read when it is first
// opened. The page forwards every gesture here, runs the read a gesture asks for, hands the answer back and
// draws what the state then holds; a test drives the same object without any widget or thread.

#include <QString>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/register.h"

namespace norvane {

// What one load of the page reads.
struct ProjectLoad {
    std::optional<Project> project;
    std::optional<Project> parent;
    std::vector<Project> orders;
    std::vector<ProjectTreeNode> roots;
    std::vector<ProjectDeviceLink> links;
};
ProjectLoad readProjectPage(Register& reg, const std::string& projectId);

// One shown row of the tree: a group header or a device.
struct ProjectTreeRow {
    bool header = false;
    // A header's text: the group's title, " · " and its number of rows.
    QString headerText;
    std::string title;
    ProjectTreeNode node;
    int level = 0;
    std::string path;
    bool expandable = false;
    bool expanded = false;
    // Roots of a project that is not archived offer "Снять с проекта".
    bool unassignable = false;
};

// The read of one row's children, with the generation of the rows it was asked from.
struct ProjectChildrenLoad {
    int generation = 0;
    std::string path;
    std::string deviceId;
};

class ProjectPageState {
  public:
    static constexpr int maximumLevel = 12;

    // An applied load replaces every row: expansions are lost, children are read again.
    void apply(ProjectLoad load);
    // Opens or closes the row at path; gives the read of its children when they must be read first.
    std::optional<ProjectChildrenLoad> toggle(const std::string& path);
    // False for children dropped because a load replaced the rows since they were asked for.
    bool applyChildren(const ProjectChildrenLoad& load, std::vector<ProjectTreeNode> children);
    // A load failed. Before the first answer (and after a failed one) the message becomes the page; a
    // reload's failure leaves the shown page as it is, and false says so.
    bool fail(const QString& message);

    bool loading() const { return loading_; }
    const std::optional<QString>& failure() const { return failure_; }
    bool found() const { return project_.has_value(); }
    const std::optional<Project>& project() const { return project_; }
    const std::optional<Project>& parent() const { return parent_; }
    const std::vector<Project>& orders() const { return orders_; }
    const std::vector<ProjectTreeNode>& roots() const { return roots_; }
    bool archived() const { return project_ && project_->archivedAt.has_value(); }
    bool isOrder() const { return project_ && project_->parentId.has_value(); }
    int generation() const { return generation_; }
    const std::vector<ProjectTreeRow>& rows() const { return rows_; }
    const ProjectTreeRow* rowAt(const std::string& path) const;
    // The active link of a device, the latest of several.
    std::optional<ProjectDeviceLink> linkOf(const std::string& deviceId) const;

  private:
    void flatten();
    void flattenInto(const std::vector<ProjectTreeNode>& nodes, int level, const std::string& parentPath,
                     bool roots);

    bool loading_ = true;
    std::optional<QString> failure_;
    std::optional<Project> project_;
    std::optional<Project> parent_;
    std::vector<Project> orders_;
    std::vector<ProjectTreeNode> roots_;
    std::map<std::string, ProjectDeviceLink> linksByDevice_;
    int generation_ = 0;
    std::map<std::string, std::vector<ProjectTreeNode>> childrenByPath_;
    std::set<std::string> expanded_;
    std::vector<ProjectTreeRow> rows_;
};

}  // namespace norvane
