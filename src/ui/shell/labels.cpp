/*
 * Turns an event type code into the text shown to the user by walking a fixed table of pairs and
 * comparing exactly, case included.
 */
#include "ui/shell/labels.h"

#include <array>
#include <utility>

namespace norvane {

QString eventTypeLabel(std::string_view code) {
    static const std::array<std::pair<std::string_view, const char*>, 11> labels = {{
        {"fault", "Неисправность"},
        {"repair", "Ремонт"},
        {"test", "Проверка"},
        {"install", "Установка"},
        {"remove", "Демонтаж"},
        {"move", "Перемещение"},
        {"note", "Запись"},
        {"status_change", "Смена техсостояния"},
        {"configuration_change", "Изменение конфигурации"},
        {"component_change", "Изменение состава"},
        {"correction", "Корректировка"},
    }};
    for (const auto& [known, label] : labels) {
        if (known == code) return QString::fromUtf8(label);
    }
    // The view need not end in a zero byte, so its size goes along. "Fault" with a capital matches
    // no entry and comes out here as "Fault".
    return QString::fromUtf8(code.data(), qsizetype(code.size()));
}

}  // namespace norvane
