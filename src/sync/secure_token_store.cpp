#include "sync/secure_token_store.h"

#include <nlohmann/json.hpp>

#include "platform/protected_store.h"

namespace norvane {

namespace {

const char* const unavailableText =
    "Защищённое хранилище паролей недоступно: вход не сохранить. Запустите службу хранения паролей (Secret "
    "Service) и войдите снова";

[[noreturn]] void rethrowStoreError(const ProtectedStoreError& error) {
    if (error.unavailable()) throw TokenStoreError(unavailableText);
    // The store's own text is the platform's, in English: it goes to the log.
    throw TokenStoreError("Защищённое хранилище паролей отказало: " + userTextOf(error, "Хранилище паролей"));
}

}  // namespace

std::string tokenKeyFor(const std::optional<std::string>& profile) {
    if (!profile || profile->empty()) return "norvane.tokens";
    return "norvane.tokens." + *profile;
}

SecureTokenStore::SecureTokenStore(std::string key, std::shared_ptr<ProtectedStore> store)
    : key_(std::move(key)), store_(std::move(store)), guard_(std::make_shared<std::mutex>()) {}

std::optional<Tokens> SecureTokenStore::read() const {
    std::optional<std::string> text;
    try {
        text = store_->read(key_);
    } catch (const ProtectedStoreError& error) {
        if (error.unavailable()) return std::nullopt;
        rethrowStoreError(error);
    }
    if (!text) return std::nullopt;
    const std::optional<Json> value = parseJson(*text);
    if (!value) return std::nullopt;
    return Tokens::fromJson(*value);
}

void SecureTokenStore::write(const Tokens& tokens) const {
    const std::lock_guard lock(*guard_);
    try {
        store_->write(key_, dumpJson(tokens.toJson()));
    } catch (const ProtectedStoreError& error) {
        rethrowStoreError(error);
    }
}

bool SecureTokenStore::replaceStored(const Tokens& tokens) const {
    const std::lock_guard lock(*guard_);
    if (!read()) return false;
    try {
        store_->write(key_, dumpJson(tokens.toJson()));
    } catch (const ProtectedStoreError& error) {
        rethrowStoreError(error);
    }
    return true;
}

void SecureTokenStore::clear() const {
    const std::lock_guard lock(*guard_);
    try {
        store_->remove(key_);
    } catch (const ProtectedStoreError& error) {
        rethrowStoreError(error);
    }
}

}  // namespace norvane
