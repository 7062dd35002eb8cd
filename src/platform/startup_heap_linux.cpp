#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/startup_heap.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace norvane {
namespace {

// Blocks under the allocator's threshold for mapping memory of their own, so that they come from the heap.
constexpr std::size_t kBlock = 64 * 1024;

// The last block, never freed: the heap ends with it, so the allocator does not give the freed blocks
// below it back to the system.
void* heapEnd = nullptr;

// Fills the pages on a thread of its own, beside the window's start; joined at the process's end should it
// still run then.
std::jthread& filler() {
    static std::jthread thread;
    return thread;
}

}  // namespace

// On a virtual machine a page fault costs a switch to the host, tens of times the cost of the page filled in
// one madvise call; the start-up's widgets, styles and fonts otherwise fault some 1.5 MB of heap page by
// page.
void reserveStartupHeap(std::size_t bytes) {
    if (heapEnd != nullptr || bytes < 2 * kBlock) return;
    std::vector<void*> blocks;
    blocks.reserve(bytes / kBlock);
    for (std::size_t taken = 0; taken < bytes; taken += kBlock) {
        void* block = std::malloc(kBlock);
        if (block == nullptr) break;
        blocks.push_back(block);
    }
    if (blocks.size() < 2) {
        for (void* block : blocks) std::free(block);
        return;
    }
    heapEnd = blocks.back();
    blocks.pop_back();
    const std::uintptr_t page = 4096;
    std::uintptr_t first = reinterpret_cast<std::uintptr_t>(blocks.front());
    std::uintptr_t last = first;
    for (void* block : blocks) {
        const auto at = reinterpret_cast<std::uintptr_t>(block);
        if (at < first) first = at;
        if (at + kBlock > last) last = at + kBlock;
    }
    first = (first + page - 1) & ~(page - 1);
    last &= ~(page - 1);
    for (void* block : blocks) std::free(block);
    // Blocks taken from elsewhere than one run at the heap's end would make the range cover other mappings:
    // fill only a range no larger than the blocks themselves. Filling keeps what a page holds, so the main
    // thread may allocate from the range meanwhile; a page it reaches first is faulted in as before. A
    // refusal (an older kernel) leaves the faults.
    if (last > first && last - first <= blocks.size() * (kBlock + page)) {
        filler() = std::jthread(
            [first, last] { madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE); });
    }
}

void awaitStartupHeap() {
    if (filler().joinable()) filler().join();
}

}  // namespace norvane
