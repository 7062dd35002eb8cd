/*
 * Numbers the loads so that answers may come back in any order. load() gives out the number,
 * apply() and fail() compare it before they touch anything, and body() works out what to draw from
 * the view and the failure text. With loads 1 and 2 begun, answer 1 changes nothing and answer 2
 * counts.
 */
#include "ui/sync/pending_state.h"

namespace norvane {

PendingLoad PendingPageState::load() {
    loading_ = true;
    failure_.clear();
    return PendingLoad{++generation_};
}

bool PendingPageState::apply(const PendingLoad& load, PendingView view) {
    if (load.generation != generation_) return false;
    loading_ = false;
    view_ = std::move(view);
    return true;
}

PendingPageState::Failure PendingPageState::fail(const PendingLoad& load, const QString& message) {
    if (load.generation != generation_) return Failure::dropped;
    loading_ = false;
    // A view from an earlier load outranks the failure, so failure_ stays empty here.
    if (view_) return Failure::reported;
    failure_ = message;
    return Failure::shown;
}

PendingBody PendingPageState::body() const {
    if (!view_) return failure_.isEmpty() ? PendingBody::loading : PendingBody::failed;
    return view_->isEmpty() ? PendingBody::empty : PendingBody::content;
}

QString PendingPageState::draftLabel(const Draft& draft) const {
    QString label = draft.kind == "quick_entry" ? QStringLiteral("Незаконченная запись")
                                                : QString::fromStdString(draft.kind);
    if (draft.deviceId && view_) {
        const auto name = view_->deviceNames.find(*draft.deviceId);
        if (name != view_->deviceNames.end())
            label += QStringLiteral(": ") + QString::fromStdString(name->second);
    }
    return label;
}

}  // namespace norvane
