#include "ui/shell/application_hooks.h"

#include <QTimer>

#include "platform/protected_store.h"
#include "ui/shell/navigator.h"
#include "update/installer.h"
#include "update/update_service.h"

namespace norvane {

StartupHooks applicationHooks(Controllers& controllers, std::string updateUrl) {
    StartupHooks hooks;
    // The token store answers over the session bus (or fails to find one), which takes as long as opening
    // the database: the two run side by side.
    hooks.besideOpening = [&controllers](const DataLocation& location) {
        controllers.info = AppInfo::load();
        const std::optional<std::string> profile =
            location.profile.isEmpty() ? std::nullopt : std::optional(location.profile.toStdString());
        controllers.tokens.emplace(tokenKeyFor(profile), makeProtectedStore());
        controllers.signedIn = SyncController::signedInWith(*controllers.tokens);
    };
    hooks.onWorker = [&controllers](Services& services) {
        // Interrupted sends are back to pending here, before any screen reads the outbox. Without a password
        // store nobody is signed in, and the register opens all the same.
        controllers.syncState =
            SyncController::prepare(*services.opened->db, controllers.signedIn, systemClock());
    };
    hooks.onUiThread = [&controllers, updateUrl = std::move(updateUrl)](Services& services) {
        const DataLocation& location = services.location;
        controllers.sync = std::make_unique<SyncController>(
            *services.opened->db, std::move(*controllers.tokens), location.dataFolder / "backups",
            *services.opened->fileStore, controllers.info->header());
        controllers.tokens.reset();
        controllers.sync->start(*controllers.syncState);

        SyncController* sync = controllers.sync.get();
        auto service = std::make_shared<UpdateService>(*controllers.info, defaultUpdatesFolder(), updateUrl);
        controllers.update =
            std::make_unique<UpdateController>([sync] { return sync->busy(); }, *controllers.info,
                                               platformInstaller(location.dataFolder), std::move(service));
        UpdateController* update = controllers.update.get();
        QObject::connect(sync, &SyncStatus::changed, update, [&controllers, sync, update] {
            const bool running = sync->busy();
            if (controllers.lastSyncRunning && !running) update->check();
            controllers.lastSyncRunning = running;
        });
        // The first automatic check, once the services have reached the view.
        QTimer::singleShot(0, update, [update] { update->check(); });
    };
    hooks.makeHome = [&controllers](Services& services, QWidget* parent) {
        return makeHomePage(services, controllers.sync.get(), controllers.update.get(), parent);
    };
    hooks.prepareHome = [](QWidget* parent) { return prepareHomePage(parent); };
    hooks.completeHome = [&controllers](QWidget* page, Services& services) {
        completeHomePage(page, services, controllers.sync.get(), controllers.update.get());
    };
    return hooks;
}

}  // namespace norvane
