/*
 * Splits a product version text such as "1.4.2+87" into version and build number, and formats the
 * result for headers and for display. load() takes the text from the running executable or from
 * the built-in constants, hands its two halves to fromPackage() for parsing, and keeps the result
 * for later current() calls.
 */
#include "update/app_info.h"

#include <charconv>
#include <exception>
#include <mutex>
#include <vector>

#include "common/text.h"
#include "platform/version_info.h"

namespace norvane {

namespace {

// Guards currentInfo: load() replaces it and current() copies it out under this lock, so a caller
// on another thread never sees half-replaced strings.
std::mutex currentMutex;
std::optional<AppInfo> currentInfo;

// A whole integer text (digits only) within 64 bits; anything else gives nothing.
std::optional<std::int64_t> readWholeNumber(std::string_view text) {
    // Checked before from_chars because that call would accept a leading minus. A number too large
    // for 64 bits passes here and is refused through the error code below.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string_view buildPlatform() {
#ifdef _WIN32
    return "windows";
#else
    return "linux";
#endif
}

AppInfo AppInfo::fromPackage(std::string_view buildText, std::string_view versionText) {
    std::string version = trimText(versionText);
    std::optional<std::int64_t> build = readWholeNumber(trimText(buildText));
    // An earlier source wins: the build text, then the part after "+", then a fourth dotted part.
    if (const auto plus = version.find('+'); plus != std::string::npos) {
        if (!build) build = readWholeNumber(std::string_view(version).substr(plus + 1));
        version.resize(plus);
    }
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const auto dot = version.find('.', start);
        parts.push_back(
            std::string_view(version).substr(start, dot == std::string::npos ? dot : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() == 4) {
        if (!build) build = readWholeNumber(parts[3]);
        version = std::string(parts[0]) + "." + std::string(parts[1]) + "." + std::string(parts[2]);
    }
    return AppInfo{version, build.value_or(0), std::string(buildPlatform()), "stage"};
}

AppInfo AppInfo::load() {
    std::string product;
    try {
        product = runningProductVersion().value_or(builtInProductVersion());
    } catch (const std::exception&) {
        product = builtInProductVersion();
    }
    const auto plus = product.find('+');
    const std::string versionText = product.substr(0, plus);
    std::string buildText;
    if (plus != std::string::npos) {
        buildText = product.substr(plus + 1);
        // Ends the build text at a second "+": "1.4.2+87+x" gives "87". Without a second one, find
        // returns npos and the whole text stays.
        buildText = buildText.substr(0, buildText.find('+'));
    }
    AppInfo info = fromPackage(buildText, versionText);
    std::lock_guard lock(currentMutex);
    currentInfo = info;
    return info;
}

std::optional<AppInfo> AppInfo::current() {
    std::lock_guard lock(currentMutex);
    return currentInfo;
}

std::string AppInfo::header() const {
    return platform + "/" + version + "+" + std::to_string(build) + "/" + channel;
}

std::string AppInfo::label() const { return "v" + version; }

std::string AppInfo::full() const {
    return "Версия " + version + " (сборка " + std::to_string(build) + ", тестовый канал)";
}

}  // namespace norvane
