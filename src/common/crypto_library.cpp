/*
 * Supplies one process-wide table of hash and random functions, so callers use the same pointers
 * on each system. Windows fills it from the CNG wrappers; elsewhere it is bound from libcrypto on
 * first use, and callers must check for null.
 */
#include "common/crypto_library.h"

#include <memory>

#include "common/loaded_library.h"

namespace norvane {

#if defined(_WIN32)
const CryptoLibrary* cryptoLibrary() {
    // Filled by position, so the order must match the fields of CryptoLibrary.
    static const CryptoLibrary library{EVP_MD_CTX_new,   EVP_MD_CTX_free,    EVP_sha256, EVP_DigestInit_ex,
                                       EVP_DigestUpdate, EVP_DigestFinal_ex, RAND_bytes};
    return &library;
}
#else
namespace {

std::unique_ptr<CryptoLibrary> openCrypto() {
    void* handle = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto library = std::make_unique<CryptoLibrary>();
    // Binding stops at the first symbol that fails, and the caller then gets null, never a partly
    // filled table.
    const bool bound = bindSymbol(handle, "EVP_MD_CTX_new", library->md_ctx_new) &&
                       bindSymbol(handle, "EVP_MD_CTX_free", library->md_ctx_free) &&
                       bindSymbol(handle, "EVP_sha256", library->sha256) &&
                       bindSymbol(handle, "EVP_DigestInit_ex", library->digest_init) &&
                       bindSymbol(handle, "EVP_DigestUpdate", library->digest_update) &&
                       bindSymbol(handle, "EVP_DigestFinal_ex", library->digest_final) &&
                       bindSymbol(handle, "RAND_bytes", library->rand_bytes);
    return bound ? std::move(library) : nullptr;
}

}  // namespace

const CryptoLibrary* cryptoLibrary() {
    // Never freed: a hash in an object of static storage may still end after exit has begun.
    static const CryptoLibrary* const library = openCrypto().release();
    return library;
}
#endif

}  // namespace norvane
