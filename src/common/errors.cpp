#include "common/errors.h"

#include <cerrno>

namespace norvane {

std::string russianReason(const std::error_code& error) {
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
    return "ошибка файловой системы (код " + std::to_string(error.value()) + ")";
}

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
