#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace norvane {

// SHA-256 fed piece by piece. Making one throws NorvaneError when the algorithm is unavailable (on Linux
// libcrypto is loaded at the first one, not with the program).
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t size);
    // The digest in lowercase hexadecimal; nothing may be added after it.
    std::string hexDigest();

  private:
    void* context_ = nullptr;
};

// The SHA-256 of the file's content in lowercase hexadecimal, read in large chunks. A file that cannot be
// opened or read throws std::filesystem::filesystem_error.
std::string sha256OfFile(const std::filesystem::path& file);

// 64 lowercase hexadecimal digits, the form sha256OfFile gives.
bool isSha256Text(std::string_view text);

}  // namespace norvane
