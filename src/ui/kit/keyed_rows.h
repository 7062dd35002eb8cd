#pragma once

// How a list of keyed rows changed: the rows both lists share at their start and at their end, and the block
// between them that was taken away and put in. A model inserts or removes that block instead of resetting,
// so a view keeps its place and lays out only the new rows.

#include <cstddef>
#include <string>
#include <vector>

namespace norvane {

struct KeyedRowsChange {
    std::size_t first = 0;
    int removed = 0;
    int added = 0;
};

inline KeyedRowsChange changeBetween(const std::vector<std::string>& before,
                                     const std::vector<std::string>& after) {
    std::size_t prefix = 0;
    while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
           before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
        ++suffix;
    return {prefix, int(before.size() - prefix - suffix), int(after.size() - prefix - suffix)};
}

}  // namespace norvane
