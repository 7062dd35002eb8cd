/*
 * Starts programs through two forks and learns over a close-on-exec pipe whether the exec worked.
 * The parent prepares the arguments, the middle process opens a new session and forks again, and
 * the grandchild redirects its streams and execs. A failed second fork or exec writes its errno
 * into the pipe; a successful exec closes the last write end, so the parent reads end of file.
 */
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/process.h"

namespace norvane {

int currentProcessId() { return static_cast<int>(::getpid()); }

std::filesystem::path runningExecutable() { return std::filesystem::read_symlink("/proc/self/exe"); }

namespace {

// Only async-signal-safe calls from here on: the parent may run other threads.
[[noreturn]] void execDetached(const char* program, char* const* argv, int errorPipe) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    // Every other descriptor closes at exec; the error pipe, already close-on-exec, stays open until then.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        // Where close_range or its flag is not supported, descriptors are marked one by one, up to
        // 1024 when the limit is unknown.
        const long last = ::sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < (last > 0 ? last : 1024); ++fd) {
            if (fd != errorPipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    ::execv(program, argv);
    const int error = errno;
    [[maybe_unused]] auto written = ::write(errorPipe, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

void startDetachedProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    // Built before the fork, since allocating in the child could hang on a lock another thread
    // held. argv points into these strings, so they must not change once it is filled.
    std::vector<std::string> words;
    words.push_back(program.string());
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    // Two forks: the middle process ends at once, so the program is nobody's child and leaves no zombie.
    const pid_t middle = ::fork();
    if (middle < 0) {
        const int error = errno;
        ::close(pipe[0]);
        ::close(pipe[1]);
        throw std::system_error(error, std::generic_category(), "fork");
    }
    if (middle == 0) {
        ::close(pipe[0]);
        ::setsid();
        // Forked after setsid, so the program does not lead the session and cannot gain a
        // controlling terminal by opening one.
        const pid_t child = ::fork();
        if (child == 0) execDetached(words[0].c_str(), argv.data(), pipe[1]);
        if (child < 0) {
            const int error = errno;
            [[maybe_unused]] auto written = ::write(pipe[1], &error, sizeof error);
        }
        ::_exit(0);
    }
    ::close(pipe[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got;
    // Waits until exec or exit closes the child's write end, which is seen only because ours is
    // closed above. A whole int is an errno; 0 bytes mean the program started.
    do {
        got = ::read(pipe[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(pipe[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        throw std::system_error(error, std::generic_category(), "cannot start " + program.string());
    }
}

void endProcessNow(int exitCode) {
    // _exit does not flush stdio buffers, so pending output is written here first.
    std::fflush(nullptr);
    ::_exit(exitCode);
}

}  // namespace norvane
