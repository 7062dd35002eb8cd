/*
 * Turns fixed codes into Russian labels and quick entry kinds into event types and titles, by
 * linear search or by index in small constant tables. Lookups by text fall back to the text
 * itself, so a code without a label still shows as something. The one exception is the way back
 * from an event type to a kind, which gives no value when nothing matches.
 */
#include "domain/vocabulary.h"

#include <algorithm>
#include <utility>

namespace norvane {

namespace {

using Label = std::pair<std::string_view, std::string_view>;

constexpr std::array<Label, 5> statusLabels = {{
    {"unknown", "состояние не определено"},
    {"serviceable", "исправно"},
    {"limited", "работоспособно с ограничениями"},
    {"faulty", "неисправно"},
    {"under_repair", "в ремонте"},
}};

// The three date parts and the estimate flag share one label, so a reader sees them as one date.
constexpr std::array<Label, 10> fieldLabels = {{
    {"display_name", "название"},
    {"device_type_id", "тип"},
    {"current_location_id", "место"},
    {"technical_status", "техсостояние"},
    {"manufactured_year", "дата изготовления"},
    {"manufactured_month", "дата изготовления"},
    {"manufactured_day", "дата изготовления"},
    {"manufactured_date_is_estimated", "дата изготовления"},
    {"notes", "заметки"},
    {"individual_restrictions", "ограничения"},
}};

constexpr std::array<Label, 9> conflictFieldLabels = {{
    {"manufactured", "Дата изготовления"},
    {"description", "Текст записи"},
    {"occurred", "Дата факта"},
    {"technical_status", "Техническое состояние"},
    {"display_name", "Название"},
    {"device_type_id", "Тип"},
    {"current_location_id", "Место"},
    {"notes", "Заметки"},
    {"individual_restrictions", "Ограничения"},
}};

struct KindText {
    std::string_view eventType;
    std::string_view title;
};

// Indexed by the numeric value of QuickEntryKind without a range check, so rows must keep the
// enum's order: repair is 2 and finds "Ремонт".
constexpr std::array<KindText, 4> kindTexts = {{
    {"note", "Запись"},
    {"fault", "Неисправность"},
    {"repair", "Ремонт"},
    {"test", "Проверка"},
}};

template <size_t N>
std::string labelOf(const std::array<Label, N>& labels, std::string_view key) {
    for (const auto& [code, label] : labels) {
        if (code == key) return std::string(label);
    }
    return std::string(key);
}

}  // namespace

bool isTechnicalStatus(std::string_view code) {
    return std::find(technicalStatusCodes.begin(), technicalStatusCodes.end(), code) !=
           technicalStatusCodes.end();
}

std::string technicalStatusLabel(std::string_view code) { return labelOf(statusLabels, code); }

std::string deviceFieldLabel(std::string_view column) { return labelOf(fieldLabels, column); }

// Searches the capitalised headings first. "manufactured_year" is not among them and falls through
// to the card label "дата изготовления".
std::string conflictFieldLabel(std::string_view field) {
    for (const auto& [code, label] : conflictFieldLabels) {
        if (code == field) return std::string(label);
    }
    return deviceFieldLabel(field);
}

std::string_view quickEntryEventType(QuickEntryKind kind) { return kindTexts[size_t(kind)].eventType; }

std::string_view quickEntryTitle(QuickEntryKind kind) { return kindTexts[size_t(kind)].title; }

std::optional<QuickEntryKind> quickEntryKindOf(std::string_view eventType) {
    for (QuickEntryKind kind : quickEntryKinds) {
        if (quickEntryEventType(kind) == eventType) return kind;
    }
    return std::nullopt;
}

}  // namespace norvane
