/*
 * Checks the scripts that replace an installation once the application has ended. The Windows
 * script is examined as text, for its steps, their order and its handling of paths, and its
 * command line is compared with exact expectations. The Linux script is really run by /bin/sh in a
 * temporary folder, and its log and the files left behind show what it did.
 */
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
    // Windows PowerShell reads a script without this mark in the system's code page, which would
    // garble the Cyrillic messages.
    EXPECT_EQ(script.substr(0, 3), "\xEF\xBB\xBF");
    // Matched character by character, spacing and quotes included, so a change of wording in the
    // script has to be made here too. The limit of 8 follows robocopy, whose lower exit codes mean
    // success, for example 1 for files copied.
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
        "[System.IO.Path]::Combine([System.IO.Path]::GetTempPath(), 'norvane-update-' + "
        "[guid]::NewGuid().ToString('N'))",
        "Expand-Archive -LiteralPath $Zip -DestinationPath $staging -Force",
        "Test-Path -LiteralPath ([System.IO.Path]::Combine($staging, $Exe)) -PathType Leaf",
        "\"в архиве нет $Exe\"",
        "robocopy $staging $target /E /IS /IT /NFL /NDL /NJH /NJS /NP | Out-Null",
        "$LASTEXITCODE -ge 8",
        "\"robocopy вернул код $LASTEXITCODE\"",
        "Remove-Item -LiteralPath $staging -Recurse -Force",
        "\"обновление применено\"",
        "\"ошибка обновления: \" + $_.Exception.Message",
    };
    for (const char* item : required) EXPECT_THAT(script, HasSubstr(item));
    // The wait comes first and the restart last, outside the failing part.
    EXPECT_LT(script.find("Wait-Process"), script.find("Expand-Archive"));
    // The start stands after the catch block, so a failed update also brings the application back.
    EXPECT_LT(script.find("} catch {\n    Write-Log (\"ошибка"), script.find("Process]::Start("));
    // A run that found the application alive ends before copying and before the restart.
    const auto alive = script.find("Get-Process -Id $ProcessId");
    // The search begins at the process test, so an exit further up does not count. If no exit
    // followed, find would give npos, the largest value, and the comparison would fail.
    EXPECT_LT(script.find("exit 1", alive), script.find("Expand-Archive"));
}

// Folder names with spaces, apostrophes, brackets and Cyrillic letters, and an installation at a drive root.
TEST(WindowsUpdateScriptTest, TakesEveryPathLiterallyAndKeepsADriveRootWhole) {
    // The script's statements, without its comments.
    const std::string script =
        std::regex_replace(windowsUpdateScript(), std::regex("(^|\n)[ ]*#[^\n]*"), "$1");
    // Start-Process has no literal path, and a cmdlet's -Path reads [ and ] as a pattern. A path read again
    // as code would break on an apostrophe.
    for (const char* pattern :
         {R"(Start-Process)", R"(\s-Path\s)", R"(Invoke-Expression)", R"(\biex\b)", R"(cmd(\.exe)?\s+/c)"}) {
        // The comments were removed first because they may name these words. The pattern for -Path
        // wants white space on both sides, so -LiteralPath does not match it.
        EXPECT_FALSE(std::regex_search(script, std::regex(pattern))) << pattern;
    }
    // A path is never pasted into a text: only the messages hold variables, and those hold no path.
    const std::regex quoted("\"[^\"\n]*\"");
    // The iterator keeps references to the script and the expression, so both are named variables
    // that outlive the loop.
    for (auto it = std::sregex_iterator(script.begin(), script.end(), quoted); it != std::sregex_iterator();
         ++it) {
        // $Exe and $ProcessId are left out, since messages do name them: one is a file name, the
        // other a number.
        for (const char* path : {"$Zip", "$Dest", "$Log", "$staging", "$target", "$restart"}) {
            EXPECT_EQ(it->str().find(path), std::string::npos) << it->str();
        }
    }
    // The application starts again from the installation folder, its path taken as it is written.
    EXPECT_THAT(script, HasSubstr("$restart.FileName = [System.IO.Path]::Combine($Dest, $Exe)"));
    EXPECT_THAT(script, HasSubstr("$restart.WorkingDirectory = $Dest"));
    EXPECT_THAT(script, HasSubstr("[System.Diagnostics.Process]::Start($restart)"));
    // robocopy's target: trailing backslashes go, but Z:\ does not become the relative Z:.
    const auto trimmed = script.find("$target = $Dest.TrimEnd('\\')");
    ASSERT_NE(trimmed, std::string::npos);
    const auto guarded =
        script.find("if ($target.Length -lt $root.Length) {\n        $target = $root\n    }");
    ASSERT_NE(guarded, std::string::npos);
    EXPECT_THAT(script, HasSubstr("$root = [System.IO.Path]::GetPathRoot($Dest)"));
    // The order matters: the guard corrects what the trimming left, and both must be done before
    // robocopy gets the target.
    EXPECT_LT(trimmed, guarded);
    EXPECT_LT(guarded, script.find("& robocopy"));
}

