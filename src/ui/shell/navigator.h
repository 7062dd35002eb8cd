#pragma once

// How one screen opens another: the card of a device, the page of a project, the pages of the
// synchronisation. Screens hold a Navigator and call it; none of them includes another screen's header, so
// the areas stay apart and only navigation.cpp knows them all. Each opener pushes the page onto the stack
// and calls back once it has closed, with the page's result where it has one. Without a stack nothing opens.

#include <QString>
#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace norvane {

class PageStack;
class Register;
class SyncStatus;
class UpdateController;
struct Device;
struct Services;

class Navigator {
  public:
    // sync and update may be null: the pages that need them do not open then.
    explicit Navigator(Register& reg, PageStack* pages = nullptr, SyncStatus* sync = nullptr,
                       UpdateController* update = nullptr)
        : reg_(&reg), pages_(pages), sync_(sync), update_(update) {}

    bool canOpen() const { return pages_ != nullptr; }
    bool canOpenSync() const { return pages_ != nullptr && sync_ != nullptr; }

    void openCard(const std::string& deviceId, std::function<void()> closed) const;
    void openProject(const std::string& projectId, std::function<void()> closed) const;
    void openProjects(std::function<void()> closed) const;
    // The new-device page with its code field filled in; done gets the device it stored, or none.
    void openNewDevice(const QString& initialCode, std::function<void(std::optional<Device>)> done) const;
    void openPending(std::function<void()> closed) const;
    void openSync(std::function<void()> closed) const;
    void openConflicts(std::function<void()> closed) const;
    // onChanged runs whenever the status page stored a resolution.
    void openStatus(std::function<void()> onChanged, std::function<void()> closed) const;

  private:
    Register* reg_;
    PageStack* pages_;
    SyncStatus* sync_;
    UpdateController* update_;
};

// The first page of the application: the search with its banners.
QWidget* makeHomePage(Services& services, SyncStatus* sync, UpdateController* update,
                      QWidget* parent = nullptr);
// The same in two steps: the page made before the services exist, then given them.
QWidget* prepareHomePage(QWidget* parent);
void completeHomePage(QWidget* page, Services& services, SyncStatus* sync, UpdateController* update);

}  // namespace norvane
