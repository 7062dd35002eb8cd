#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/startup_heap.h"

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

// On a virtual machine a page fault costs a switch to the host; the start-up's widgets, styles and fonts
// otherwise fault some 1.5 MB of heap page by page on the main thread.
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
    // The blocks stay out of the allocator's hands until each of their pages has been written, then go back
    // to it, so the writes change nothing anyone uses; the main thread meanwhile allocates above them. A
    // write fault takes only its own mapping's lock, where one madvise over the range held the address
    // space's lock for the whole fill and so held up every library the application object mapped.
    filler() = std::jthread([blocks = std::move(blocks)] {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        for (void* block : blocks) {
            auto* bytes = static_cast<volatile char*>(block);
            for (std::size_t at = 0; at < kBlock; at += page) bytes[at] = 0;
        }
        for (void* block : blocks) std::free(block);
    });
}

void awaitStartupHeap() {
    if (filler().joinable()) filler().join();
}

}  // namespace norvane
