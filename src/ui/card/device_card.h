#pragma once

// The device card: one device with everything recorded about it, and the start of every change to it. The
// page owns the loads and the actions; its body is a vertical list of sections that only show what the
// card loaded and call back into the card. Its state is a DeviceCardState; this widget draws it.
//
// Sections and sheets built in other files plug in through DeviceCardParts: the placement section and the
// files section, the entry sheet behind "Добавить запись", the correction sheet behind "Исправить" and the
// project page behind a project link. An action whose part is not given is not shown.

#include <QPointer>
#include <functional>
#include <memory>
#include <string>

#include "ui/card/device_card_state.h"
#include "ui/kit/page_stack.h"

class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace norvane {

class CompositionOnDate;
class DeviceCard;
class SyncStatus;

// Completes an action with whether it stored something; the card reloads only then.
using CardDone = std::function<void(bool changed)>;

struct DeviceCardParts {
    // The section between the head and the composition on a date: where the device stands and what stands
    // in it now (the card's openDevice and openProject lead on). Built anew after each complete load.
    std::function<QWidget*(DeviceCard& card)> placement;
    // The files section above the history, built anew after each complete load.
    std::function<QWidget*(DeviceCard& card)> files;
    // The entry sheet of "Добавить запись" for the device.
    std::function<void(DeviceCard& card, const Device& device, CardDone done)> addEntry;
    // The correction sheet of "Исправить" for an own entry of the history.
    std::function<void(DeviceCard& card, const HistoryEntry& entry, CardDone done)> correct;
    // Pushes the page of a project or order; closed is called once it has closed.
    std::function<void(DeviceCard& card, const std::string& projectId, std::function<void()> closed)>
        openProject;
};

// The parts every card of the application is built with (device_card_parts.cpp fills them in).
DeviceCardParts defaultCardParts();

// What a read of the card is for, as the reads' hook sees it.
enum class CardRead { card, history, compositionOnDay };

class DeviceCard : public Page {
    Q_OBJECT

  public:
    // pages is where the card pushes the pages it opens (the editor, other cards); sync is handed to the
    // pages it opens and may be null.
    DeviceCard(Register& reg, std::string deviceId, PageStack* pages, SyncStatus* sync = nullptr,
               DeviceCardParts parts = defaultCardParts(), QWidget* parent = nullptr);
    ~DeviceCard() override;

    const DeviceCardState& state() const { return state_; }
    Register& reg() const { return *reg_; }
    PageStack* pages() const { return pages_; }
    SyncStatus* sync() const { return sync_; }

    // Reads everything anew; after every action that stored something and every page it opened.
    void reload();
    void reloadHistory();
    // Opens another card on top; this card reloads when it closes.
    void openDevice(const std::string& deviceId);
    // Opens the project's page when a project part is given; this card reloads when it closes.
    void openProject(const std::string& projectId);
    bool canOpenProjects() const { return bool(parts_.openProject); }

    // The actions of the menu, the buttons and the history.
    void edit();
    void toggleArchive();
    void addEntry();
    void correct(const HistoryEntry& entry);

    // Runs on the worker before each read of the card, with what the read is for; tests hold answers back.
    void setBeforeRead(std::function<void(CardRead)> hook);
    const std::function<void(CardRead)>& beforeRead() const { return beforeRead_; }
    QMenu* menu() const { return menu_; }

  Q_SIGNALS:
    // A complete load or a history reload was applied.
    void loaded();
    // The newest complete load ended: applied (after loaded) or failed.
    void loadEnded();
    void historyApplied();

  private:
    void start(const CardLoad& load);
    void startHistory(const std::optional<HistoryLoad>& load);
    void redraw();
    void redrawHistory();
    void rebuildMenu();

    Register* reg_;
    PageStack* pages_;
    SyncStatus* sync_;
    DeviceCardParts parts_;
    DeviceCardState state_;
    std::function<void(CardRead)> beforeRead_;
    // An archive or restore is on its way: a second cannot start.
    bool archiving_ = false;

    QLabel* title_;
    QToolButton* menuButton_;
    QMenu* menu_;
    QStackedWidget* body_;
    QLabel* failure_;
    QScrollArea* scroll_;
    QVBoxLayout* sections_;
    QWidget* head_ = nullptr;
    QWidget* placement_ = nullptr;
    CompositionOnDate* compositionOnDate_ = nullptr;
    QWidget* files_ = nullptr;
    QWidget* history_ = nullptr;
    QWidget* details_ = nullptr;
    QPushButton* addEntry_;
};

}  // namespace norvane
