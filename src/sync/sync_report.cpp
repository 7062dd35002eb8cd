/*
 * Builds the one-line result of a cycle by joining the parts that apply with "; ", unless an error
 * takes their place.
 */
#include "sync/sync_report.h"

#include <vector>

namespace norvane {

std::string SyncReport::summary() const {
    if (error) return *error;
    std::vector<std::string> parts;
    if (bound) parts.emplace_back("база привязана к серверу");
    // Leaves out counts of 0 or less: pushed 3 and held 1 give "отправлено: 3; отложено до
    // отправки ваших правок: 1".
    const auto add = [&parts](const char* label, int count) {
        if (count > 0) parts.push_back(label + std::to_string(count));
    };
    add("отправлено: ", pushed);
    add("файлов передано: ", filesSent);
    add("получено изменений: ", received);
    add("конфликтов: ", conflicts);
    add("отклонено сервером: ", rejected);
    add("повторим позже: ", retryLater);
    add("отложено до отправки ваших правок: ", held);
    if (parts.empty()) return "Всё актуально";
    std::string text = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) text += "; " + parts[i];
    return text;
}

}  // namespace norvane
