#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/errors.h"
#include "sync/tokens.h"

namespace norvane {

class ProtectedStore;

// The protected store could not keep the sign-in; sign-in shows the message.
class TokenStoreError : public NorvaneError {
  public:
    using NorvaneError::NorvaneError;
};

// The entry name of a data profile: "norvane.tokens", or "norvane.tokens.<profile>" for a named one.
std::string tokenKeyFor(const std::optional<std::string>& profile);

// Keeps the sign-in tokens in the user's protected store under one entry name; nothing is cached and nothing
// is ever kept in clear anywhere else.
class SecureTokenStore {
  public:
    SecureTokenStore(std::string key, std::shared_ptr<ProtectedStore> store);

    const std::string& key() const { return key_; }

    // Nothing when there is no entry, when it does not hold tokens, or when no protected store answers.
    std::optional<Tokens> read() const;
    // TokenStoreError when the store cannot keep them.
    void write(const Tokens& tokens) const;
    // Writes only while tokens are stored, in one step with respect to clear() of this store and its copies:
    // a refresh that ends after a sign-out leaves the store empty. Returns whether it wrote.
    bool replaceStored(const Tokens& tokens) const;
    void clear() const;

  private:
    std::string key_;
    std::shared_ptr<ProtectedStore> store_;
    // Shared by the copies of this store.
    std::shared_ptr<std::mutex> guard_;
};

}  // namespace norvane
