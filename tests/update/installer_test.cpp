#include "update/installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <regex>

#include "platform/windows_command_line.h"
#include "support/temp_dir.h"
#include "update/stand_in.h"

namespace norvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(WindowsUpdateScriptTest, IsUtf8WithAByteOrderMarkAndHoldsEveryStep) {
    const std::string script = windowsUpdateScript();
    ASSERT_GE(script.size(), 3u);
    EXPECT_EQ(script.substr(0, 3), "\xEF\xBB\xBF");
    const char* const required[] = {
        "[int]$ProcessId",
        "[string]$Zip",
        "[string]$Dest",
        "[string]$Exe",
        "[string]$Log",
        "$ErrorActionPreference = 'Stop'",
        "Get-Date -Format 's'",
        "Add-Content -LiteralPath $Log",
        "\"ожидание завершения процесса $ProcessId\"",
        "Wait-Process -Id $ProcessId -Timeout 60",
        "Get-Process -Id $ProcessId",
        "'norvane-update-' + [guid]::NewGuid().ToString('N')",
        "[System.IO.Path]::GetTempPath()",
        "Expand-Archive -LiteralPath $Zip -DestinationPath $staging -Force",
        "Test-Path -LiteralPath (Join-Path $staging $Exe) -PathType Leaf",
        "\"в архиве нет $Exe\"",
        "$Dest.TrimEnd('\\')",
        "robocopy $staging $target /E /IS /IT /NFL /NDL /NJH /NJS /NP | Out-Null",
        "$LASTEXITCODE -ge 8",
        "\"robocopy вернул код $LASTEXITCODE\"",
        "Remove-Item -LiteralPath $staging -Recurse -Force",
        "\"обновление применено\"",
        "\"ошибка обновления: \" + $_.Exception.Message",
        "Start-Process -FilePath (Join-Path $Dest $Exe)",
    };
    for (const char* item : required) EXPECT_THAT(script, HasSubstr(item));
    // No path reaches a cmdlet as a wildcard pattern.
    EXPECT_FALSE(std::regex_search(script, std::regex(R"(\s-Path\s)")));
    // The wait comes first and the restart last, outside the failing part.
    EXPECT_LT(script.find("Wait-Process"), script.find("Expand-Archive"));
    EXPECT_LT(script.find("} catch {\n    Write-Log (\"ошибка"), script.find("Start-Process"));
    // A run that found the application alive ends before copying and before the restart.
    const auto alive = script.find("Get-Process -Id $ProcessId");
    EXPECT_LT(script.find("exit 1", alive), script.find("Expand-Archive"));
}

TEST(WindowsUpdateScriptTest, PowerShellGetsTheSeventeenArgumentsQuotedForWindows) {
    const std::vector<std::string> arguments = windowsInstallerArguments(
        R"(C:\Users\Иван Петров\AppData\Roaming\Norvane\Norvane\update\apply-update.ps1)", 4242,
        R"(C:\Users\Иван Петров\AppData\Local\Temp\Norvane\updates\norvane-0.23.0.zip)",
        R"(C:\Program Files\Norvane\)", "norvane_app.exe",
        R"(C:\Users\Иван Петров\AppData\Roaming\Norvane\Norvane\update\update.log)");
    EXPECT_EQ(
        arguments,
        (std::vector<std::string>{
            "-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden", "-File",
            R"(C:\Users\Иван Петров\AppData\Roaming\Norvane\Norvane\update\apply-update.ps1)", "-ProcessId",
            "4242", "-Zip", R"(C:\Users\Иван Петров\AppData\Local\Temp\Norvane\updates\norvane-0.23.0.zip)",
            "-Dest", R"(C:\Program Files\Norvane\)", "-Exe", "norvane_app.exe", "-Log",
            R"(C:\Users\Иван Петров\AppData\Roaming\Norvane\Norvane\update\update.log)"}));
    EXPECT_EQ(
        windowsCommandLine("powershell.exe", arguments),
        "powershell.exe -NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -File "
        R"("C:\Users\Иван Петров\AppData\Roaming\Norvane\Norvane\update\apply-update.ps1" -ProcessId 4242 )"
        R"(-Zip "C:\Users\Иван Петров\AppData\Local\Temp\Norvane\updates\norvane-0.23.0.zip" )"
        R"(-Dest "C:\Program Files\Norvane\\" -Exe norvane_app.exe )"
        R"(-Log "C:\Users\Иван Петров\AppData\Roaming\Norvane\Norvane\update\update.log")");
}

