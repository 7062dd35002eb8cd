#pragma once

#include <string_view>

namespace norvane {

// Writes one line to the process's standard error: what failed, as a user reads it (or would), and the
// system's own text, which is never shown. Safe from any thread; lines never interleave.
void logFailure(std::string_view message, std::string_view detail = {});

}  // namespace norvane
