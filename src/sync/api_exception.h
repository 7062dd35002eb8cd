#pragma once

#include <memory>
#include <string>

#include "common/errors.h"
#include "common/json.h"

namespace norvane {

// What the user reads when an answer of the server has not the shape asked for.
inline constexpr const char* kMalformedAnswerText = "Сервер прислал ответ неверного вида";

// A refused or unreadable answer of the server, or a refused address; `message()` is shown unchanged.
class ApiException : public NorvaneError {
  public:
    ApiException(int status, std::string code, const std::string& message, Json serverError);

    int status() const { return status_; }
    const std::string& code() const { return code_; }
    // The whole "error" object of the answer; an empty object when it had none.
    const Json& serverError() const { return *serverError_; }
    // "ApiException(<status>, <code>): <message>"
    std::string toString() const;

  private:
    int status_;
    std::string code_;
    std::shared_ptr<const Json> serverError_;
};

}  // namespace norvane
