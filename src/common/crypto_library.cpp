#include "common/crypto_library.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <memory>

namespace norvane {

#if defined(_WIN32)
const CryptoLibrary* cryptoLibrary() {
    static const CryptoLibrary library{EVP_MD_CTX_new,   EVP_MD_CTX_free,    EVP_sha256, EVP_DigestInit_ex,
                                       EVP_DigestUpdate, EVP_DigestFinal_ex, RAND_bytes};
    return &library;
}
#else
namespace {

template <typename Function>
bool bind(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(handle, name));
    return function != nullptr;
}

std::unique_ptr<CryptoLibrary> openCrypto() {
    void* handle = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto library = std::make_unique<CryptoLibrary>();
    const bool bound = bind(handle, "EVP_MD_CTX_new", library->md_ctx_new) &&
                       bind(handle, "EVP_MD_CTX_free", library->md_ctx_free) &&
                       bind(handle, "EVP_sha256", library->sha256) &&
                       bind(handle, "EVP_DigestInit_ex", library->digest_init) &&
                       bind(handle, "EVP_DigestUpdate", library->digest_update) &&
                       bind(handle, "EVP_DigestFinal_ex", library->digest_final) &&
                       bind(handle, "RAND_bytes", library->rand_bytes);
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