TEST(WindowsUpdateScriptTest, PowerShellGetsTheSeventeenArgumentsQuotedForWindows) {
    struct Case {
        std::string folder;  // the data folder's update folder
        std::string archive;
        std::string dest;
        std::string quoted;  // what the command line holds from -File to the end
    };
    const std::vector<Case> cases = {
        {R"(C:\Users\Иван Петров\AppData\Roaming\Norvane\Norvane\update)",
         R"(C:\Users\Иван Петров\AppData\Local\Temp\Norvane\updates\norvane-0.23.0.zip)",
         R"(C:\Program Files\Norvane\)",
         R"(-File "C:\Users\Иван Петров\AppData\Roaming\Norvane\Norvane\update\apply-update.ps1" -ProcessId 4242 )"
         R"(-Zip "C:\Users\Иван Петров\AppData\Local\Temp\Norvane\updates\norvane-0.23.0.zip" )"
         R"(-Dest "C:\Program Files\Norvane\\" -Exe norvane_app.exe )"
         R"(-Log "C:\Users\Иван Петров\AppData\Roaming\Norvane\Norvane\update\update.log")"},
        {R"(D:\Данные\O'Brien [копия]\update)", R"(D:\Загрузки\norvane "new".zip)", R"(Z:\)",
         R"(-File "D:\Данные\O'Brien [копия]\update\apply-update.ps1" -ProcessId 4242 )"
         R"(-Zip "D:\Загрузки\norvane \"new\".zip" -Dest Z:\ -Exe norvane_app.exe )"
         R"(-Log "D:\Данные\O'Brien [копия]\update\update.log")"},
        {R"(C:\Users\d'Artagnan\update)", R"(C:\Users\d'Artagnan\a.zip)", R"(C:\Norvane[2])",
         R"(-File C:\Users\d'Artagnan\update\apply-update.ps1 -ProcessId 4242 -Zip C:\Users\d'Artagnan\a.zip )"
         R"(-Dest C:\Norvane[2] -Exe norvane_app.exe -Log C:\Users\d'Artagnan\update\update.log)"},
    };
    for (const Case& c : cases) {
        const std::string script = c.folder + R"(\apply-update.ps1)";
        const std::string log = c.folder + R"(\update.log)";
        const std::vector<std::string> arguments =
            windowsInstallerArguments(script, 4242, c.archive, c.dest, "norvane_app.exe", log);
        // The arguments are still unquoted here, one path per element. -File has to be the last of
        // PowerShell's own options, because it passes everything after the script's path to the
        // script.
        EXPECT_EQ(arguments, (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass",
                                                       "-WindowStyle", "Hidden", "-File", script,
                                                       "-ProcessId", "4242", "-Zip", c.archive, "-Dest",
                                                       c.dest, "-Exe", "norvane_app.exe", "-Log", log}));
        // Quoting happens only in this step, when the list is joined into one line.
        EXPECT_EQ(windowsCommandLine("powershell.exe", arguments),
                  "powershell.exe -NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden " + c.quoted);
    }
}

// The Linux script run directly, to its end, on an installation folder with a stand-in application.
class LinuxUpdateScriptTest : public ::testing::Test {
  protected:
    // Prepares an installed build 37 and a settings file that no archive contains, so a test can
    // tell whether the folder was left as it was.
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
        // Points the script's temporary files into the test's own folder, where leftovers can be
        // looked for.
        std::string command = "TMPDIR='" + (folder / "tmp").string() + "' /bin/sh";
        // The installation folder's name holds a space, so each argument is put in single quotes.
        // This works as long as no path contains an apostrophe.
        for (const auto& argument : arguments) command += " '" + argument + "'";
        // Only a shell that could not be started gives -1. The script's own exit status is not
        // judged here; the tests look at the log and the files.
        ASSERT_NE(std::system(command.c_str()), -1) << command;
    }

    // Returns the log lines without their time stamps, so they can be compared with fixed texts. A
    // line without a stamp is kept with a prefix, which makes the comparison fail and shows the
    // line.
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

    // Must stay first, because the paths below are built from it.
    test::TempDir folder;
    const std::filesystem::path install = folder / "Норвейн app";
    const std::filesystem::path script = folder / "apply-update.sh";
    const std::filesystem::path log = folder / "update.log";
};

TEST_F(LinuxUpdateScriptTest, AnArchiveWithoutTheExecutableChangesNothingAndTheOldBuildStartsAgain) {
    std::filesystem::create_directories(folder / "pack");
    test::writeFile(folder / "pack" / "readme.txt", "no program here");
    test::packTarGz(folder / "pack", folder / "update.tar.gz");
    // The test counts on no process having this id, so the script finds nothing to wait for and
    // goes on to the archive.
    run(999999, folder / "update.tar.gz");
    // The restarted application writes the marker by itself and may do so after the script has
    // ended, so the file is waited for. 37 shows that the old build was started.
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
    // Makes sure the application is up and has written its marker before the script looks for its
    // process.
    ASSERT_TRUE(test::waitForText(install / "marker", "37"));
    // The application lives until the end of the test, so its process outlasts the script's wait.
    run(application.pid(), folder / "update.tar.gz");
    EXPECT_EQ(logMessages(),
              (std::vector<std::string>{"ожидание завершения процесса " + std::to_string(application.pid()),
                                        "процесс " + std::to_string(application.pid()) +
                                            " не завершился: обновление не применено"}));
    // The archive holds build 38, so finding 37 in the installed file shows that nothing was
    // copied over it.
    EXPECT_THAT(test::readFile(install / "norvane_app"), HasSubstr(" 37 "));
    EXPECT_EQ(test::readFile(install / "marker"), "37\n");  // started once, by the test
    // No unpacked files remain in the temporary folder after the early end.
    EXPECT_TRUE(std::filesystem::is_empty(folder / "tmp"));
}

}  // namespace
}  // namespace norvane
