#pragma once

#include <cstddef>

namespace norvane {

// On Windows the hash and the random bytes come from Windows' own CNG (bcrypt.dll), behind the few libcrypto
// names and signatures the callers of CryptoLibrary use, so those callers are the same on both systems.
struct EVP_MD_CTX;
struct EVP_MD;
inline constexpr unsigned EVP_MAX_MD_SIZE = 64;

EVP_MD_CTX* EVP_MD_CTX_new();
void EVP_MD_CTX_free(EVP_MD_CTX* context);
const EVP_MD* EVP_sha256();
// 1 when the context is ready for this algorithm (SHA-256 is the only one); the engine must be null.
int EVP_DigestInit_ex(EVP_MD_CTX* context, const EVP_MD* algorithm, void* engine);
int EVP_DigestUpdate(EVP_MD_CTX* context, const void* data, size_t size);
// Writes the digest and its length; the context is spent afterwards.
int EVP_DigestFinal_ex(EVP_MD_CTX* context, unsigned char* digest, unsigned int* length);
// 1 when all `size` bytes came from the system's random generator.
int RAND_bytes(unsigned char* bytes, int size);

}  // namespace norvane
