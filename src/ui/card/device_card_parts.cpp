/*
 * Connects the card's placement, files, entry, correction and project parts to the widgets and
 * sheets that do the work. The section builders run after each complete load, while what they open
 * can stay up longer, so the placement actions hold the card through a QPointer and do nothing
 * once it is gone. A stored change comes back through a CardDone, which reloads the card, and that
 * reload builds both sections anew. File work is kept apart from this: it hangs on the card as a
 * child and lives across the rebuilds.
 */
#include <QPointer>
#include <QVBoxLayout>

#include "sync/sync_controller.h"
#include "ui/card/card_files.h"
#include "ui/card/card_placement.h"
#include "ui/card/correction_sheet.h"
#include "ui/card/device_card.h"
#include "ui/card/entry_sheet.h"
#include "ui/card/install_sheet.h"
#include "ui/card/replace_sheet.h"
#include "ui/shell/navigator.h"

namespace norvane {
namespace {

// The downloads and detaches of a card on their way: kept by the card, since the files section is built
// anew after each load and the answers must still reach the card.
CardFileWork* fileWorkOf(DeviceCard& card) {
    // The lookup goes by type and object name among direct children, so later builds of the files
    // section get the same object back together with its running work.
    if (auto* work =
            card.findChild<CardFileWork*>(QStringLiteral("card-file-work"), Qt::FindDirectChildrenOnly))
        return work;
    QPointer<DeviceCard> guard(&card);
    CardFileWork::Downloader download;
    // Only the application's controller downloads; a card without one offers no download.
    if (auto* controller = qobject_cast<SyncController*>(card.sync())) {
        // The work object may outlive the controller, so the pointer is checked at each download.
        QPointer<SyncController> sync(controller);
        download = [sync](const std::string& blobId, std::function<void(std::exception_ptr)> done) {
            if (sync) sync->downloadFile(blobId, std::move(done));
        };
    }
    // Reloads the card and, when after is given, calls it once that load is over. With the card
    // already gone after runs at once, so whoever waits for it is not left waiting.
    CardFileWork::Reload reload = [guard](std::function<void()> after) {
        if (!guard) {
            if (after) after();
            return;
        }
        if (after) {
            // Once, when the load ends either way or the card goes first.
            auto pending = std::make_shared<std::function<void()>>(std::move(after));
            auto connections = std::make_shared<std::vector<QMetaObject::Connection>>();
            // Both signals lead here and the first to arrive wins: it cuts both connections, then
            // empties pending before calling the callback. If the callback sets off another load,
            // pending is already empty and nothing runs twice.
            auto run = [pending, connections] {
                for (const auto& connection : *connections) QObject::disconnect(connection);
                if (auto once = std::exchange(*pending, {})) once();
            };
            // Connected before reload() is called, so an end signalled during that call is not
            // missed.
            connections->push_back(QObject::connect(guard, &DeviceCard::loadEnded, guard, run));
            connections->push_back(QObject::connect(guard, &QObject::destroyed, run));
        }
        guard->reload();
    };
    return new CardFileWork(card.reg(), std::move(download), std::move(reload), &card);
}

// Makes the completion for sheets opened from the placement section. False leaves the card as
// drawn, and an answer arriving after the card has gone is dropped.
CardDone reloadOn(DeviceCard& card) {
    QPointer<DeviceCard> guard(&card);
    return [guard](bool changed) {
        if (guard && changed) guard->reload();
    };
}

QWidget* placementOf(DeviceCard& card) {
    const Device* device = card.state().device();
    if (!device) return nullptr;
    const CardContent& content = card.state().content();
    PlacementData data{content.parentChain, content.membership, content.reach, content.placements,
                       content.compositionNow};
    const bool archived = card.state().archived();
    // Copied, since a button or an open sheet may still need the drawn device after a reload has
    // changed the state.
    const Device shown = *device;
    QPointer<DeviceCard> guard(&card);
    PlacementActions actions;
    actions.openDevice = [guard](const std::string& id) {
        if (guard) guard->openDevice(id);
    };
    actions.openProject = [guard](const std::string& id) {
        if (guard) guard->openProject(id);
    };
    actions.install = [guard, shown] {
        if (guard) InstallSheet::open(guard, guard->reg(), shown, reloadOn(*guard));
    };
    actions.replace = [guard, shown] {
        if (guard) ReplaceSheet::open(guard, guard->reg(), shown, reloadOn(*guard));
    };
    actions.remove = [guard, shown] {
        if (guard) confirmRemove(guard, guard->reg(), shown, reloadOn(*guard));
    };
    // An archived device gets no installHere at all: the action stays an empty function.
    if (!archived) {
        actions.installHere = [guard, shown] {
            if (guard) InstallHereSheet::open(guard, guard->reg(), shown, reloadOn(*guard));
        };
    }
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    auto* placement = new CardPlacement(actions);
    placement->display(shown, data, archived);
    layout->addWidget(placement);
    auto* composition = new CardComposition(actions);
    composition->display(data, archived);
    layout->addWidget(composition);
    return box;
}

QWidget* filesOf(DeviceCard& card) {
    if (!card.state().device()) return nullptr;
    auto* files = new CardFiles(*fileWorkOf(card));
    const CardContent& content = card.state().content();
    files->display(content.attachments, card.state().archived(), content.lostContent);
    return files;
}

}  // namespace

// The sections and sheets of the card that live in files of their own are wired in here; the card hides
// every action whose part is left empty.
DeviceCardParts defaultCardParts() {
    DeviceCardParts parts;
    parts.placement = placementOf;
    parts.files = filesOf;
    parts.addEntry = [](DeviceCard& card, const Device& device, CardDone done) {
        EntrySheet::open(&card, card.reg(), device, std::move(done));
    };
    parts.correct = [](DeviceCard& card, const HistoryEntry& entry, CardDone done) {
        // The sheet gets the effective event, whose date and description the history tile shows,
        // not the event as first recorded.
        CorrectionSheet::open(&card, card.reg(), entry.effective, std::move(done));
    };
    parts.openProject = [](DeviceCard& card, const std::string& projectId, std::function<void()> closed) {
        Navigator(card.reg(), card.pages(), card.sync()).openProject(projectId, std::move(closed));
    };
    return parts;
}

}  // namespace norvane
