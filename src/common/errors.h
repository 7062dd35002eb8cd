#pragma once

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace norvane {

// Base of every failure a user must see: it carries one Russian message, shown unchanged.
class NorvaneError : public std::runtime_error {
  public:
    explicit NorvaneError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

#define NORVANE_ERROR_TYPE(Name)                                             \
    class Name : public NorvaneError {                                       \
      public:                                                                \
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
// A change record lacked a required column or held null where none is allowed.
NORVANE_ERROR_TYPE(InvalidDataError);
// A value could not be turned into SQL text or a path safely.
NORVANE_ERROR_TYPE(UnsafeValueError);
// A file the application keeps beside its data for a while (a snapshot being received, a backup) could not be
// made or written.
NORVANE_ERROR_TYPE(LocalFileError);
// A value of outside input (a server row, an export file) had the wrong JSON type.
NORVANE_ERROR_TYPE(ValueTypeError);
// A text or number of outside input was not in its form: not JSON, not an ISO-8601 time, out of range.
NORVANE_ERROR_TYPE(ValueFormatError);

#undef NORVANE_ERROR_TYPE

// What kind of failure a database error is, from SQLite's primary result code or the file system's error.
enum class DatabaseFault {
    other,  // anything else, also a failure that did not come from SQLite (a missing result column)
    busy,   // another connection holds the lock (SQLITE_BUSY, SQLITE_LOCKED); the same call may succeed later
    constraint,  // a CHECK, UNIQUE, NOT NULL, foreign key or trigger rule refused the change
    io,          // the disk or the operating system failed a read or write
    corrupt,     // the file is damaged or not a database
    full,        // the disk (or the database's size limit) is full
    readOnly,    // no permission to write, or the file cannot be opened
};

// The database could not be opened or a statement failed. The message is Russian and may be shown; detail()
// keeps SQLite's or the system's own (English) text for a log and is never part of the message.
class DatabaseError : public NorvaneError {
  public:
    explicit DatabaseError(const std::string& message, DatabaseFault fault = DatabaseFault::other,
                           int resultCode = 0, std::string detail = {})
        : NorvaneError(message), fault_(fault), resultCode_(resultCode), detail_(std::move(detail)) {}

    DatabaseFault fault() const { return fault_; }
    // SQLite's extended result code; 0 when the failure did not come from SQLite.
    int resultCode() const { return resultCode_; }
    // SQLite's primary result code (the low byte); 0 when the failure did not come from SQLite.
    int primaryCode() const { return resultCode_ & 0xFF; }
    // True when the same call may succeed once another connection lets go of the file.
    bool isRetryable() const { return fault_ == DatabaseFault::busy; }
    const std::string& detail() const { return detail_; }

  private:
    DatabaseFault fault_;
    int resultCode_;
    std::string detail_;
};

// What a user is shown for a failure that is none of ours: a standard or library exception speaks English or
// of the program's insides, so its own text goes only to the log.
inline constexpr std::string_view unexpectedFailureText = "Непредвиденная внутренняя ошибка";

// The one rule for the text of a failure a user may see: the message of one of our own errors, otherwise
// unexpectedFailureText. What the message leaves out goes to the log as a warning headed by `where`: the type
// and text of a foreign failure, the detail of a DatabaseError.
std::string userTextOf(std::exception_ptr failure, std::string_view where);
std::string userTextOf(const std::exception& failure, std::string_view where);

// The reason of a failed file-system call in Russian: "на диске нет места", "нет доступа" and the like.
std::string russianReason(const std::error_code& error);
// The error of a failed write into `file`, from the errno it left: a full disk also when errno names nothing
// of the kind (a stream keeps no error of its own) but the disk that holds the file has no room left.
std::error_code writeFailureOf(int error, const std::filesystem::path& file);
// The fault of a database error that a file-system call caused.
DatabaseFault databaseFaultOf(const std::error_code& error);

}  // namespace norvane
