#pragma once

// The start-up steps that find the data folder and open what lives in it. The root view runs them in
// order; each waits for the previous one and the first failure ends start-up there.

#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "domain/register.h"

namespace norvane {

class PageStack;

// Why the value of NORVANE_PROFILE cannot name a profile folder, or nothing when it can. An empty value
// names the main profile and is accepted.
std::optional<QString> profileRefusal(const QString& value);

// Where the data of this start lies.
struct DataLocation {
    std::filesystem::path supportFolder;  // the per-user application data folder of Norvane
    std::filesystem::path dataFolder;     // that folder, or profiles/<profile> inside it
    QString profile;                      // the raw NORVANE_PROFILE value ("" for the main profile)
};

// Step 1 without touching the disk: the platform's application-support folder (named by the executable's
// version resource on Windows) and NORVANE_PROFILE. Fails with StartupError for a refused profile or no
// application data folder.
DataLocation locateData();

// The long-lived services that start-up hands to the screens, all at once.
struct Services {
    DataLocation location;
    std::unique_ptr<OpenedRegister> opened;
    // None once the user has dismissed its banner.
    std::optional<RecoveryReport> recovery;
    // The window's page stack, where the screens open their pages; set when the services reach the view.
    PageStack* pages = nullptr;

    Register& reg() const { return *opened->reg; }
};

// The steps on the disk and the database, run on a worker: creates the folders and opens the register of
// the data folder.
std::shared_ptr<Services> openServices(DataLocation location);

}  // namespace norvane
