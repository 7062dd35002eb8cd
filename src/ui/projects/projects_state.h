#pragma once

// The state of the projects list without its widgets: the search text and archive switch, the rows of the
// latest answer (each project, then its listed orders) and what an empty or failed list says. The page
// forwards every gesture here, runs the read a gesture asks for and draws what the state then holds; a test
// drives the same object without any widget or thread.

#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "domain/register.h"

namespace norvane {

// What one query reads.
struct ProjectsRequest {
    std::string query;
    bool archived = false;
};

// One shown row: a project (level 0) or one of its listed orders (level 1).
struct ProjectsRow {
    ProjectSummary summary;
    int level = 0;
};

class ProjectsState {
  public:
    // Gestures; each returns the read to start.
    ProjectsRequest setText(const QString& text);
    ProjectsRequest setArchived(bool archived);
    ProjectsRequest rerun();
    // The answer of the latest read.
    void apply(std::vector<ProjectGroup> groups);
    // The latest read failed and loading ends. Before the first answer the message becomes the page;
    // later the shown list stays and false says the failure is for the reporter.
    bool fail(const QString& message);

    bool loading() const { return loading_; }
    bool archived() const { return archived_; }
    const std::string& query() const { return query_; }
    const std::vector<ProjectsRow>& rows() const { return rows_; }
    const std::optional<QString>& failure() const { return failure_; }
    // Nothing to show and nothing loading.
    bool empty() const { return !loading_ && !failure_ && rows_.empty(); }
    // The centred text of an empty list.
    QString emptyText() const;

  private:
    std::string query_;
    bool archived_ = false;
    bool loading_ = true;
    bool answered_ = false;
    // What the shown rows answer: the empty text speaks of that, not of a read that failed since.
    std::string shownQuery_;
    bool shownArchived_ = false;
    std::optional<QString> failure_;
    std::vector<ProjectsRow> rows_;
};

}  // namespace norvane
