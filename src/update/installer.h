#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace norvane {

// What an installation attempt achieved; the update controller tells the two apart.
enum class InstallOutcome {
    started,
    // The platform first needs the user's permission to install.
    needsPermission,
};

// Applies a downloaded, verified update archive.
class UpdateInstaller {
  public:
    virtual ~UpdateInstaller() = default;
    virtual InstallOutcome install(const std::filesystem::path& archive) = 0;
};

// The process an update replaces: its id and its executable (the installation folder is the executable's).
struct RunningApplication {
    int processId = 0;
    std::filesystem::path executable;

    static RunningApplication self();
};

// The PowerShell script that applies an update on Windows: the UTF-8 byte-order mark, then the text.
std::string windowsUpdateScript();
// The POSIX sh script that applies an update on Linux; it waits at most waitSeconds for the application.
std::string linuxUpdateScript(int waitSeconds = 60);

// The arguments powershell.exe gets, after its own name.
std::vector<std::string> windowsInstallerArguments(const std::filesystem::path& script, int processId,
                                                   const std::filesystem::path& archive,
                                                   const std::filesystem::path& dest, const std::string& exe,
                                                   const std::filesystem::path& log);
// The arguments /bin/sh gets: the script, then the process id, archive, folder, executable and log.
std::vector<std::string> linuxInstallerArguments(const std::filesystem::path& script, int processId,
                                                 const std::filesystem::path& archive,
                                                 const std::filesystem::path& dest, const std::string& exe,
                                                 const std::filesystem::path& log);

// Writes the platform's update script into dir, starts it detached and ends the application, so that the
// script can replace the installation once the process is gone and start the new build.
class ScriptInstaller : public UpdateInstaller {
  public:
    // exitProcess ends the application (by default at once, exit code 0, without static destructors).
    explicit ScriptInstaller(std::filesystem::path dir, std::function<void()> exitProcess = {},
                             RunningApplication application = RunningApplication::self(),
                             int waitSeconds = 60);

    // Returns only when exitProcess returns (tests); fails when the script cannot be written or started.
    InstallOutcome install(const std::filesystem::path& archive) override;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path scriptFile() const;
    std::filesystem::path logFile() const { return dir_ / "update.log"; }

  private:
    std::filesystem::path dir_;
    std::function<void()> exitProcess_;
    RunningApplication application_;
    int waitSeconds_;
};

// The installer of this platform, keeping its script and log in "update" below the data folder.
std::unique_ptr<UpdateInstaller> platformInstaller(const std::filesystem::path& dataFolder);

}  // namespace norvane
