#pragma once

// The page of one project or order: its head (name, kind, code, the parent of an order, description), the
// orders of a top-level project, and the tree of the equipment assigned to it, each assigned device with
// what stands inside it now, loaded level by level. From here a user edits the project, creates an order,
// assigns devices through the add-device sheet (which can also create a card), withdraws a device and opens
// device cards, orders and the parent. Its state is a ProjectPageState; the tree is a model drawn by a
// delegate, so an order with hundreds of devices costs only the rows in view.

#include <QAbstractListModel>
#include <QListView>
#include <QMenu>
#include <QPointer>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/register.h"
#include "ui/kit/overlays.h"
#include "ui/kit/page_stack.h"
#include "ui/kit/row_list.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace norvane {

class FloatingActionButton;
class StateSwitch;
class SyncStatus;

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

// The second line of a tree row: type, code, slot and archive mark, those present.
QString treeNodeLine(const ProjectTreeNode& node);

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

class ProjectTreeModel : public KeyedListModel {
  public:
    enum Role {
        // "tree-node-" + device id, or "group-" + title for a header.
        keyRole = Qt::UserRole + 1,
        // "tree-toggle-" + device id of a row that opens, else empty.
        toggleKeyRole,
        // "tree-menu-" + device id of a row with the withdrawal menu, else empty.
        menuKeyRole,
        pathRole,
    };

    explicit ProjectTreeModel(const ProjectPageState& state, QObject* parent = nullptr);
    void refresh();
    QVariant data(const QModelIndex& index, int role) const override;
    const ProjectTreeRow* rowAt(int row) const;
    int rowOfKey(const QString& key) const;
    // Rows open their device card on a tap.
    void setOpenable(bool openable) { openable_ = openable; }
    bool openable() const { return openable_; }

  private:
    const ProjectPageState& state_;
    bool openable_ = false;
};

class ProjectTreeList : public QListView {
    Q_OBJECT

  public:
    static constexpr int rowHeight = 52;

    explicit ProjectTreeList(ProjectTreeModel& model, QWidget* parent = nullptr);
    // Where a key is drawn (a toggle or menu key: its button), in viewport coordinates.
    QRect rectOf(const QString& key) const;
    // As high as all its rows: the page scrolls, not the list.
    QSize sizeHint() const override;

  Q_SIGNALS:
    void toggleRequested(const std::string& path);
    void menuRequested(const std::string& path, const QPoint& globalPosition);
    void opened(const std::string& deviceId);

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool viewportEvent(QEvent* event) override;

  private:
    ProjectTreeModel& model_;
};

// The candidates of the add-device sheet.
class CandidatesModel : public QAbstractListModel {
  public:
    enum Role { keyRole = Qt::UserRole + 1 };
    using QAbstractListModel::QAbstractListModel;
    void setCandidates(std::vector<DeviceSummary> candidates);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    const DeviceSummary* at(int row) const;
    int rowOfKey(const QString& key) const;

  private:
    std::vector<DeviceSummary> candidates_;
};

// The content of the add-device sheet: search, candidates, the refusal, "create a card" and "Закрыть".
// Completes the sheet with true once a device is assigned, false on "Закрыть".
class AddDeviceContent : public QWidget {
    Q_OBJECT

  public:
    AddDeviceContent(Register& reg, Project project, PageStack* pages);
    void attach(BottomSheet* sheet) { sheet_ = sheet; }
    // Where the candidate of a key is drawn, in the list's viewport coordinates.
    QRect rectOf(const QString& key) const;
    QListView* list() const { return list_; }
    const std::string& shownQuery() const { return shownQuery_; }
    bool busy() const { return busy_; }
    // Whether the last search's answer has been applied.
    bool searched() const { return searched_; }

  private:
    void search(const QString& text);
    void assign(const DeviceSummary& device);
    void createNew();
    void setBusy(bool busy);

    Register* reg_;
    Project project_;
    PageStack* pages_;
    QPointer<BottomSheet> sheet_;
    TypeAhead request_;
    std::string shownQuery_;
    bool busy_ = false;
    bool searched_ = false;
    QLineEdit* field_;
    QStackedWidget* area_;
    QLabel* none_;
    CandidatesModel* model_;
    QListView* list_;
    QLabel* error_;
    QPushButton* create_;
    QPushButton* close_;
};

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
    void load();
    void redraw();
    void rebuildHead();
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
