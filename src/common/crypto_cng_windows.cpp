/*
 * Computes SHA-256 digests and random bytes with Windows CNG behind libcrypto-style functions that
 * return 1 for success and 0 for failure. A context goes through init, any number of updates and
 * one final call, and can then be initialised again. Its hash handle is the only state: while it
 * is null, update and final refuse to work.
 */
#include "common/crypto_cng_windows.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <climits>

namespace norvane {

struct EVP_MD_CTX {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

// Has no content: algorithms are told apart by address, and EVP_sha256() returns the one accepted.
struct EVP_MD {};

namespace {

constexpr unsigned kSha256Size = 32;

bool succeeded(NTSTATUS status) { return status >= 0; }

// Opened once and kept for the process; CNG's providers may be used from any thread.
BCRYPT_ALG_HANDLE sha256Provider() {
    // Initialised once even when threads race for it. A failed open is kept too, so later calls
    // also get null.
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!succeeded(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
            return BCRYPT_ALG_HANDLE{};
        return handle;
    }();
    return provider;
}

}  // namespace

EVP_MD_CTX* EVP_MD_CTX_new() { return new EVP_MD_CTX; }

void EVP_MD_CTX_free(EVP_MD_CTX* context) {
    if (context == nullptr) return;
    if (context->hash != nullptr) BCryptDestroyHash(context->hash);
    delete context;
}

const EVP_MD* EVP_sha256() {
    static const EVP_MD sha256;
    return &sha256;
}

int EVP_DigestInit_ex(EVP_MD_CTX* context, const EVP_MD* algorithm, void* engine) {
    if (context == nullptr || algorithm != EVP_sha256() || engine != nullptr) return 0;
    // A context reused before its final call still owns a hash, which would leak if overwritten.
    if (context->hash != nullptr) {
        BCryptDestroyHash(context->hash);
        context->hash = nullptr;
    }
    const BCRYPT_ALG_HANDLE provider = sha256Provider();
    if (provider == nullptr) return 0;
    return succeeded(BCryptCreateHash(provider, &context->hash, nullptr, 0, nullptr, 0, 0)) ? 1 : 0;
}

int EVP_DigestUpdate(EVP_MD_CTX* context, const void* data, size_t size) {
    if (context == nullptr || context->hash == nullptr) return 0;
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
    // BCryptHashData takes at most 4 GiB at once.
    while (size > 0) {
        // With a 64-bit size, 5 GiB goes in as 4294967295 bytes and then 1073741825. A size of
        // zero skips the loop and succeeds without reading data.
        const ULONG part = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
        if (!succeeded(BCryptHashData(context->hash, bytes, part, 0))) return 0;
        bytes += part;
        size -= part;
    }
    return 1;
}

// The digest buffer must hold 32 bytes. The hash is destroyed even on failure, so the context
// needs a new init either way.
int EVP_DigestFinal_ex(EVP_MD_CTX* context, unsigned char* digest, unsigned int* length) {
    if (context == nullptr || context->hash == nullptr) return 0;
    const bool done = succeeded(BCryptFinishHash(context->hash, digest, kSha256Size, 0));
    BCryptDestroyHash(context->hash);
    context->hash = nullptr;
    if (length != nullptr) *length = done ? kSha256Size : 0;
    return done ? 1 : 0;
}

int RAND_bytes(unsigned char* bytes, int size) {
    // A negative size would become a huge ULONG in the cast below.
    if (size < 0) return 0;
    if (size == 0) return 1;
    return succeeded(
               BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG))
               ? 1
               : 0;
}

}  // namespace norvane
