#pragma once

#include <openssl/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace norvane::test {

// A throwaway certificate authority and a server certificate it signed for 127.0.0.1 and localhost, made at
// run time. The authority's PEM file is what a client trusts through its test-only option.
class TestCertificate {
  public:
    explicit TestCertificate(const std::filesystem::path& folder);
    ~TestCertificate();
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;

    X509* serverCertificate() const { return serverCertificate_; }
    EVP_PKEY* serverKey() const { return serverKey_; }
    const std::filesystem::path& authorityFile() const { return authorityFile_; }

  private:
    EVP_PKEY* authorityKey_ = nullptr;
    X509* authority_ = nullptr;
    EVP_PKEY* serverKey_ = nullptr;
    X509* serverCertificate_ = nullptr;
    std::filesystem::path authorityFile_;
};

}  // namespace norvane::test
