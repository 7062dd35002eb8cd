// SHA-256 and random bytes through Windows' CNG, as Sha256, sha256OfFile and newUuid use them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/sha256.h"
#include "data/identifiers.h"
#include "support/temp_dir.h"

namespace norvane {
namespace {

struct Vector {
    std::string input;
    const char* digest;
};

// Published vectors, and inputs fed in parts that straddle CNG's blocks and the file reader's chunks.
TEST(CngSha256, MatchesPublishedVectorsWholeAndInParts) {
    const Vector vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    test::TempDir dir;
    for (const Vector& vector : vectors) {
        Sha256 whole;
        whole.update(vector.input.data(), vector.input.size());
        EXPECT_EQ(whole.hexDigest(), vector.digest) << vector.input.size() << " bytes whole";

        Sha256 parts;
        for (size_t at = 0; at < vector.input.size(); at += 63) {
            parts.update(vector.input.data() + at, std::min<size_t>(63, vector.input.size() - at));
        }
        EXPECT_EQ(parts.hexDigest(), vector.digest) << vector.input.size() << " bytes in parts";

        const std::filesystem::path file = dir.path() / "input.bin";
        std::ofstream(file, std::ios::binary) << vector.input;
        EXPECT_EQ(sha256OfFile(file), vector.digest) << vector.input.size() << " bytes from a file";
    }
}

// Random identifiers: version 4, the RFC variant, and no repeats.
TEST(CngRandom, NewUuidsAreVersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = newUuid();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace norvane
