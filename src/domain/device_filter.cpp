/*
 * Supplies the value logic behind the search filter: node hashing, menu texts, period lengths and
 * the making of changed copies. copyWith starts from a full copy and runs each change through one
 * of two apply overloads, chosen by the kind of field. Nothing here touches the database;
 * device_sql::filterConditions turns a filter into SQL and takes its day counts from
 * eventPeriodDays.
 */
#include "domain/device_filter.h"

namespace norvane {

namespace {

// For nullable fields: a present change is assigned even when it holds null, which is how a caller
// clears the field.
template <class T>
void apply(const Value<T>& change, std::optional<T>& field) {
    if (change.present()) field = change.get();
}

// For fields with a plain value: an empty change keeps the current one, since there is no null to
// store.
template <class T>
void apply(const std::optional<T>& change, T& field) {
    if (change) field = *change;
}

}  // namespace

// The title is left out because operator== ignores it, and equal references must hash alike.
size_t NodeRef::hash() const {
    const size_t kindHash = std::hash<int>{}(static_cast<int>(kind));
    return kindHash ^
           (std::hash<std::string>{}(id) + 0x9e3779b97f4a7c15ULL + (kindHash << 6) + (kindHash >> 2));
}

const char* placementFilterLabel(PlacementFilter value) {
    switch (value) {
        case PlacementFilter::any:
            return "Любое положение";
        case PlacementFilter::free:
            return "Не установлены";
        case PlacementFilter::installed:
            return "Установлены в сборку";
        case PlacementFilter::assembly:
            return "Есть состав внутри";
    }
    return "";
}

const char* projectFilterLabel(ProjectFilter value) {
    switch (value) {
        case ProjectFilter::any:
            return "Любой проект";
        case ProjectFilter::inProject:
            return "В проекте";
        case ProjectFilter::noProject:
            return "Без проекта";
    }
    return "";
}

const char* eventPeriodLabel(EventPeriod value) {
    switch (value) {
        case EventPeriod::any:
            return "За всё время";
        case EventPeriod::week:
            return "За 7 дней";
        case EventPeriod::month:
            return "За 30 дней";
        case EventPeriod::quarter:
            return "За 90 дней";
        case EventPeriod::year:
            return "За год";
    }
    return "";
}

std::optional<int> eventPeriodDays(EventPeriod value) {
    switch (value) {
        case EventPeriod::any:
            return std::nullopt;
        case EventPeriod::week:
            return 7;
        case EventPeriod::month:
            return 30;
        case EventPeriod::quarter:
            return 90;
        case EventPeriod::year:
            return 365;
    }
    return std::nullopt;
}

DeviceFilter DeviceFilter::copyWith(const Changes& changes) const {
    DeviceFilter copy = *this;
    apply(changes.typeName, copy.typeName);
    apply(changes.noType, copy.noType);
    apply(changes.placement, copy.placement);
    apply(changes.project, copy.project);
    apply(changes.node, copy.node);
    apply(changes.technicalStatus, copy.technicalStatus);
    apply(changes.lastEventType, copy.lastEventType);
    apply(changes.lastEventPeriod, copy.lastEventPeriod);
    return copy;
}

DeviceFilter DeviceFilter::withoutLocation() const {
    DeviceFilter copy = *this;
    copy.node.reset();
    copy.project = ProjectFilter::any;
    return copy;
}

// Compares field by field, so a field added to DeviceFilter has to be added here and in copyWith
// too.
bool DeviceFilter::isEmpty() const {
    return !typeName && !noType && placement == PlacementFilter::any && project == ProjectFilter::any &&
           !node && !technicalStatus && !lastEventType && lastEventPeriod == EventPeriod::any;
}

}  // namespace norvane
