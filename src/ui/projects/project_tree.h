#pragma once

// The tree of the project page as model and view: one model row per shown row of the state (a group header
// or a device at its level), drawn by a delegate with its toggle and its withdrawal menu. Nothing here
// holds a widget per row, so an order with hundreds of devices costs only the rows in view.

#include <QListView>
#include <QString>
#include <string>

#include "ui/kit/row_list.h"
#include "ui/projects/project_state.h"

namespace norvane {

// The second line of a tree row: type, code, slot and archive mark, those present.
QString treeNodeLine(const ProjectTreeNode& node);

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

}  // namespace norvane
