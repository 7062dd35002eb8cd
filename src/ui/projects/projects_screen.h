#pragma once

// The page that lists the projects with their orders, narrowed by a search text and by archive state.
// A row opens the project's or order's page; "Новый проект" creates one through the project dialog, with
// the search text as its name, and opens its page. Its state is a ProjectsState; the rows are a model
// drawn by a delegate.

#include <QAbstractListModel>
#include <QListView>
#include <optional>
#include <string>
#include <vector>

#include "domain/register.h"
#include "ui/kit/page_stack.h"
#include "ui/kit/row_list.h"

class QLineEdit;

namespace norvane {

class Chip;
class FloatingActionButton;
class ProgressStrip;
class StateSwitch;
class SyncStatus;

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

// The two lines of a row, as the delegate draws them.
struct ProjectRowTexts {
    QString title;
    QString second;
};

// The count text of a row: what is assigned to the project itself.
QString projectCountText(const ProjectSummary& summary);
ProjectRowTexts projectRowTexts(const ProjectSummary& summary);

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

class ProjectsModel : public KeyedListModel {
  public:
    enum Role {
        // "project-" + id.
        keyRole = Qt::UserRole + 1,
        idRole,
        levelRole,
    };

    explicit ProjectsModel(const ProjectsState& state, QObject* parent = nullptr);
    void refresh();
    QVariant data(const QModelIndex& index, int role) const override;
    const ProjectsRow* rowAt(int row) const { return shownRow(state_.rows(), row); }
    // The last row: empty room, so the floating button covers no project.
    bool isFooter(int row) const { return isFooterRow(row); }
    int rowOfKey(const QString& key) const;

  private:
    const ProjectsState& state_;
};

class ProjectsList : public QListView {
    Q_OBJECT

  public:
    explicit ProjectsList(ProjectsModel& model, QWidget* parent = nullptr);
    QRect rectOf(const QString& key) const;

  Q_SIGNALS:
    void opened(const std::string& projectId);

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    ProjectsModel& model_;
};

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
