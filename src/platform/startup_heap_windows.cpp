/*
 * Gives both calls empty bodies, so callers need no platform check.
 */
#include "platform/startup_heap.h"

namespace norvane {

void reserveStartupHeap(std::size_t) {}

void awaitStartupHeap() {}

}  // namespace norvane
