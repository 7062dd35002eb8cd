#pragma once

// What the update tests share: the running application and the text of a damaged manifest.

#include <string>

#include "update/app_info.h"

namespace norvane::test {

inline const std::string corrupt = "Манифест обновлений повреждён";

inline AppInfo running() { return AppInfo{"0.22.0", 37, "linux", "stage"}; }

}  // namespace norvane::test
