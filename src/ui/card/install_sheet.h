#pragma once

// The two sheets that place equipment from the device card: where the shown device goes (a project or an
// order it is assigned to, or an assembly it is installed into), and what goes into the shown device (a
// free device is installed, one standing elsewhere is moved here in one operation).

#include <optional>
#include <string>
#include <vector>

#include "domain/register.h"
#include "ui/card/card_sheet.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace norvane {

class BusyButton;
class NodeTreeView;

class InstallSheet : public CardSheet {
  public:
    static InstallSheet* open(QWidget* anchor, Register& reg, const Device& device, Done done);

    NodeTreeView* tree() const { return tree_; }
    const std::optional<TreeEntry>& target() const { return target_; }

  private:
    InstallSheet(Register& reg, const Device& device);
    void showTree();
    void pick(const TreeEntry& entry);
    void submit();
    void redraw();

    Register* reg_;
    Device device_;
    std::optional<TreeEntry> target_;
    std::optional<QString> error_;

    QWidget* treeBox_;
    QVBoxLayout* treeHolder_;
    NodeTreeView* tree_ = nullptr;
    QWidget* targetBox_;
    QLabel* targetTitle_;
    QLabel* targetSubtitle_;
    QWidget* slotBox_;
    QLineEdit* slot_;
    QLabel* errorLine_;
    QPushButton* cancel_;
    BusyButton* submit_;
};

// A device the install-here sheet offers.
struct InstallCandidate {
    DeviceSummary summary;
    // Whether it stands in an assembly now; its parent's name may still be missing.
    bool installed = false;
    std::optional<std::string> parentName;
};

class InstallHereSheet : public CardSheet {
  public:
    static InstallHereSheet* open(QWidget* anchor, Register& reg, const Device& device, Done done);

    const std::vector<InstallCandidate>& candidates() const { return candidates_; }
    const std::vector<std::string>& occupied() const { return occupied_; }
    QLineEdit* searchField() const { return picker_.field; }
    // Makes the candidate with that device id the chosen one, as a tap on its row does.
    void choose(const std::string& deviceId);

  private:
    InstallHereSheet(Register& reg, const Device& device);
    void search(const QString& text);
    void loadOccupied();
    void submit();
    void redraw();

    Register* reg_;
    Device device_;
    TypeAhead searches_;
    std::vector<InstallCandidate> candidates_;
    std::vector<std::string> occupied_;
    std::optional<InstallCandidate> chosen_;
    std::optional<QString> error_;

    QStackedWidget* pages_;
    DeviceSearchPage picker_;
    QLabel* chosenTitle_;
    QLabel* chosenSubtitle_;
    QLineEdit* slot_;
    QLabel* occupiedLine_;
    QLabel* errorLine_;
    QPushButton* cancel_;
    BusyButton* submit_;
};

}  // namespace norvane
