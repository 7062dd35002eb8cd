/*
 * Turns exceptions and system error codes into Russian text for the user and fault kinds for
 * database errors. Exceptions pass through userTextOf, which separates what may be shown from what
 * is only logged. Error codes are first mapped to portable errno conditions, so the same switches
 * serve codes from different systems.
 */
#include "common/errors.h"

#include <QtGlobal>
#include <cerrno>
#include <typeinfo>

namespace norvane {

namespace {

// A string_view need not end in a null character, so its length is passed along with the pointer.
void logDetail(std::string_view where, const std::string& detail) {
    qWarning("%.*s: %s", static_cast<int>(where.size()), where.data(), detail.c_str());
}

}  // namespace

// A DatabaseError with a detail is logged as "message (detail)", while the user gets the message
// alone. An error of our own with an empty message falls back to the general text, and its type
// name is logged.
std::string userTextOf(const std::exception& failure, std::string_view where) {
    if (const auto* ours = dynamic_cast<const NorvaneError*>(&failure)) {
        const std::string message = ours->message();
        if (const auto* database = dynamic_cast<const DatabaseError*>(ours);
            database && !database->detail().empty())
            logDetail(where, message + " (" + database->detail() + ")");
        if (!message.empty()) return message;
        logDetail(where, std::string("ошибка без текста: ") + typeid(failure).name());
        return std::string(unexpectedFailureText);
    }
    logDetail(where, std::string(typeid(failure).name()) + ": " + failure.what());
    return std::string(unexpectedFailureText);
}

// An exception_ptr can be examined only by rethrowing it. A null pointer throws nothing and ends
// in the same general text as an exception of a foreign type.
std::string userTextOf(std::exception_ptr failure, std::string_view where) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& thrown) {
        return userTextOf(thrown, where);
    } catch (...) {
    }
    logDetail(where, "исключение не из std::exception");
    return std::string(unexpectedFailureText);
}

std::string russianReason(const std::error_code& error) {
    // On Windows, for instance, system code 5 (access denied) becomes EACCES here.
    const std::error_condition condition = error.default_error_condition();
    if (condition.category() == std::generic_category()) {
        switch (condition.value()) {
            case ENOSPC:
#ifdef EDQUOT
            case EDQUOT:
#endif
                return "на диске нет места";
            case EACCES:
            case EPERM:
                return "нет доступа";
            case EROFS:
                return "носитель доступен только для чтения";
            case ENOENT:
                return "файл или папка не найдены";
            case EEXIST:
                return "файл уже существует";
            case ENOTDIR:
                return "часть пути не является папкой";
            case EISDIR:
                return "на месте файла находится папка";
            case EFBIG:
                return "файл больше допустимого размера";
            case ENAMETOOLONG:
                return "слишком длинный путь";
            case EBUSY:
            case ETXTBSY:
                return "файл занят другой программой";
            case EXDEV:
                return "файл нельзя перенести на другой диск";
            case EMFILE:
            case ENFILE:
                return "открыто слишком много файлов";
            case EIO:
                return "ошибка ввода-вывода";
            default:
                break;
        }
    }
    // Shows the original code, not the mapped condition, so the number can be looked up on the
    // system it came from.
    return "ошибка файловой системы (код " + std::to_string(error.value()) + ")";
}

std::error_code writeFailureOf(int error, const std::filesystem::path& file) {
    if (error == ENOSPC
#ifdef EDQUOT
        || error == EDQUOT
#endif
    )
        return {error, std::generic_category()};
    // Less than a write's worth of room: whatever the stream made of it, the disk is full.
    constexpr std::uintmax_t nearlyNothing = 64 * 1024;
    std::error_code unknown;
    // Asks about the folder because the file itself may not exist. If the query fails, its error
    // is ignored and the errno decides.
    const std::filesystem::space_info space = std::filesystem::space(file.parent_path(), unknown);
    // With errno 0 and 20 KiB free the result is ENOSPC; with errno 0 and plenty of room it is
    // EIO, so a failed write never comes back as success.
    if (!unknown && space.available < nearlyNothing) return {ENOSPC, std::generic_category()};
    return {error != 0 ? error : EIO, std::generic_category()};
}

// The fault decides whether a retry makes sense: only busy counts as retryable. EFBIG joins the
// full disk here although russianReason words it separately, and a code without a portable
// condition counts as io.
DatabaseFault databaseFaultOf(const std::error_code& error) {
    const std::error_condition condition = error.default_error_condition();
    if (condition.category() != std::generic_category()) return DatabaseFault::io;
    switch (condition.value()) {
        case ENOSPC:
        case EFBIG:
#ifdef EDQUOT
        case EDQUOT:
#endif
            return DatabaseFault::full;
        case EACCES:
        case EPERM:
        case EROFS:
            return DatabaseFault::readOnly;
        case EBUSY:
        case ETXTBSY:
            return DatabaseFault::busy;
        default:
            return DatabaseFault::io;
    }
}

}  // namespace norvane
