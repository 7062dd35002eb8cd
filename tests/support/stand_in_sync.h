#pragma once

// The synchronisation state as a screen sees the controller, set by hand: a test writes the fields and calls
// notify() (or setBusy) to tell the screens, and reads back the calls the screens made.

#include <optional>
#include <string>
#include <utility>

#include "common/instant.h"
#include "sync/sync_status.h"

namespace norvane {

class StandInSync : public SyncStatus {
  public:
    bool signedIn() const override { return signedIn_; }
    bool busy() const override { return busy_; }
    std::optional<std::string> serverUrl() const override { return serverUrl_; }
    std::optional<std::string> userName() const override { return userName_; }
    std::optional<std::string> login() const override { return login_; }
    std::optional<Instant> lastSyncAt() const override { return lastSyncAt_; }
    std::optional<std::string> lastResult() const override { return lastResult_; }
    bool lastOk() const override { return lastOk_; }
    bool isBound() const override { return bound_; }
    // Counts the request; a cycle would start only for a signed-in user while none runs.
    bool syncNow() override {
        ++syncCalls;
        return signedIn_ && !busy_;
    }
    // Keeps the answer for the test to give when it chooses.
    void signIn(const std::string&, const std::string&, const std::string&, Done done) override {
        pendingSignIn = std::move(done);
    }
    void signOut(Done done) override {
        if (done) done(nullptr);
    }

    void notify() { Q_EMIT changed(); }
    void setBusy(bool busy) {
        busy_ = busy;
        notify();
    }

    bool signedIn_ = false;
    bool busy_ = false;
    std::optional<std::string> serverUrl_;
    std::optional<std::string> userName_;
    std::optional<std::string> login_;
    std::optional<Instant> lastSyncAt_;
    std::optional<std::string> lastResult_;
    bool lastOk_ = true;
    bool bound_ = false;
    int syncCalls = 0;
    Done pendingSignIn;
};

}  // namespace norvane
