/*
 * Computes SHA-256 through functions taken from cryptoLibrary. A Sha256 object holds one digest
 * context from constructor to destructor: update may be called many times, then hexDigest once.
 * sha256OfFile drives that sequence over a file.
 */
#include "common/sha256.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>

#include "common/crypto_library.h"
#include "common/errors.h"

namespace norvane {

namespace fs = std::filesystem;

namespace {

constexpr size_t kHashChunk = size_t{256} << 10;

// EIO stands in when errno is 0, so the exception does not carry a code that means success.
std::error_code lastError() { return std::error_code(errno != 0 ? errno : EIO, std::generic_category()); }

const char* const unavailableText = "Не удалось вычислить контрольную сумму SHA-256: алгоритм недоступен";

}  // namespace

Sha256::Sha256() {
    const CryptoLibrary* crypto = cryptoLibrary();
    if (crypto == nullptr) throw NorvaneError(unavailableText);
    EVP_MD_CTX* context = crypto->md_ctx_new();
    if (context == nullptr || crypto->digest_init(context, crypto->sha256(), nullptr) != 1) {
        // The destructor does not run when the constructor throws, so the context is released
        // here.
        crypto->md_ctx_free(context);
        throw NorvaneError(unavailableText);
    }
    context_ = context;
}

Sha256::~Sha256() { cryptoLibrary()->md_ctx_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(const void* data, size_t size) {
    if (size > 0) cryptoLibrary()->digest_update(static_cast<EVP_MD_CTX*>(context_), data, size);
}

std::string Sha256::hexDigest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    cryptoLibrary()->digest_final(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0x3A becomes "3a".
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0xf];
    }
    return text;
}

std::string sha256OfFile(const fs::path& file) {
    // Cleared so that an older error is not reported as the reason for a failed open.
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) throw fs::filesystem_error("open for hashing", file, lastError());
    Sha256 hash;
    std::unique_ptr<char[]> buffer(new char[kHashChunk]);
    while (in) {
        in.read(buffer.get(), static_cast<std::streamsize>(kHashChunk));
        // The last read usually comes up short and sets the fail state, yet its bytes count. An
        // empty file adds nothing and gets the digest of empty input.
        const std::streamsize got = in.gcount();
        if (got > 0) hash.update(buffer.get(), static_cast<size_t>(got));
    }
    // Only bad() is tested, since reaching the end sets fail() as well.
    if (in.bad()) throw fs::filesystem_error("read for hashing", file, lastError());
    return hash.hexDigest();
}

bool isSha256Text(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace norvane
