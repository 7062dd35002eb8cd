#include "sync/sync_status.h"

namespace norvane {

SyncStatus::SyncStatus(QObject* parent) : QObject(parent) {
    // Connected before any screen, so the flag is read once per change whatever the screens do.
    connect(this, &SyncStatus::changed, this, [this]() {
        const bool now = busy();
        const bool ended = wasBusy_ && !now;
        wasBusy_ = now;
        if (ended) Q_EMIT cycleEnded();
    });
}

}  // namespace norvane
