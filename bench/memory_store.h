/*
 * Keeps string entries in a map owned by the object, so they last only as long as it does.
 */
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/protected_store.h"

namespace norvane::bench {

// Sign-in kept in memory: the benchmarks measure synchronisation, not the keyring.
class MemoryStore : public ProtectedStore {
  public:
    std::optional<std::string> read(const std::string& entry) override {
        const auto found = values_.find(entry);
        // An absent entry stays distinct from one stored as empty text.
        if (found == values_.end()) return std::nullopt;
        return found->second;
    }
    // Replaces the value of an existing entry.
    void write(const std::string& entry, const std::string& value) override { values_[entry] = value; }
    // Does nothing when the entry is absent.
    void remove(const std::string& entry) override { values_.erase(entry); }

  private:
    std::map<std::string, std::string> values_;
};

}  // namespace norvane::bench
