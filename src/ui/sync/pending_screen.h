#pragma once

// The page of what the application holds locally and has not settled with the server: file saves that
// stopped and need a person, the outbox operations the server has not confirmed (those it refused for
// good and those in conflict with their reasons) and the unfinished drafts. Its one action deletes a
// draft. The operations are a model/view list: an outbox that grew offline costs only the rows in view.

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>
#include <cstdint>
#include <optional>
#include <vector>

#include "sync/pending_work.h"
#include "ui/kit/page_stack.h"
#include "ui/sync/pending_state.h"

class QScrollArea;
class QVBoxLayout;

namespace norvane {

class Register;
class StateSwitch;

// What an operation row shows; the delegate paints these and a test reads the same.
struct PendingOperationTexts {
    QString kind;
    QString createdAt;
    std::optional<QString> summary;
    QString status;
    // The status is drawn in the error colour: the user has to act.
    bool needsPerson = false;
    std::optional<QString> lastError;
};

PendingOperationTexts pendingOperationTexts(const PendingOperation& operation);

class PendingOperationsModel : public QAbstractListModel {
  public:
    enum Role { textsRole = Qt::UserRole + 1 };

    using QAbstractListModel::QAbstractListModel;
    void setOperations(std::vector<PendingOperation> operations);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    const PendingOperationTexts& textsAt(int row) const { return texts_.at(std::size_t(row)); }

  private:
    std::vector<PendingOperationTexts> texts_;
};

// A list as tall as its rows, inside the page's scroll area.
class PendingOperationsView : public QListView {
  public:
    explicit PendingOperationsView(QWidget* parent = nullptr);
    void fitToRows();
    // The height of every row: one line per text it shows.
    int contentHeight() const;
};

class PendingScreen : public Page {
    Q_OBJECT

  public:
    // The register needs its file store: deleting a draft removes its staged photos.
    explicit PendingScreen(Register& reg, QWidget* parent = nullptr);

    const PendingPageState& state() const { return state_; }
    bool isLoading() const { return state_.loading(); }
    // The last state loaded; none before the first load has ended.
    const std::optional<PendingView>& view() const { return state_.view(); }
    PendingOperationsModel* operations() const { return operations_; }

  Q_SIGNALS:
    // A load has been applied to the page.
    void loaded();

  private:
    void load();
    void rebuild();
    void deleteDraft(const Draft& draft);
    QWidget* fileRow(const FileSaveJournalData& issue) const;
    QWidget* draftRow(const Draft& draft);

    Register* reg_;
    PendingPageState state_;
    StateSwitch* switch_;
    QScrollArea* scroll_;
    QVBoxLayout* sections_;
    PendingOperationsModel* operations_;
    PendingOperationsView* operationsView_;
};

}  // namespace norvane
