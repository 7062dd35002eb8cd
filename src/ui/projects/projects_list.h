#pragma once

// The projects list as model and view: one model row per shown row of the state (and an empty footer row
// that keeps the floating button off the last project), drawn by a delegate as an icon, two lines and a
// chevron.

#include <QListView>
#include <QString>
#include <string>

#include "ui/kit/row_list.h"
#include "ui/projects/projects_state.h"

namespace norvane {

// The two lines of a row, as the delegate draws them.
struct ProjectRowTexts {
    QString title;
    QString second;
};

// The count text of a row: what is assigned to the project itself.
QString projectCountText(const ProjectSummary& summary);
ProjectRowTexts projectRowTexts(const ProjectSummary& summary);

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

}  // namespace norvane
