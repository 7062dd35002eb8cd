/*
 * Connects the device card to its sections and sheets through the table of functions that
 * defaultCardParts() returns. The two section builders copy what they need from the card's state
 * into new widgets, and return null while the card has no device. The placement actions run later,
 * so they hold the card through a QPointer and do nothing once it has gone. A sheet opened from
 * them reports whether stored data changed, and reloadOn() turns a true into a reload of the card.
 */
#include <QPointer>
#include <QVBoxLayout>

#include "sync/sync_controller.h"
#include "ui/card_files.h"
#include "ui/card_placement.h"
#include "ui/correction_sheet.h"
#include "ui/device_card.h"
#include "ui/entry_sheet.h"
#include "ui/install_sheet.h"
#include "ui/project_screen.h"
#include "ui/replace_sheet.h"

namespace norvane {
namespace {

// The downloads that run for a card; the files section is built anew after each load, the set is not.
class RunningDownloads : public QObject {
  public:
    explicit RunningDownloads(QObject* card) : QObject(card) {
        // The class has no Q_OBJECT, so findChild() cannot tell it from other QObjects by type.
        // The name does the selecting and must stay unique among the card's direct children.
        setObjectName(QStringLiteral("card-downloads"));
    }
    CardFiles::Downloading blobs = std::make_shared<std::set<std::string>>();
};

CardFiles::Downloading downloadsOf(DeviceCard& card) {
    // Created for the first files section and found again for later ones, so a download begun in
    // an older section still counts as running in the new one.
    auto* running =
        card.findChild<RunningDownloads*>(QStringLiteral("card-downloads"), Qt::FindDirectChildrenOnly);
    if (!running) running = new RunningDownloads(&card);
    return running->blobs;
}

CardDone reloadOn(DeviceCard& card) {
    QPointer<DeviceCard> guard(&card);
    return [guard](bool changed) {
        // A sheet closed without a change costs no reload.
        if (guard && changed) guard->reload();
    };
}

QWidget* placementOf(DeviceCard& card) {
    const Device* device = card.state().device();
    if (!device) return nullptr;
    const CardContent& content = card.state().content();
    // Filled by position, so the order here must follow PlacementData.
    PlacementData data{content.parentChain, content.membership, content.reach, content.placements,
                       content.compositionNow};
    const bool archived = card.state().archived();
    // Copied because the actions below run long after this call, when a reload may have replaced
    // the device that the pointer refers to.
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
    // For an archived device installHere stays empty, while the other actions are set in either
    // case and display() is told of the archived state.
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
    QPointer<DeviceCard> guard(&card);
    CardFiles::Downloader download;
    // Only the application's controller downloads; a card without one offers no download.
    if (auto* controller = qobject_cast<SyncController*>(card.sync())) {
        QPointer<SyncController> sync(controller);
        download = [sync](const std::string& blobId, std::function<void(std::exception_ptr)> done) {
            if (sync) sync->downloadFile(blobId, std::move(done));
        };
    }
    CardFiles::Reload reload = [guard](std::function<void()> after) {
        // Without the card no loaded signal can come, so the continuation runs at once instead of
        // waiting for it.
        if (!guard) {
            if (after) after();
            return;
        }
        if (after) {
            // The slot has to disconnect itself, but its connection is known only after connect()
            // returns; the shared pointer lets the lambda read it later.
            auto connection = std::make_shared<QMetaObject::Connection>();
            *connection = QObject::connect(guard, &DeviceCard::loaded, guard, [connection, after] {
                // Disconnected before the call, so after() runs for this load only, even if it
                // starts another reload itself.
                QObject::disconnect(*connection);
                after();
            });
        }
        // Started after connecting, so the signal cannot be missed however soon the load ends.
        guard->reload();
    };
    auto* files = new CardFiles(card.reg(), download, reload, downloadsOf(card));
    files->display(card.state().content().attachments, card.state().archived());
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
        // The sheet receives the effective part of the history entry, not the entry as a whole.
        CorrectionSheet::open(&card, card.reg(), entry.effective, std::move(done));
    };
    parts.openProject = [](DeviceCard& card, const std::string& projectId, std::function<void()> closed) {
        // The project opens as a page on the card's own stack; a card without a stack opens
        // nothing and does not call closed.
        if (!card.pages()) return;
        card.pages()->push(new ProjectScreen(card.reg(), projectId, card.sync(), card.pages()),
                           [closed = std::move(closed)](const QVariant&) {
                               // The page's result is ignored; only the fact that it ended is
                               // passed on.
                               if (closed) closed();
                           });
    };
    return parts;
}

}  // namespace norvane
