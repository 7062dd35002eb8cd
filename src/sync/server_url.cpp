/*
 * Turns a typed server address into the form the client stores and compares, or throws an
 * ApiException that says why it is refused. The parsed URL serves only the checks; the cleaned
 * text itself is returned.
 */
#include "sync/server_url.h"

#include <QUrl>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "sync/api_exception.h"

namespace norvane {

namespace {

[[noreturn]] void refuse(const char* code, const char* message) {
    throw ApiException(0, code, message, Json::object());
}

}  // namespace

std::string checkServerUrl(std::string_view address) {
    std::string cleaned = trimText(address);
    while (!cleaned.empty() && cleaned.back() == '/') cleaned.pop_back();
    if (cleaned.empty()) refuse("no_url", "Укажите адрес сервера");

    const QUrl url(QString::fromStdString(cleaned), QUrl::StrictMode);
    // localhost:8080 without a scheme parses as scheme "localhost" with no authority, so it is
    // refused as bad_url, not as insecure_url.
    if (!url.isValid() || url.authority().isEmpty() || url.host().isEmpty()) {
        refuse("bad_url", "Адрес сервера записан неверно");
    }
    // A credential in the address would be stored and shown; a query or fragment would break every request
    // URL.
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) {
        refuse("bad_url", "Адрес сервера записан неверно");
    }
    const QString scheme = url.scheme().toLower();
    const QString host = url.host().toLower();
    if (scheme == QLatin1String("https")) return cleaned;
    if (scheme == QLatin1String("http")) {
        // Exact matches only: other addresses of the loopback range are refused.
        if (host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") ||
            host == QLatin1String("::1") || host == QLatin1String("[::1]")) {
            return cleaned;
        }
        refuse("insecure_url", "Адрес должен начинаться с https://: по http пароль уходит открытым текстом");
    }
    refuse("insecure_url", "Адрес сервера должен начинаться с https://");
}

}  // namespace norvane
