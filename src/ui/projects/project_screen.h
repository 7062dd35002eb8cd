#pragma once

// The page of one project or order: its head (name, kind, code, the parent of an order, description), the
// orders of a top-level project, and the tree of the equipment assigned to it, each assigned device with
// what stands inside it now, loaded level by level. From here a user edits the project, creates an order,
// assigns devices through the add-device sheet (which can also create a card), withdraws a device and opens
// device cards, orders and the parent. Its state is a ProjectPageState (project_state.h); the tree is a
// model drawn by a delegate (project_tree.h), so an order with hundreds of devices costs only the rows in
// view.

#include <QMenu>
#include <QPointer>
#include <string>

#include "ui/kit/page_stack.h"
#include "ui/projects/project_state.h"

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace norvane {

class FloatingActionButton;
class PageBar;
class ProjectTreeList;
class ProjectTreeModel;
class StateSwitch;
class SyncStatus;

class ProjectScreen : public Page {
    Q_OBJECT

  public:
    ProjectScreen(Register& reg, const std::string& projectId, SyncStatus* sync, PageStack* pages,
                  QWidget* parent = nullptr);

    const ProjectPageState& state() const { return state_; }
    ProjectTreeList* tree() const { return tree_; }
    ProjectTreeModel* treeModel() const { return model_; }
    // The title-bar menu or a row's menu while it is open.
    QMenu* openMenu() const { return openMenu_; }
    // Loads run one after another on the worker; this counts the applied ones.
    int loadsApplied() const { return state_.generation(); }

  Q_SIGNALS:
    // A load (or the children of a row) was applied.
    void applied();

  private:
    PageBar* buildBar();
    StateSwitch* buildBody();
    void load();
    void redraw();
    void rebuildHead();
    void addTitleLines();
    void addOrders();
    void addEquipmentHeading();
    void toggle(const std::string& path);
    void showMenu();
    void showRowMenu(const std::string& path, const QPoint& at);
    void openDevice(const std::string& deviceId);
    void openProject(const std::string& projectId);
    void edit();
    void newOrder();
    void add();
    void unassign(const ProjectTreeNode& node);

    Register* reg_;
    std::string projectId_;
    SyncStatus* sync_;
    PageStack* pages_;
    ProjectPageState state_;
    bool unassigning_ = false;
    QPointer<QMenu> openMenu_;
    QLabel* title_;
    QToolButton* menuButton_;
    FloatingActionButton* add_;
    StateSwitch* body_;
    QWidget* head_;
    QVBoxLayout* headLayout_;
    ProjectTreeModel* model_;
    ProjectTreeList* tree_;
};

}  // namespace norvane
