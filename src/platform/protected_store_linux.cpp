#include <dlfcn.h>
#include <libsecret/secret.h>

#include <string>

#include "platform/protected_store.h"

namespace norvane {

namespace {

// libsecret and the libraries under it are loaded at the first store, not with the program, whose start
// up to its first frame they lengthened.
struct SecretLibrary {
    decltype(&secret_password_lookup_sync) lookup;
    decltype(&secret_password_store_sync) store;
    decltype(&secret_password_clear_sync) clear;
    decltype(&secret_password_free) freePassword;
    decltype(&g_error_free) freeError;
    decltype(&g_io_error_quark) ioErrorQuark;
    decltype(&g_dbus_error_quark) dbusErrorQuark;
    decltype(&g_spawn_error_quark) spawnErrorQuark;
    decltype(&g_spawn_exit_error_quark) spawnExitErrorQuark;
};

template <typename Function>
void bind(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(handle, name));
    if (function == nullptr) throw ProtectedStoreError(true, std::string("libsecret lacks ") + name);
}

SecretLibrary openSecret() {
    void* handle = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        throw ProtectedStoreError(true, std::string("cannot load libsecret: ") + (reason ? reason : ""));
    }
    SecretLibrary library{};
    bind(handle, "secret_password_lookup_sync", library.lookup);
    bind(handle, "secret_password_store_sync", library.store);
    bind(handle, "secret_password_clear_sync", library.clear);
    bind(handle, "secret_password_free", library.freePassword);
    // Found through libsecret's own dependencies.
    bind(handle, "g_error_free", library.freeError);
    bind(handle, "g_io_error_quark", library.ioErrorQuark);
    bind(handle, "g_dbus_error_quark", library.dbusErrorQuark);
    bind(handle, "g_spawn_error_quark", library.spawnErrorQuark);
    bind(handle, "g_spawn_exit_error_quark", library.spawnExitErrorQuark);
    return library;
}

// The library stays loaded for the life of the process.
const SecretLibrary& secret() {
    static const SecretLibrary library = openSecret();
    return library;
}

const SecretSchema* schema() {
    static const SecretSchema value = {
        "org.norvane.ProtectedEntry",
        SECRET_SCHEMA_NONE,
        {{"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &value;
}

// No session bus, or nobody owns the Secret Service name on it. Without a bus address the D-Bus library
// tries to start a bus with dbus-launch: that program missing or failing is a spawn error.
bool isUnavailable(const GError* error) {
    if (error->domain == secret().ioErrorQuark()) return true;
    if (error->domain == secret().spawnErrorQuark() || error->domain == secret().spawnExitErrorQuark()) {
        return true;
    }
    if (error->domain == secret().dbusErrorQuark()) {
        return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
               error->code == G_DBUS_ERROR_NO_SERVER || error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
               error->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED || error->code == G_DBUS_ERROR_SPAWN_FAILED ||
               error->code == G_DBUS_ERROR_FILE_NOT_FOUND || error->code == G_DBUS_ERROR_DISCONNECTED;
    }
    return false;
}

[[noreturn]] void fail(GError* error) {
    const bool unavailable = isUnavailable(error);
    const std::string detail = error->message != nullptr ? error->message : "";
    secret().freeError(error);
    throw ProtectedStoreError(unavailable, detail);
}

class SecretServiceStore : public ProtectedStore {
  public:
    std::optional<std::string> read(const std::string& entry) override {
        GError* error = nullptr;
        gchar* value = secret().lookup(schema(), nullptr, &error, "entry", entry.c_str(), nullptr);
        if (error != nullptr) fail(error);
        if (value == nullptr) return std::nullopt;
        std::string result(value);
        secret().freePassword(value);
        return result;
    }

    void write(const std::string& entry, const std::string& value) override {
        GError* error = nullptr;
        const std::string label = "Norvane: " + entry;
        secret().store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &error,
                       "entry", entry.c_str(), nullptr);
        if (error != nullptr) fail(error);
    }

    void remove(const std::string& entry) override {
        GError* error = nullptr;
        secret().clear(schema(), nullptr, &error, "entry", entry.c_str(), nullptr);
        if (error != nullptr) fail(error);
    }
};

}  // namespace

std::unique_ptr<ProtectedStore> makeProtectedStore() { return std::make_unique<SecretServiceStore>(); }

}  // namespace norvane
