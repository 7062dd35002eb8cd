/*
 * Checks sha256OfFile against fixed digests and, for a file of about 3 MB, against the sha256sum
 * tool of the system. A local lambda writes the inputs in binary mode into a temporary folder and
 * hands back the path to hash. The tool's answer comes back as text through a pipe.
 */
#include "common/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "support/temp_dir.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;

std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
    return out;
}

TEST(Sha256OfFile, MatchesPublishedVectorsAndSha256sum) {
    const test::TempDir dir;
    const auto write = [&](const std::string& name, const std::string& content) {
        const fs::path path = dir / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    };
    EXPECT_EQ(sha256OfFile(write("abc", "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256OfFile(write("fox", "The quick brown fox jumps over the lazy dog")),
              "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
    EXPECT_EQ(sha256OfFile(write("million", std::string(1000000, 'a'))),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

    // Longer than one read chunk and not a multiple of it.
    std::string big;
    // The index is 64-bit because i * 7919 climbs to about 25 billion. The bytes start 0, 138, 25
    // and repeat after 251.
    for (std::int64_t i = 0; i < (3 << 20) + 12345; ++i) big += static_cast<char>((i * 7919) % 251);
    const fs::path bigFile = write("big.bin", big);
    const std::string tool = commandOutput("sha256sum '" + bigFile.string() + "'");
    // commandOutput returns an empty string when the pipe cannot be opened, so the length is
    // checked before the digest is cut off.
    ASSERT_GE(tool.size(), 64u);
    EXPECT_EQ(sha256OfFile(bigFile), tool.substr(0, 64));
    EXPECT_TRUE(isSha256Text(tool.substr(0, 64)));

    EXPECT_THROW(sha256OfFile(dir / "missing"), fs::filesystem_error);
}

}  // namespace
}  // namespace norvane
