#pragma once

// The one dialog that creates a top-level project, creates an order in a given project, or edits a project
// or order: name, code, description, the project it belongs to and the archive state. It checks nothing
// itself: the domain trims and refuses, and a refusal stands under the form with everything kept.

#include <QMetaType>
#include <functional>
#include <optional>
#include <vector>

#include "domain/register.h"
#include "ui/kit/dialogs.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace norvane {

class BusyButton;
class ClampLabel;
class FieldRow;
class SwitchRow;

class ProjectDialog : public OverlayDialog {
    Q_OBJECT

  public:
    // Runs once with the saved project, or with nothing when the dialog was cancelled or dismissed.
    using OnDone = std::function<void(const std::optional<Project>&)>;

    // project: the edited row (none when creating); parent: when creating, the project that receives the
    // new order.
    ProjectDialog(QWidget* anchor, Register& reg, std::optional<Project> project,
                  std::optional<Project> parent, const QString& initialName, OnDone onDone);

    bool editing() const { return project_.has_value(); }
    bool isOrder() const { return parentId_.has_value(); }
    bool parentsLoaded() const { return parentsLoaded_; }
    bool busy() const { return busy_; }
    const std::vector<Project>& parents() const { return parents_; }
    void cancel();
    void save();

  protected:
    void dismiss() override;

  private:
    void loadParents();
    void showParents();
    void followParent();
    // Fits the card to the form after the form changed size.
    void fit();
    void closeWith(const std::optional<Project>& saved);

    Register* reg_;
    std::optional<Project> project_;
    std::optional<Project> parent_;
    OnDone onDone_;
    std::optional<std::string> parentId_;
    std::vector<Project> parents_;
    bool parentsLoaded_ = false;
    bool hasOrders_ = false;
    bool busy_ = false;
    QLabel* title_;
    QLineEdit* name_;
    FieldRow* nameRow_;
    ClampLabel* nameHint_;
    QLineEdit* code_;
    QPlainTextEdit* description_;
    // Only when editing: the parent choice, once loaded.
    QWidget* parentBox_ = nullptr;
    QComboBox* parentChoice_ = nullptr;
    SwitchRow* archived_ = nullptr;
    QLabel* error_;
    QWidget* form_;
    QPushButton* cancel_;
    BusyButton* save_;
};

// Creation mode: a top-level project, or with parent an order of it.
ProjectDialog* showNewProjectDialog(QWidget* anchor, Register& reg, const QString& initialName,
                                    const std::optional<Project>& parent, ProjectDialog::OnDone onDone);
// Edit mode; completes with the saved project also when nothing changed.
ProjectDialog* showEditProjectDialog(QWidget* anchor, Register& reg, const Project& project,
                                     ProjectDialog::OnDone onDone);

}  // namespace norvane
