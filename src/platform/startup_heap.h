#pragma once

#include <cstddef>

namespace norvane {

// Maps and fills bytes of the program's heap in one system call and keeps them for its later small
// allocations, which would otherwise fault them in a page at a time. Call once, early, on the thread whose
// allocations it is for (the main thread's heap is the one it fills). Does nothing on Windows and where the
// system cannot fill memory ahead.
void reserveStartupHeap(std::size_t bytes);

// Waits until the reserved bytes are filled, which happens on a thread beside the caller.
void awaitStartupHeap();

}  // namespace norvane
