#pragma once

// The page that lists the projects with their orders, narrowed by a search text and by archive state.
// A row opens the project's or order's page; "Новый проект" creates one through the project dialog, with
// the search text as its name, and opens its page. Its state is a ProjectsState (projects_state.h); the rows
// are a model drawn by a delegate (projects_list.h).

#include <QWidget>
#include <string>

#include "ui/kit/page_stack.h"
#include "ui/projects/projects_state.h"

class QLineEdit;

namespace norvane {

class Chip;
class FloatingActionButton;
class ProgressStrip;
class ProjectsList;
class ProjectsModel;
class StateSwitch;
class SyncStatus;

class ProjectsScreen : public Page {
    Q_OBJECT

  public:
    // sync may be null; pages is where the project pages open.
    ProjectsScreen(Register& reg, SyncStatus* sync, PageStack* pages, QWidget* parent = nullptr);

    const ProjectsState& state() const { return state_; }
    ProjectsList* list() const { return list_; }
    ProjectsModel* model() const { return model_; }

  Q_SIGNALS:
    // An answer (or a failure) was applied.
    void applied();

  private:
    QWidget* buildSearchBar();
    void run(const ProjectsRequest& request);
    void open(const std::string& projectId);
    void create();
    void redraw();

    Register* reg_;
    SyncStatus* sync_;
    PageStack* pages_;
    ProjectsState state_;
    TypeAhead request_;
    QLineEdit* search_;
    Chip* archivedChip_;
    ProgressStrip* progress_;
    StateSwitch* body_;
    ProjectsModel* model_;
    ProjectsList* list_;
    FloatingActionButton* create_;
};

}  // namespace norvane
