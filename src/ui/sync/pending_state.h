#pragma once

// What the pending-work page holds without its widgets: the last loaded view, the load in flight with the
// generation that drops a superseded answer, and the failure of a first load. The page asks for a load,
// runs it, hands the answer back and draws what the state then holds.

#include <QString>
#include <cstdint>
#include <optional>

#include "sync/pending_work.h"

namespace norvane {

struct PendingLoad {
    std::uint64_t generation = 0;
};

enum class PendingBody {
    // The first load has not answered yet.
    loading,
    // The first load failed: its message and a way to try again.
    failed,
    // "Ничего не ждёт отправки."
    empty,
    content,
};

class PendingPageState {
  public:
    // Starts a load; the answer of every load begun before it is dropped from then on. While it runs the
    // view before it stays.
    PendingLoad load();
    // False for an answer a newer load has superseded.
    bool apply(const PendingLoad& load, PendingView view);
    enum class Failure {
        // A newer load runs: nothing is said.
        dropped,
        // No view was loaded yet: the page shows the message.
        shown,
        // The page keeps its view; the failure goes to the reporter.
        reported,
    };
    Failure fail(const PendingLoad& load, const QString& message);

    bool loading() const { return loading_; }
    const std::optional<PendingView>& view() const { return view_; }
    PendingBody body() const;
    const QString& failure() const { return failure_; }
    // The note that the outbox waits for a server: while nothing is bound yet.
    bool showsIntro() const { return body() == PendingBody::content && !view_->bound; }
    // A draft row's label: "Незаконченная запись" for a quick entry, else the kind as stored; then ": " and
    // the device's name when it is known.
    QString draftLabel(const Draft& draft) const;
    // A draft that names no device is left alone: the page offers nothing for it.
    static bool canDelete(const Draft& draft) { return draft.deviceId.has_value(); }

  private:
    std::uint64_t generation_ = 0;
    bool loading_ = false;
    std::optional<PendingView> view_;
    QString failure_;
};

}  // namespace norvane
