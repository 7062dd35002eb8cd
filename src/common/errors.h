#pragma once

#include <stdexcept>
#include <string>

namespace norvane {

// Base of every failure a user must see: it carries one Russian message, shown unchanged.
class NorvaneError : public std::runtime_error {
public:
    explicit NorvaneError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

#define NORVANE_ERROR_TYPE(Name)                                             \
    class Name : public NorvaneError {                                       \
    public:                                                                  \
        explicit Name(const std::string& message) : NorvaneError(message) {} \
    }

// A domain operation refused its input; nothing was written.
NORVANE_ERROR_TYPE(OperationRefused);
// The file store could not save, find or install a file.
NORVANE_ERROR_TYPE(FileStoreError);
// An export file could not be loaded.
NORVANE_ERROR_TYPE(LoadRefused);
NORVANE_ERROR_TYPE(AuthRequired);
NORVANE_ERROR_TYPE(NetworkFailure);
NORVANE_ERROR_TYPE(FileTransferError);
NORVANE_ERROR_TYPE(ConflictNotOpen);
// The database could not be opened or a statement failed.
NORVANE_ERROR_TYPE(DatabaseError);
// A change record lacked a required column or held null where none is allowed.
NORVANE_ERROR_TYPE(InvalidDataError);
// A value could not be turned into SQL text or a path safely.
NORVANE_ERROR_TYPE(UnsafeValueError);
// A value of outside input (a server row, an export file) had the wrong JSON type.
NORVANE_ERROR_TYPE(ValueTypeError);
// A text or number of outside input was not in its form: not JSON, not an ISO-8601 time, out of range.
NORVANE_ERROR_TYPE(ValueFormatError);

#undef NORVANE_ERROR_TYPE

}  // namespace norvane
