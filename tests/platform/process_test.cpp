#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "support/temp_dir.h"

namespace norvane {
namespace {

// Waits for the started program's report; a loaded machine may take long to start it.
std::string waitForFile(const std::filesystem::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(file)) {
            std::ifstream in(file);
            std::stringstream text;
            text << in.rdbuf();
            if (text.str().find("end") != std::string::npos) return text.str();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "nothing written";
}

TEST(ProcessTest, ADetachedProcessRunsWithItsArgumentsAndNoneOfOurHandles) {
    test::TempDir folder;
    const std::filesystem::path report = folder / "report";
    // A descriptor of ours without close-on-exec: the started program must not see it.
    const int leaked = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(leaked, 3);
    startDetachedProcess("/bin/sh", {"-c",
                                     "exec > \"$0\"; echo \"$1|$2\"; echo $PPID; ls /proc/$$/fd; "
                                     "read x && echo input; echo end",
                                     report.string(), "два слова", ""});
    ::close(leaked);
    std::istringstream lines(waitForFile(report));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "два слова|");
    std::getline(lines, line);
    EXPECT_NE(line, std::to_string(currentProcessId()));  // not our child
    std::vector<std::string> descriptors;
    while (std::getline(lines, line) && line != "end") descriptors.push_back(line);
    // 0, 1 and 2 only; standard input is the null device, so nothing is read and no "input" written.
    for (const auto& fd : descriptors) {
        EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2") << fd;
    }
}

TEST(ProcessTest, AProgramThatCannotStartFails) {
    EXPECT_THROW(startDetachedProcess("/nonexistent/program", {}), std::system_error);
    EXPECT_EQ(runningExecutable().filename(), "test_platform");
}

}  // namespace
}  // namespace norvane
