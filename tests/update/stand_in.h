#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "update/update_endpoint.h"

extern char** environ;

namespace norvane::test {

// A stand-in for the application: an executable that appends its build number to "marker" beside itself;
// started with "stay" it then keeps running, as the application does until it exits.
inline void writeStandIn(const std::filesystem::path& file, int build) {
    writeFile(file, "#!/bin/sh\nprintf '%s\\n' " + std::to_string(build) +
                        " >> \"$(dirname \"$0\")/marker\"\n"
                        "if [ \"$1\" = stay ]; then exec sleep 60; fi\n");
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

// The running stand-in: started with "stay", ended by stop().
class RunningStandIn {
  public:
    explicit RunningStandIn(const std::filesystem::path& executable) {
        const std::string program = executable.string();
        char stay[] = "stay";
        char* argv[] = {const_cast<char*>(program.c_str()), stay, nullptr};
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    }
    ~RunningStandIn() { stop(); }
    RunningStandIn(const RunningStandIn&) = delete;
    RunningStandIn& operator=(const RunningStandIn&) = delete;

    int pid() const { return static_cast<int>(pid_); }
    bool running() const { return stopped_ == false && pid_ > 0; }
    void stop() {
        if (pid_ > 0 && !stopped_) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            stopped_ = true;
        }
    }

  private:
    pid_t pid_ = 0;
    bool stopped_ = false;
};

// Packs a folder's content (not the folder itself) into a .tar.gz.
inline void packTarGz(const std::filesystem::path& folder, const std::filesystem::path& archive) {
    const std::string command = "tar -czf '" + archive.string() + "' -C '" + folder.string() + "' .";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("tar failed: " + command);
}

// Waits up to the limit for the file to hold the text.
inline bool waitForText(const std::filesystem::path& file, const std::string& text,
                        std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (readFile(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace norvane::test
