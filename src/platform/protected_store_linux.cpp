#include <libsecret/secret.h>

#include "platform/protected_store.h"

namespace norvane {

namespace {

const SecretSchema* schema() {
    static const SecretSchema value = {
        "org.norvane.ProtectedEntry",
        SECRET_SCHEMA_NONE,
        {{"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &value;
}

// No session bus, or nobody owns the Secret Service name on it.
bool isUnavailable(const GError* error) {
    if (error->domain == G_IO_ERROR) return true;
    if (error->domain == G_DBUS_ERROR) {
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
    g_error_free(error);
    throw ProtectedStoreError(unavailable, detail);
}

class SecretServiceStore : public ProtectedStore {
  public:
    std::optional<std::string> read(const std::string& entry) override {
        GError* error = nullptr;
        gchar* value =
            secret_password_lookup_sync(schema(), nullptr, &error, "entry", entry.c_str(), nullptr);
        if (error != nullptr) fail(error);
        if (value == nullptr) return std::nullopt;
        std::string result(value);
        secret_password_free(value);
        return result;
    }

    void write(const std::string& entry, const std::string& value) override {
        GError* error = nullptr;
        const std::string label = "Norvane: " + entry;
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                   &error, "entry", entry.c_str(), nullptr);
        if (error != nullptr) fail(error);
    }

    void remove(const std::string& entry) override {
        GError* error = nullptr;
        secret_password_clear_sync(schema(), nullptr, &error, "entry", entry.c_str(), nullptr);
        if (error != nullptr) fail(error);
    }
};

}  // namespace

std::unique_ptr<ProtectedStore> makeProtectedStore() { return std::make_unique<SecretServiceStore>(); }

}  // namespace norvane
