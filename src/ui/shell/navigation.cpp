// The one place that knows every page: the openers of the Navigator.

#include <QVariant>

#include "ui/card/device_card.h"
#include "ui/card/new_device_screen.h"
#include "ui/kit/page_stack.h"
#include "ui/projects/project_screen.h"
#include "ui/projects/projects_screen.h"
#include "ui/search/search_screen.h"
#include "ui/shell/navigator.h"
#include "ui/sync/conflicts_screen.h"
#include "ui/sync/pending_screen.h"
#include "ui/sync/status_screen.h"
#include "ui/sync/sync_screen.h"

namespace norvane {
namespace {

// Adapts a callback without arguments to the one the stack calls with a page's result, which is
// dropped here. An empty closed is accepted: calling an empty std::function would throw
// std::bad_function_call.
std::function<void(const QVariant&)> closedOnResult(std::function<void()> closed) {
    return [closed = std::move(closed)](const QVariant&) {
        if (closed) closed();
    };
}

}  // namespace

void Navigator::openCard(const std::string& deviceId, std::function<void()> closed) const {
    // Returning here also means that closed does not run, so a caller that waits for it has to ask
    // canOpen first.
    if (!pages_) return;
    // sync_ goes on as a pointer that may be null, so the card opens without synchronisation too;
    // openSync and openConflicts refuse in that case.
    pages_->push(new DeviceCard(*reg_, deviceId, pages_, sync_), closedOnResult(std::move(closed)));
}

void Navigator::openProject(const std::string& projectId, std::function<void()> closed) const {
    if (!pages_) return;
    pages_->push(new ProjectScreen(*reg_, projectId, sync_, pages_), closedOnResult(std::move(closed)));
}

void Navigator::openProjects(std::function<void()> closed) const {
    if (!pages_) return;
    pages_->push(new ProjectsScreen(*reg_, sync_, pages_), closedOnResult(std::move(closed)));
}

void Navigator::openNewDevice(const QString& initialCode,
                              std::function<void(std::optional<Device>)> done) const {
    if (!pages_) return;
    // The result is needed here, so closedOnResult does not fit: deviceOf turns the page's
    // QVariant into the optional device that done receives.
    pages_->push(new NewDeviceScreen(*reg_, initialCode), [done = std::move(done)](const QVariant& result) {
        if (done) done(NewDeviceScreen::deviceOf(result));
    });
}

void Navigator::openPending(std::function<void()> closed) const {
    if (!pages_) return;
    pages_->push(new PendingScreen(*reg_), closedOnResult(std::move(closed)));
}

void Navigator::openSync(std::function<void()> closed) const {
    // The page takes the synchronisation by reference, so a null sync_ must be stopped before it
    // is dereferenced below. update_ is passed as a pointer and is not checked.
    if (!pages_ || !sync_) return;
    pages_->push(new SyncScreen(*reg_, *sync_, update_, pages_, QString()),
                 closedOnResult(std::move(closed)));
}

void Navigator::openConflicts(std::function<void()> closed) const {
    if (!pages_ || !sync_) return;
    pages_->push(new ConflictsScreen(*reg_, *sync_), closedOnResult(std::move(closed)));
}

void Navigator::openStatus(std::function<void()> onChanged, std::function<void()> closed) const {
    if (!pages_) return;
    // The two callbacks part ways: onChanged goes into the screen and can run while it is open,
    // closed goes to the stack and waits for the page's end.
    pages_->push(new StatusScreen(*reg_, std::move(onChanged), sync_), closedOnResult(std::move(closed)));
}

QWidget* makeHomePage(Services& services, SyncStatus* sync, UpdateController* update, QWidget* parent) {
    return makeSearchHome(services, sync, update, parent);
}

QWidget* prepareHomePage(QWidget* parent) { return new SearchScreen(parent); }

// The cast is unchecked, so page must be the widget that prepareHomePage returned; with any other
// the behaviour is undefined.
void completeHomePage(QWidget* page, Services& services, SyncStatus* sync, UpdateController* update) {
    completeSearchHome(*static_cast<SearchScreen*>(page), services, sync, update);
}

}  // namespace norvane
