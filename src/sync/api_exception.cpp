/*
 * Carries a server refusal with its status, code and error object; an error that is not a JSON
 * object is stored as an empty one, so serverError() can be dereferenced.
 */
#include "sync/api_exception.h"

#include <nlohmann/json.hpp>

namespace norvane {

ApiException::ApiException(int status, std::string code, const std::string& message, Json serverError)
    : NorvaneError(message),
      status_(status),
      code_(std::move(code)),
      serverError_(
          std::make_shared<const Json>(serverError.is_object() ? std::move(serverError) : Json::object())) {}

std::string ApiException::toString() const {
    return "ApiException(" + std::to_string(status_) + ", " + code_ + "): " + message();
}

}  // namespace norvane
