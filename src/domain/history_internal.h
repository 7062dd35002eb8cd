#pragma once

// A step of the history that its tests check on its own; callers use history_queries.h.

#include <string>
#include <vector>

#include "domain/assembly_queries.h"
#include "domain/interval.h"
#include "domain/partial_dates.h"

namespace norvane {

// A device whose entries count during a span: its stay, clipped to the stay it was reached through.
struct HistoryWindow {
    std::string deviceId;
    Interval span;
    int level = 0;
};

enum class WalkDirection { descendants, ancestors };

// The windows of the devices below or above the device, two levels deep, over reliable memberships only.
std::vector<HistoryWindow> historyWindows(const AssemblyQueries& assembly, const std::string& deviceId,
                                          WalkDirection direction);

// Whether an entry with the date counts during the span: a day or exact date when its instant lies in the
// span, a month or year date only when its whole period does; an undated entry never.
bool windowCovers(const Interval& span, const EventDate& date);

}  // namespace norvane
