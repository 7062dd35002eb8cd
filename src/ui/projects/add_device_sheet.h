#pragma once

// The add-device sheet of the project page: a search over the devices not yet assigned, their list, the
// refusal of an assignment, "create a card" (the new-device page, whose card is then assigned) and
// "Закрыть".

#include <QAbstractListModel>
#include <QListView>
#include <QPointer>
#include <QWidget>
#include <string>
#include <vector>

#include "domain/register.h"
#include "ui/kit/overlays.h"
#include "ui/kit/page_stack.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace norvane {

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

// The content of the add-device sheet. Completes the sheet with true once a device is assigned, false on
// "Закрыть".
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

}  // namespace norvane
