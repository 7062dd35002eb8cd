#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace norvane::test {

// A small tmpfs mounted on a new folder while the object lives, for writes that meet a full disk. Mounting
// needs root; where it is refused, mounted() is false and refusal() says why (for GTEST_SKIP).
class SmallDisk {
  public:
    SmallDisk(std::filesystem::path folder, std::uint64_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& refusal() const { return refusal_; }
    const std::filesystem::path& path() const { return folder_; }

    // Takes all the room that is left but `bytes` with a filler file; another call takes again from what is
    // free then.
    void leaveFree(std::uint64_t bytes);
    // Removes the filler files.
    void makeRoom();
    std::uint64_t available() const;

  private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string refusal_;
    int fillers_ = 0;
};

}  // namespace norvane::test
