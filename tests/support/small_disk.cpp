/*
 * Mounts a tmpfs of a chosen size on a folder, then fills and clears it on demand, so that writes
 * can meet a full disk. A refused mount does not throw but leaves a reason in refusal(). Callers
 * must check mounted() before leaveFree(), which writes until the system refuses more: without the
 * mount it would fill the disk that holds the folder. On Windows nothing is mounted, and filling
 * and clearing do nothing.
 */
#include "support/small_disk.h"

#ifdef _WIN32

namespace norvane::test {

// Windows has no tmpfs to mount: every case that needs a full disk is skipped there.
SmallDisk::SmallDisk(std::filesystem::path folder, std::uint64_t) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    refusal_ = "Windows has no small file system to mount";
}
SmallDisk::~SmallDisk() = default;
void SmallDisk::leaveFree(std::uint64_t) {}
void SmallDisk::makeRoom() {}
std::uint64_t SmallDisk::available() const { return 0; }

}  // namespace norvane::test

#else

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace norvane::test {

namespace fs = std::filesystem;

SmallDisk::SmallDisk(fs::path folder, std::uint64_t bytes) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    if (::geteuid() != 0) {
        refusal_ = "mounting a small tmpfs needs root";
        return;
    }
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("norvane-small", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        refusal_ = std::string("no tmpfs could be mounted: ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

SmallDisk::~SmallDisk() {
    // A lazy unmount takes the file system off the folder at once, even while a file on it is
    // still open. The empty folder stays.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

std::uint64_t SmallDisk::available() const {
    struct statvfs state {};
    if (::statvfs(folder_.c_str(), &state) != 0) throw std::runtime_error("statvfs failed");
    // f_bavail counts units of f_frsize: 256 free units of 4096 bytes give 1048576 bytes.
    return static_cast<std::uint64_t>(state.f_bavail) * state.f_frsize;
}

void SmallDisk::leaveFree(std::uint64_t bytes) {
    // Each call gets a new number, so earlier fillers keep the room they took.
    const fs::path filler = folder_ / ("filler-" + std::to_string(++fillers_));
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create the filler");
    const std::vector<char> block(64 * 1024, 'x');
    // Filled to the last byte, then cut back, so the room left is what was asked for to the page.
    std::uint64_t written = 0;
    for (;;) {
        // Near the end a write may take only part of the block; the next ones go on until one
        // fails for want of room.
        const ssize_t put = ::write(fd, block.data(), block.size());
        if (put <= 0) break;
        written += static_cast<std::uint64_t>(put);
    }
    // With 1048576 bytes written and 65536 asked for, the filler is cut to 983040. If less was
    // free than asked for, it is cut to nothing.
    const std::uint64_t kept = written > bytes ? written - bytes : 0;
    if (::ftruncate(fd, static_cast<off_t>(kept)) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot cut the filler");
    }
    ::close(fd);
}

void SmallDisk::makeRoom() {
    for (int i = 1; i <= fillers_; ++i) fs::remove(folder_ / ("filler-" + std::to_string(i)));
    fillers_ = 0;
}

}  // namespace norvane::test

#endif
