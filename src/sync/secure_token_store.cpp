/*
 * Keeps sign-in tokens as JSON text in one entry of a ProtectedStore and turns that store's
 * failures into TokenStoreError with a Russian message. A store that does not answer means "not
 * signed in" when reading, but an error when writing or clearing. The methods that change the
 * entry share one mutex, so replaceStored() cannot bring back tokens that clear() has just
 * removed.
 */
#include "sync/secure_token_store.h"

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "platform/protected_store.h"

namespace norvane {

namespace {

// What the failing call was for, in the words of its message.
enum class Action { read, write, clear };

std::string messageFor(Action action, bool unavailable) {
    if (unavailable) {
        if (action == Action::clear) {
            return "Хранилище паролей недоступно: данные входа не удалены. Запустите службу хранения "
                   "паролей и выйдите снова";
        }
        return "Хранилище паролей недоступно: вход нельзя сохранить. Запустите службу хранения паролей и "
               "войдите снова";
    }
    switch (action) {
        case Action::read:
            return "Хранилище паролей отказало: данные входа не прочитаны";
        case Action::write:
            return "Хранилище паролей отказало: вход не сохранён";
        case Action::clear:
            break;
    }
    return "Хранилище паролей отказало: данные входа не удалены";
}

// The store's own text goes to the log only; the message is Russian.
[[noreturn]] void rethrowStoreError(Action action, const ProtectedStoreError& error) {
    const std::string message = messageFor(action, error.unavailable());
    logFailure(message, error.what());
    throw TokenStoreError(message, error.unavailable(), error.what());
}

}  // namespace

std::string tokenKeyFor(const std::optional<std::string>& profile) {
    // An empty profile name counts as none, so both use the same entry.
    if (!profile || profile->empty()) return "norvane.tokens";
    return "norvane.tokens." + *profile;
}

// Copies share the mutex through the pointer; a store constructed separately, even for the same
// key, gets its own and is not serialised with this one.
SecureTokenStore::SecureTokenStore(std::string key, std::shared_ptr<ProtectedStore> store)
    : key_(std::move(key)), store_(std::move(store)), guard_(std::make_shared<std::mutex>()) {}

// Takes no lock, because replaceStored() calls it while holding guard_, and one thread must not
// lock a std::mutex twice.
std::optional<Tokens> SecureTokenStore::read() const {
    std::optional<std::string> text;
    try {
        text = store_->read(key_);
    } catch (const ProtectedStoreError& error) {
        if (!error.unavailable()) rethrowStoreError(Action::read, error);
        logFailure("Хранилище паролей недоступно: вход на сервер не выполнен", error.what());
        return std::nullopt;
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
        rethrowStoreError(Action::write, error);
    }
}

bool SecureTokenStore::replaceStored(const Tokens& tokens) const {
    const std::lock_guard lock(*guard_);
    // The test and the write stay under one lock, or a clear() between them would be undone by the
    // write. A store that does not answer also ends here, with false and no exception.
    if (!read()) return false;
    try {
        store_->write(key_, dumpJson(tokens.toJson()));
    } catch (const ProtectedStoreError& error) {
        rethrowStoreError(Action::write, error);
    }
    return true;
}

void SecureTokenStore::clear() const {
    const std::lock_guard lock(*guard_);
    try {
        store_->remove(key_);
    } catch (const ProtectedStoreError& error) {
        rethrowStoreError(Action::clear, error);
    }
}

void SecureTokenStore::requireStore() const {
    try {
        // Only a probe: the value is dropped, and a failure from a store that does answer is
        // ignored here.
        store_->read(key_);
    } catch (const ProtectedStoreError& error) {
        if (error.unavailable()) rethrowStoreError(Action::write, error);
    }
}

}  // namespace norvane
