/*
 * Checks the quoting of Windows command lines by reading them back: a small parser splits a line
 * by Windows' rules and must return the arguments that went in. Single arguments are also compared
 * with their exact quoted text, and a whole line with its expected beginning. The parser is
 * written out here, so no call to Windows is needed.
 */
#include "platform/windows_command_line.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

// The argument rules of CommandLineToArgvW after the program name: 2n backslashes and a quote give n
// backslashes and open or close quoting, 2n+1 backslashes and a quote give n backslashes and a literal quote,
// backslashes before anything else stay as they are.
std::vector<std::string> splitLikeWindows(std::string_view line) {
    std::vector<std::string> arguments;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // Blanks at the end of the line are no argument; without this check an empty one would be
        // added.
        if (i == line.size()) break;
        std::string argument;
        bool quoted = false;
        // A blank ends the argument only outside quotes. A bare pair of quotes enters the loop and
        // adds nothing, which is how an empty argument survives.
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                // Three backslashes and a quote, for example: 3 / 2 gives one backslash, and the
                // odd one left makes the quote literal.
                argument.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    argument.push_back('"');
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    // Two quotes in a row inside quoting give one literal quote, and quoting goes
                    // on. The first is skipped here, the second below.
                    argument.push_back('"');
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                argument.append(backslashes, '\\');
                // The backslashes may have ended at a blank or at the end of the line, and then
                // there is no character to take.
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')))
                    argument.push_back(line[i++]);
            }
        }
        arguments.push_back(argument);
    }
    return arguments;
}

TEST(WindowsCommandLineTest, ArgumentsAreQuotedSoWindowsReadsThemBack) {
    struct Case {
        std::string argument;
        std::string quoted;
    };
    // Quotes are added for a blank, a tab, a quote or an empty argument; otherwise the text stays
    // as it is. In the row before the last, one backslash ahead of a quote becomes three: it is
    // doubled, and one more escapes the quote.
    const Case cases[] = {
        {"-NoProfile", "-NoProfile"},
        {R"(C:\Norvane\norvane_app.exe)", R"(C:\Norvane\norvane_app.exe)"},
        {R"(C:\Program Files\Norvane)", R"("C:\Program Files\Norvane")"},
        {R"(C:\Пользователи\Иван Петров\AppData\Local\Temp\norvane-0.23.0.zip)",
         R"("C:\Пользователи\Иван Петров\AppData\Local\Temp\norvane-0.23.0.zip")"},
        {R"(C:\Пользователи\Иван\Norvane)", R"(C:\Пользователи\Иван\Norvane)"},
        // A trailing backslash inside quotes is doubled, or it would escape the closing quote.
        {R"(C:\Program Files\Norvane\)", R"("C:\Program Files\Norvane\\")"},
        {R"(C:\Norvane\)", R"(C:\Norvane\)"},
        {R"(C:\Мои программы\\)", R"("C:\Мои программы\\\\")"},
        {"", R"("")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {"tab\there", "\"tab\there\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(quoteWindowsArgument(c.argument), c.quoted);
        EXPECT_EQ(splitLikeWindows(quoteWindowsArgument(c.argument)), std::vector<std::string>{c.argument});
    }
}

TEST(WindowsCommandLineTest, TheWholeLineSplitsBackIntoTheSameArguments) {
    const std::vector<std::string> arguments = {
        "-File",          R"(C:\Users\Иван Петров\AppData\Roaming\Norvane\update\)", "", R"(x"y\)", "-Exe",
        "norvane_app.exe"};
    const std::string line =
        windowsCommandLine(R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)", arguments);
    // Searching backwards from position 0 can match only there, so this tests the beginning of the
    // line.
    EXPECT_EQ(line.rfind(R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe -File )", 0), 0u);
    std::vector<std::string> split = splitLikeWindows(line);
    // The first piece is the program, whose path has no blanks or quotes and so comes out whole.
    split.erase(split.begin());
    EXPECT_EQ(split, arguments);
    EXPECT_EQ(windowsCommandLine(R"(C:\Program Files\PowerShell\pwsh.exe)", {}),
              R"("C:\Program Files\PowerShell\pwsh.exe")");
}

}  // namespace
}  // namespace norvane
