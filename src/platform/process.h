#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace norvane {

// The id of the running process.
int currentProcessId();

// The path of the running executable (the host).
std::filesystem::path runningExecutable();

// Starts program with these arguments (the program itself not among them) as a process of its own: detached
// from ours (its own session, no window), standard streams on the null device, no other handle inherited.
// Does not wait for it. Throws std::system_error when it cannot be started.
void startDetachedProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);

#ifdef _WIN32
// The system's own Windows PowerShell, by its full path, so no program of that name in the current or the
// application's folder is started in its place.
std::filesystem::path systemPowerShell();
#endif

// Ends the process at once with this exit code, without running static destructors or joining workers.
[[noreturn]] void endProcessNow(int exitCode);

}  // namespace norvane
