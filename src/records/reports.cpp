/*
 * Adds up a load result and words it in Russian for the user. The summary starts with the inserted
 * total, then names the left-out tables through tableTitleOf, which searches the fixed title list.
 */
#include "records/reports.h"

namespace norvane {

std::int64_t LoadResult::total() const {
    std::int64_t sum = 0;
    for (const auto& [table, count] : counts) sum += count;
    return sum;
}

std::string LoadResult::summary() const {
    std::string text = "Загружено записей: " + std::to_string(total());
    std::vector<std::string> named;
    std::int64_t otherRows = 0;
    for (const auto& [table, rows] : notLoaded) {
        if (const auto title = tableTitleOf(table)) {
            named.push_back("«" + *title + "» (" + std::to_string(rows) + ")");
        } else {
            // Untitled lists share one entry: lists of 3 and 4 rows are shown as 7 rows of other
            // data.
            otherRows += rows;
        }
    }
    // A list the application does not know has no title a user would recognise.
    if (otherRows > 0) named.push_back("прочие данные (" + std::to_string(otherRows) + ")");
    if (named.empty()) return text;
    text += ". Не загружены: ";
    for (std::size_t i = 0; i < named.size(); ++i) text += (i == 0 ? "" : ", ") + named[i];
    return text;
}

std::optional<std::string> tableTitleOf(std::string_view table) {
    for (const auto& [name, title] : countedTables) {
        if (name == table) return std::string(title);
    }
    return std::nullopt;
}

}  // namespace norvane
