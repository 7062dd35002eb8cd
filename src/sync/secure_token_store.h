#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/errors.h"
#include "sync/tokens.h"

namespace norvane {

class ProtectedStore;

// The protected store could not keep, read or remove the sign-in; sign-in and sign-out show the message.
// detail() keeps the store's own (English) text for the log and is never part of the message.
class TokenStoreError : public NorvaneError {
  public:
    TokenStoreError(const std::string& message, bool unavailable, std::string detail)
        : NorvaneError(message), unavailable_(unavailable), detail_(std::move(detail)) {}

    // No store answers at all (no session bus, no Secret Service).
    bool unavailable() const { return unavailable_; }
    const std::string& detail() const { return detail_; }

  private:
    bool unavailable_;
    std::string detail_;
};

// The entry name of a data profile: "norvane.tokens", or "norvane.tokens.<profile>" for a named one.
std::string tokenKeyFor(const std::optional<std::string>& profile);

// Keeps the sign-in tokens in the user's protected store under one entry name; nothing is cached and nothing
// is ever kept in clear anywhere else.
class SecureTokenStore {
  public:
    SecureTokenStore(std::string key, std::shared_ptr<ProtectedStore> store);

    const std::string& key() const { return key_; }

    // Nothing when there is no entry, when it does not hold tokens, or when no protected store answers (a
    // register without a password store is simply not signed in). TokenStoreError when the store answers
    // with a failure.
    std::optional<Tokens> read() const;
    // TokenStoreError when the store cannot keep them; nothing is then kept anywhere.
    void write(const Tokens& tokens) const;
    // Writes only while tokens are stored, in one step with respect to clear() of this store and its copies:
    // a refresh that ends after a sign-out leaves the store empty. Returns whether it wrote.
    bool replaceStored(const Tokens& tokens) const;
    // TokenStoreError when the store cannot remove them.
    void clear() const;
    // TokenStoreError with the sign-in's message when no protected store answers, so that a sign-in fails
    // before the password goes to the server.
    void requireStore() const;

  private:
    std::string key_;
    std::shared_ptr<ProtectedStore> store_;
    // Shared by the copies of this store.
    std::shared_ptr<std::mutex> guard_;
};

}  // namespace norvane
