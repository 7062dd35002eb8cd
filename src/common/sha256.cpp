#include "common/sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>

#include "common/errors.h"

namespace norvane {

namespace fs = std::filesystem;

namespace {

constexpr size_t kHashChunk = size_t{256} << 10;

std::error_code lastError() { return std::error_code(errno != 0 ? errno : EIO, std::generic_category()); }

}  // namespace

std::string sha256OfFile(const fs::path& file) {
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) throw fs::filesystem_error("open for hashing", file, lastError());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw NorvaneError("Не удалось вычислить контрольную сумму SHA-256: алгоритм недоступен");
    }
    std::unique_ptr<char[]> buffer(new char[kHashChunk]);
    while (in) {
        in.read(buffer.get(), static_cast<std::streamsize>(kHashChunk));
        const std::streamsize got = in.gcount();
        if (got > 0) EVP_DigestUpdate(context.get(), buffer.get(), static_cast<size_t>(got));
    }
    if (in.bad()) throw fs::filesystem_error("read for hashing", file, lastError());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0xf];
    }
    return text;
}

bool isSha256Text(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace norvane
