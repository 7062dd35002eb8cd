#pragma once

// The one way screens start work: the call runs on a work queue (the register's database worker for every
// read and write, never SQL or network on the UI thread), and its result or its failure comes back on the UI
// thread, only while the screen that asked still exists.

#include <QObject>
#include <QPointer>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/work_queue.h"
#include "domain/register.h"

namespace norvane {

// Shows a failure no screen handled: a dialog with the message and "Понятно". Never opens a nested loop.
class FailureReporter {
  public:
    // The window the dialog stands over; the active window when none is set.
    static void setWindow(QWidget* window);
    static void report(const QString& message);
    static void report(std::exception_ptr error);
    // The text of the failure by userTextOf (common/errors.h); the log keeps what it leaves out.
    static QString messageOf(std::exception_ptr error);
};

struct AsyncFailure {
    // Called first on every failure the screen still sees, so that its busy state never sticks.
    std::function<void()> resetBusy;
    // Returns true when the screen showed the failure itself; otherwise it goes to the FailureReporter.
    std::function<bool(std::exception_ptr)> handle;
};

// A handle that shows a domain refusal's own text through show and leaves every other failure to the
// FailureReporter: what a form does with a refused save.
std::function<bool(std::exception_ptr)> showRefusal(std::function<void(const QString&)> show);

namespace detail {
void startOn(WorkQueue& queue, std::function<void()> job);
// Runs deliver on the UI thread when owner still exists then; otherwise drops it.
void postToUi(QPointer<QObject> owner, std::function<void()> deliver);
void fail(const AsyncFailure& failure, std::exception_ptr error);
}  // namespace detail

// Runs work() on queue and then done(result) on the UI thread while owner exists. A failure of either
// goes through failure. When wanted is given and returns false at delivery, the answer is dropped silently.
template <class Work, class Done>
void runAsync(QObject* owner, WorkQueue& queue, Work work, Done done, AsyncFailure failure = {},
              std::function<bool()> wanted = {}) {
    using Result = std::invoke_result_t<Work&>;
    QPointer<QObject> guard(owner);
    auto shared = std::make_shared<std::tuple<Work, Done, AsyncFailure, std::function<bool()>>>(
        std::move(work), std::move(done), std::move(failure), std::move(wanted));
    detail::startOn(queue, [guard, shared]() {
        std::exception_ptr error;
        auto result =
            std::make_shared<std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>>>();
        try {
            if constexpr (std::is_void_v<Result>) {
                std::get<0> (*shared)();
                result->emplace(true);
            } else {
                result->emplace(std::get<0>(*shared)());
            }
        } catch (...) {
            error = std::current_exception();
        }
        detail::postToUi(guard, [shared, result, error]() {
            const auto& wantedNow = std::get<3>(*shared);
            if (wantedNow && !wantedNow()) return;
            if (error) {
                detail::fail(std::get<2>(*shared), error);
                return;
            }
            try {
                if constexpr (std::is_void_v<Result>) {
                    std::get<1> (*shared)();
                } else {
                    std::get<1> (*shared)(std::move(**result));
                }
            } catch (...) {
                detail::fail(std::get<2>(*shared), std::current_exception());
            }
        });
    });
}

// As runAsync, on the register's database worker.
template <class Work, class Done>
void runAsync(QObject* owner, Register& reg, Work work, Done done, AsyncFailure failure = {},
              std::function<bool()> wanted = {}) {
    runAsync(owner, reg.worker(), std::move(work), std::move(done), std::move(failure), std::move(wanted));
}

// As runAsync, for a type-ahead read: begins a new read on line, and its reads stop half-way once a newer
// one has begun. Only the answer (or the failure) of the newest read is delivered; a superseded one is
// dropped without a word, since nobody waits for it any more.
template <class Work, class Done>
void runLatest(QObject* owner, Register& reg, TypeAhead& line, Work work, Done done,
               AsyncFailure failure = {}) {
    const TypeAhead::Ticket ticket = line.begin();
    Register* target = &reg;
    TypeAhead shared = line;
    runAsync(
        owner, reg,
        [target, shared, ticket, work = std::move(work)]() mutable {
            std::optional<std::invoke_result_t<Work&>> answer;
            target->latest(shared, ticket, [&] { answer.emplace(work()); });
            return std::move(*answer);
        },
        std::move(done), std::move(failure), [shared, ticket]() { return shared.isCurrent(ticket); });
}

}  // namespace norvane
