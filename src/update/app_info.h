#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvane {

// Which build of the application runs: its version, build number, platform and update channel.
struct AppInfo {
    std::string version;
    std::int64_t build = 0;
    // "linux" or "windows": the build's own platform, so the update manifest's entry of that name is the one
    // read (a Linux build never fetches the Windows archive).
    std::string platform;
    std::string channel;

    bool operator==(const AppInfo&) const = default;

    // Reads the running executable's product version ("<version>+<build>"), falling back to the constants
    // compiled into this build when it has none or cannot be read; stores the result as current().
    static AppInfo load();
    // The AppInfo that load() made last; nothing before the first load.
    static std::optional<AppInfo> current();
    // Builds the information from a build text and a version text, as a package manager would give them.
    static AppInfo fromPackage(std::string_view buildText, std::string_view versionText);

    // "<platform>/<version>+<build>/<channel>": the client header sent to the synchronisation server.
    std::string header() const;
    // "v<version>", for the app bar.
    std::string label() const;
    // The status tile's line with version, build and channel.
    std::string full() const;
};

// The platform name of this build.
std::string_view buildPlatform();

}  // namespace norvane
