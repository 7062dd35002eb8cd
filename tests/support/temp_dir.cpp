/*
 * Makes a randomly named folder under the system's temporary directory and removes it with its
 * contents when the object goes.
 */
#include "support/temp_dir.h"

#include <random>
#include <system_error>

namespace norvane::test {

TempDir::TempDir() {
    std::random_device device;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate =
            std::filesystem::temp_directory_path() / ("norvane-test-" + std::to_string(device()));
        std::error_code error;
        // An existing folder gives false, so a name already taken leads to another draw.
        if (std::filesystem::create_directory(candidate, error)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code error;
    // A test may have taken its own rights away from the folder, which would block the removal.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 error);
    std::filesystem::remove_all(path_, error);
}

}  // namespace norvane::test
