#pragma once

#include <cstddef>

namespace norvane {

// Takes bytes of the program's heap, has their pages faulted in on a thread beside the caller and then
// hands them back to the allocator for the caller's later small allocations, which would otherwise fault
// them in a page at a time. Call once, early, on the thread whose allocations it is for (the main thread's
// heap is the one it fills). Does nothing on Windows.
void reserveStartupHeap(std::size_t bytes);

// Waits until the reserved bytes are filled and handed back.
void awaitStartupHeap();

}  // namespace norvane
