/*
 * Hands out numbered reads and takes their answers back, with refresh(), recheck() and load()
 * drawing on one counter. Whichever began last owns the snapshot, while the busy flags and the
 * message follow their own gesture even when its snapshot is dropped. A gesture that ends must
 * therefore reach its ended or failed method, or its flag blocks the next one.
 */
#include "ui/sync/status_state.h"

#include "common/errors.h"
#include "common/text.h"
#include "domain/register.h"
#include "ui/kit/text.h"
#include "ui/shell/async.h"

namespace norvane {

StatusSnapshot StatusState::read(Register& reg) {
    LocalBase base = reg.localBase();
    StatusSnapshot snapshot;
    snapshot.counts = base.tableCounts();
    snapshot.issues = base.openIssues();
    return snapshot;
}

StatusRead StatusState::refresh() { return StatusRead{++generation_}; }

std::optional<StatusRead> StatusState::recheck() {
    if (rechecking_) return std::nullopt;
    rechecking_ = true;
    // Taking the number here makes any read begun earlier stale.
    return refresh();
}

std::optional<StatusRead> StatusState::load() {
    if (loading_) return std::nullopt;
    loading_ = true;
    message_.reset();
    return refresh();
}

bool StatusState::apply(const StatusRead& read, StatusSnapshot snapshot) {
    if (read.generation != generation_) return false;
    snapshot_ = std::move(snapshot);
    return true;
}

bool StatusState::recheckEnded(const StatusRead& read, StatusSnapshot snapshot) {
    rechecking_ = false;
    const bool applied = apply(read, std::move(snapshot));
    // Worded after apply(), so an accepted snapshot is the one being counted: two issues left give
    // "Нарушения остались: 2."
    message_ = issues().empty() ? QStringLiteral("Нарушений не осталось.")
                                : QStringLiteral("Нарушения остались: %1.").arg(issues().size());
    return applied;
}

bool StatusState::loadEnded(const StatusRead& read, const std::string& summary, StatusSnapshot snapshot) {
    loading_ = false;
    const bool applied = apply(read, std::move(snapshot));
    message_ = qs(summary);
    return applied;
}

void StatusState::loadFailed(std::exception_ptr failure) {
    loading_ = false;
    try {
        // Rethrowing is the way to learn the type held by an exception_ptr.
        std::rethrow_exception(failure);
    } catch (const LoadRefused& refused) {
        message_ = qs(refused.message());
    } catch (...) {
        message_ = QStringLiteral("Не удалось загрузить: ") + FailureReporter::messageOf(failure);
    }
}

void StatusState::actorSaved(const std::string& text) {
    message_ = isBlank(text) ? QStringLiteral("Подпись автора убрана.")
                             : QStringLiteral("Подпись автора сохранена.");
}

}  // namespace norvane
