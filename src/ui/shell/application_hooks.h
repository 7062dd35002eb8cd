#pragma once

// The start-up of the application itself: the synchronisation and update controllers join the root view's
// steps, and the home page is the search screen over them.

#include <memory>
#include <optional>
#include <string>

#include "sync/secure_token_store.h"
#include "sync/sync_controller.h"
#include "ui/shell/root.h"
#include "update/app_info.h"
#include "update/update_controller.h"

namespace norvane {

// The two controllers of the process. Start-up reads what they need on its worker and makes them on the UI
// thread before the services reach the view; they stop, synchronisation first, before the window and the
// database it holds go.
struct Controllers {
    std::optional<AppInfo> info;
    // Read beside the database's opening, handed to the controller on the UI thread.
    std::optional<SecureTokenStore> tokens;
    bool signedIn = false;
    // Read on the start-up worker, handed to the controller on the UI thread.
    std::optional<SyncController::State> syncState;
    std::unique_ptr<SyncController> sync;
    std::unique_ptr<UpdateController> update;
    bool lastSyncRunning = false;

    // Stops both; the objects stay until the screens that hold them have gone.
    void dispose() {
        if (sync) sync->dispose();
        if (update) update->dispose();
    }
};

// The hooks that make the controllers (the update service asks `updateUrl`) and the search screen as the
// home page. The controllers must outlive the window the hooks go to.
StartupHooks applicationHooks(Controllers& controllers, std::string updateUrl);

}  // namespace norvane
