#include "data/migrations.h"

#include <string>

#include "common/errors.h"

namespace norvane {

void upgradeDatabase(AppDatabase&, int storedVersion) {
    throw DatabaseError("База данных записана старой версией программы (версия схемы " +
                        std::to_string(storedVersion) +
                        "), а её обновление этой сборкой не поддерживается. Файл оставлен без изменений.");
}

}  // namespace norvane
