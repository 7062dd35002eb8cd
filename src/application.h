#pragma once

// The one entry the hosts call into the application library.

#if defined(_WIN32)
#if defined(NORVANE_BUILDING_APP)
#define NORVANE_EXPORT __declspec(dllexport)
#else
#define NORVANE_EXPORT __declspec(dllimport)
#endif
#else
#define NORVANE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

// Runs the application with the host's arguments (UTF-8) and returns the process exit code.
NORVANE_EXPORT int norvaneRun(int argc, char** argv);
}
