/*
 * Looks the choice up in the user's registry on each call, keeping nothing between calls.
 */
#include <windows.h>

#include "platform/app_theme.h"

namespace norvane {

std::optional<bool> appsUseDarkTheme() {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // The value speaks of light, so 0 gives true.
    return value == 0;
}

}  // namespace norvane
