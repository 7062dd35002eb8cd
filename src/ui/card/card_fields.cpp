/*
 * Builds the list of card fields that are edited as plain text. It walks the card-field descriptor
 * in order and keeps the columns whose token also occurs in freeTextSlots. Each kept field gets
 * default texts and line counts, which the fieldLooks table may override. An entry ties the Device
 * member that is read to the DeviceEdit member that is written, so the two must stand for the same
 * field.
 */
#include "ui/card/card_fields.h"

#include <algorithm>
#include <type_traits>

#include "domain/vocabulary.h"
#include "ui/kit/text.h"

namespace norvane {
namespace {

// Where a field's heading or box differs from the default: its conflict label, "edit-<column>", 1 to 4 lines.
struct FieldLook {
    std::string_view column;
    const char* heading;  // nullptr: the default
    const char* editName;
    int minLines;
    int maxLines;
};

// A column not listed here keeps the defaults.
constexpr FieldLook fieldLooks[] = {
    {"notes", nullptr, "edit-notes", 2, 5},
    {"individual_restrictions", "Индивидуальные ограничения", "edit-restrictions", 1, 4},
};

// The check for an empty text matters, as it has no first character to index.
QString upperFirst(QString text) {
    if (!text.isEmpty()) text[0] = text[0].toUpper();
    return text;
}

std::vector<FreeCardField> collectFreeFields() {
    std::vector<FreeCardField> fields;
    // The lambda is instantiated for each member type, which lets the type be tested at compile
    // time below.
    forEachCardField([&fields](const ColumnSpec& column, auto member) {
        using Value = std::remove_cvref_t<decltype(std::declval<const Device&>().*member)>;
        const std::string_view token = column.fieldToken;
        const auto slot = std::find_if(freeTextSlots.begin(), freeTextSlots.end(),
                                       [token](const FreeTextSlot& free) { return free.field == token; });
        if (slot == freeTextSlots.end()) return;
        // Has to be a compile-time test: a pointer to a member of another type could not
        // initialise value, so the body must not be compiled for it.
        if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
            FreeCardField field{.field = slot->field,
                                .heading = upperFirst(qs(conflictFieldLabel(column.sqlName))),
                                .editName = QStringLiteral("edit-") + qs(std::string(column.sqlName)),
                                .minLines = 1,
                                .maxLines = 4,
                                .value = member,
                                .edit = slot->member};
            for (const FieldLook& look : fieldLooks) {
                if (look.column != column.sqlName) continue;
                // A null heading keeps the default one: "notes" changes only its line counts,
                // while "individual_restrictions" also gets its own heading and the shorter name
                // "edit-restrictions".
                if (look.heading) field.heading = QString::fromUtf8(look.heading);
                field.editName = QString::fromUtf8(look.editName);
                field.minLines = look.minLines;
                field.maxLines = look.maxLines;
            }
            fields.push_back(std::move(field));
        }
    });
    return fields;
}

}  // namespace

const std::vector<FreeCardField>& freeCardFields() {
    // Collected on the first call; the returned reference stays valid until the program ends.
    static const std::vector<FreeCardField> fields = collectFreeFields();
    return fields;
}

}  // namespace norvane
