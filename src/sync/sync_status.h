#pragma once

#include <QObject>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "common/instant.h"

namespace norvane {

// The observable synchronisation state the screens read. Lives on the UI thread: every getter, call and
// changed() notification happens there. The application's synchronisation controller implements it; screen
// tests give a stand-in of their own.
class SyncStatus : public QObject {
    Q_OBJECT

  public:
    explicit SyncStatus(QObject* parent = nullptr);

    virtual bool signedIn() const = 0;
    // A cycle started on request runs.
    virtual bool busy() const = 0;
    virtual std::optional<std::string> serverUrl() const = 0;
    virtual std::optional<std::string> userName() const = 0;
    // The login of the last sign-in, for the form once the sign-in has ended.
    virtual std::optional<std::string> login() const { return std::nullopt; }
    virtual std::optional<Instant> lastSyncAt() const = 0;
    virtual std::optional<std::string> lastResult() const = 0;
    // The last cycle of this run ended without an error (true until one has run).
    virtual bool lastOk() const = 0;
    virtual bool isBound() const = 0;

    // Starts a cycle unless one runs or nobody is signed in; returns whether it started.
    virtual bool syncNow() = 0;
    // Called on the UI thread with nothing on success, else the failure.
    using Done = std::function<void(std::exception_ptr)>;
    // Signs in at the address as typed; a failure stores nothing.
    virtual void signIn(const std::string& login, const std::string& password, const std::string& address,
                        Done done = {}) = 0;
    virtual void signOut(Done done = {}) = 0;

  Q_SIGNALS:
    void changed();
    // The busy flag fell from true to false: a cycle ended and what a screen shows may be stale. Emitted
    // within the changed() that reports it, before the screens' own changed() slots run.
    void cycleEnded();

  private:
    bool wasBusy_ = false;
};

}  // namespace norvane
