#pragma once

// The Russian texts of a conflict case on the conflicts page: a title naming the operation and its device,
// the message that explains the conflict, a label per disputed field and a readable form of each value,
// with ids of devices, locations and types replaced by their names. The values come from a server's answer:
// no value, however odd, makes it fail.

#include <QString>
#include <optional>
#include <string>
#include <utility>

#include "sync/conflict_case.h"
#include "sync/conflict_names.h"

namespace norvane {

class Register;

class ConflictText {
  public:
    ConflictText() = default;
    explicit ConflictText(ConflictNames names) : names_(std::move(names)) {}
    // Reads the names; blocking, on the register's worker.
    static ConflictText load(const Register& reg);

    QString title(const ConflictCase& conflict) const;
    QString message(const ConflictCase& conflict) const;
    static QString fieldLabel(const std::string& field);
    // values: one of the field's three maps (server, mine or base).
    QString value(const ConflictField& field, const Json& values) const;
    QString deviceName(const std::optional<std::string>& deviceId) const;

  private:
    // A payload member that names a device.
    QString named(const Json& payload, const char* member) const;

    ConflictNames names_;
};

}  // namespace norvane
