#include "support/test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace norvane::test {

namespace {

EVP_PKEY* newKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) throw std::runtime_error("cannot make a test key");
    return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The "hash" value is worked out from the subject's public key, so the key must be set on the
    // certificate before this runs.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) throw std::runtime_error("cannot make a certificate extension");
    // X509_add_ext stores a copy, so the extension is still freed here; -1 appends it at the end.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

X509* newCertificate(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long serial) {
    X509* certificate = X509_new();
    // Versions count from zero: 2 means X.509 v3, the one that allows extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    // Valid from an hour ago, so a small clock difference does not make it "not yet valid", and
    // for seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 7 * 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    // Without an issuer the certificate names itself as signer, which is why its subject must be
    // filled in before this.
    X509* signer = issuer != nullptr ? issuer : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(signer));
    if (issuer == nullptr) {
        addExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(certificate, signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
        // Clients match the host of the URL against these names, and an address needs an IP entry
        // of its own.
        addExtension(certificate, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        addExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
    }
    // The signature covers all the fields and extensions, so signing comes last.
    if (X509_sign(certificate, issuerKey, EVP_sha256()) == 0) throw std::runtime_error("cannot sign");
    return certificate;
}

}  // namespace

TestCertificate::TestCertificate(const std::filesystem::path& folder)
    : authorityFile_(folder / "test-ca.pem") {
    // The authority comes first, as its name and key go into the server's certificate.
    authorityKey_ = newKey();
    authority_ = newCertificate("Norvane test authority", authorityKey_, nullptr, authorityKey_, 1);
    serverKey_ = newKey();
    serverCertificate_ = newCertificate("127.0.0.1", serverKey_, authority_, authorityKey_, 2);
    FILE* file = std::fopen(authorityFile_.c_str(), "w");
    if (file == nullptr) throw std::runtime_error("cannot write the test authority");
    PEM_write_X509(file, authority_);
    std::fclose(file);
}

TestCertificate::~TestCertificate() {
    X509_free(serverCertificate_);
    EVP_PKEY_free(serverKey_);
    X509_free(authority_);
    EVP_PKEY_free(authorityKey_);
}

}  // namespace norvane::test