// The Linux script run directly, to its end, on an installation folder with a stand-in application.
class LinuxUpdateScriptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(install);
        std::filesystem::create_directories(folder / "tmp");
        test::writeStandIn(install / "norvane_app", 37);
        test::writeFile(install / "settings.ini", "kept");
        test::writeFile(script, linuxUpdateScript(1));
    }

    // Runs the script for the process and archive and waits for it to end.
    void run(int pid, const std::filesystem::path& archive) {
        const auto arguments = linuxInstallerArguments(script, pid, archive, install, "norvane_app", log);
        std::string command = "TMPDIR='" + (folder / "tmp").string() + "' /bin/sh";
        for (const auto& argument : arguments) command += " '" + argument + "'";
        ASSERT_NE(std::system(command.c_str()), -1) << command;
    }

    std::vector<std::string> logMessages() const {
        std::vector<std::string> messages;
        std::istringstream lines(test::readFile(log));
        const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d (.*)$)");
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            messages.push_back(std::regex_match(line, match, stamped) ? match[1].str()
                                                                      : "unstamped: " + line);
        }
        return messages;
    }

    test::TempDir folder;
    const std::filesystem::path install = folder / "Норвейн app";
    const std::filesystem::path script = folder / "apply-update.sh";
    const std::filesystem::path log = folder / "update.log";
};

TEST_F(LinuxUpdateScriptTest, AnArchiveWithoutTheExecutableChangesNothingAndTheOldBuildStartsAgain) {
    std::filesystem::create_directories(folder / "pack");
    test::writeFile(folder / "pack" / "readme.txt", "no program here");
    test::packTarGz(folder / "pack", folder / "update.tar.gz");
    run(999999, folder / "update.tar.gz");
    ASSERT_TRUE(test::waitForText(install / "marker", "37"));
    EXPECT_EQ(logMessages(), (std::vector<std::string>{"ожидание завершения процесса 999999",
                                                       "ошибка обновления: в архиве нет norvane_app"}));
    EXPECT_FALSE(std::filesystem::exists(install / "readme.txt"));
    EXPECT_EQ(test::readFile(install / "settings.ini"), "kept");
}

TEST_F(LinuxUpdateScriptTest, AnApplicationStillRunningAfterTheWaitIsLeftAloneAndNothingStarts) {
    std::filesystem::create_directories(folder / "pack");
    test::writeStandIn(folder / "pack" / "norvane_app", 38);
    test::packTarGz(folder / "pack", folder / "update.tar.gz");
    test::RunningStandIn application(install / "norvane_app");
    ASSERT_TRUE(test::waitForText(install / "marker", "37"));
    run(application.pid(), folder / "update.tar.gz");
    EXPECT_EQ(logMessages(),
              (std::vector<std::string>{"ожидание завершения процесса " + std::to_string(application.pid()),
                                        "процесс " + std::to_string(application.pid()) +
                                            " не завершился: обновление не применено"}));
    EXPECT_THAT(test::readFile(install / "norvane_app"), HasSubstr(" 37 "));
    EXPECT_EQ(test::readFile(install / "marker"), "37\n");  // started once, by the test
    EXPECT_TRUE(std::filesystem::is_empty(folder / "tmp"));
}

}  // namespace
}  // namespace norvane
