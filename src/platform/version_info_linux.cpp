#include "platform/version_info.h"

namespace norvane {

// A Linux executable has no version resource: the compiled-in constants are its version.
std::optional<std::string> runningProductVersion() {
    static const std::string version = builtInProductVersion();
    return version;
}

std::optional<std::string> versionResourceString(const std::filesystem::path&, std::string_view) {
    return std::nullopt;
}

}  // namespace norvane
