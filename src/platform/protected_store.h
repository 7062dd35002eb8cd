#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace norvane {

// The user's protected store of the platform: one text value per entry name, readable by this user only
// (the Secret Service on Linux; data encrypted for the user on Windows).
class ProtectedStore {
  public:
    virtual ~ProtectedStore() = default;
    // Nothing when there is no such entry.
    virtual std::optional<std::string> read(const std::string& entry) = 0;
    // Replaces what was stored under the entry.
    virtual void write(const std::string& entry, const std::string& value) = 0;
    // No such entry is no failure.
    virtual void remove(const std::string& entry) = 0;
};

// A failure of the store itself; `unavailable` means no store answers at all (no Secret Service runs).
class ProtectedStoreError : public std::runtime_error {
  public:
    ProtectedStoreError(bool unavailable, const std::string& detail)
        : std::runtime_error(detail), unavailable_(unavailable) {}
    bool unavailable() const { return unavailable_; }

  private:
    bool unavailable_;
};

// The platform's store for the current user.
std::unique_ptr<ProtectedStore> makeProtectedStore();

#ifdef _WIN32
// The Windows store with its files in this folder: one file per entry, its value encrypted for the current
// user (DPAPI). makeProtectedStore keeps them in "protected" below the application-support folder.
std::unique_ptr<ProtectedStore> makeProtectedStoreIn(const std::filesystem::path& folder);
#endif

}  // namespace norvane
