#pragma once

#if defined(_WIN32)
#include "common/crypto_cng_windows.h"
#else
#include <openssl/evp.h>
#include <openssl/rand.h>
#endif

namespace norvane {

// The few libcrypto functions the program calls. Hashing and random identifiers are needed only once data
// is saved, synchronised or updated; bound at load, libcrypto and its thousands of relocations lengthened
// every start before the first frame, so on Linux it is loaded at the first call.
struct CryptoLibrary {
    decltype(&EVP_MD_CTX_new) md_ctx_new;
    decltype(&EVP_MD_CTX_free) md_ctx_free;
    decltype(&EVP_sha256) sha256;
    decltype(&EVP_DigestInit_ex) digest_init;
    decltype(&EVP_DigestUpdate) digest_update;
    decltype(&EVP_DigestFinal_ex) digest_final;
    decltype(&RAND_bytes) rand_bytes;
};

// Loaded once and kept for the life of the process; null when libcrypto cannot be loaded.
const CryptoLibrary* cryptoLibrary();

}  // namespace norvane
