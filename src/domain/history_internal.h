#pragma once

// A step of the history that its tests check on its own; callers use history_queries.h.

#include "domain/interval.h"
#include "domain/partial_dates.h"

namespace norvane {

// Whether an entry with the date counts during the span: a day or exact date when its instant lies in the
// span, a month or year date only when its whole period does; an undated entry never.
bool windowCovers(const Interval& span, const EventDate& date);

}  // namespace norvane
