/*
 * Turns a conflict case and the JSON maps of its fields into Russian text for display. title picks
 * a wording by the kind of operation, message by the kind of support the case has, and value by
 * the name of the field, with helpers that read dates and look up names. The id-to-name tables are
 * loaded once into the object, so the texts are built afterwards without the register. Values of
 * an unexpected shape mostly fall back to a dash or a general word.
 */
#include "ui/sync/conflict_text.h"

#include <QStringList>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/errors.h"
#include "common/text.h"
#include "domain/partial_dates.h"
#include "domain/vocabulary.h"
#include "ui/kit/text.h"
#include "ui/shell/dates.h"

namespace norvane {
namespace {

// Stands for a value that is missing or cannot be read, unlike «неизвестна», which says that the
// date itself is not known.
const QString dash = QStringLiteral("—");

// A text as it stands, anything else as compact JSON.
QString textForm(const Json& value) {
    return qs(value.is_string() ? value.get<std::string>() : dumpJson(value));
}

// A project title's member: "?" when missing or null.
QString projectMember(const Json& payload, const char* member) {
    const Json& value = memberOrNull(payload, member);
    return value.is_null() ? QStringLiteral("?") : textForm(value);
}

// A part of a manufacturing date from a server's answer. Absent and null are a missing part; anything
// that is not a whole number within int (a fraction, 1e300, a text) makes the whole date unreadable.
struct DatePart {
    std::optional<int> value;
    bool readable = true;
};

// A whole number is accepted in either JSON form: 2021 and 2021.0 both give 2021, while 2021.5 and
// "2021" are unreadable.
DatePart datePart(const Json& values, const char* member) {
    const Json& raw = memberOrNull(values, member);
    // The default part is readable and has no value, which callers tell apart from an unreadable
    // one.
    if (raw.is_null()) return {};
    if (!raw.is_number()) return {.readable = false};
    if (raw.is_number_float()) {
        const double number = raw.get<double>();
        // Checked before any conversion: a double beyond the integer range converts to nothing defined.
        if (!std::isfinite(number) || number != std::trunc(number) || std::fabs(number) > 1e6)
            return {.readable = false};
        return {.value = int(number)};
    }
    const auto whole = jsonToInt64(raw);
    // The same limit of a million as for fractions keeps the narrowing to int below within range.
    if (!whole || *whole < -1000000 || *whole > 1000000) return {.readable = false};
    return {.value = int(*whole)};
}

// One unreadable part spoils the whole date. With all three parts absent the date is unknown; a
// month or a day without a year gives a dash, since it cannot be placed.
QString manufacturedText(const Json& values) {
    const DatePart year = datePart(values, "manufactured_year");
    const DatePart month = datePart(values, "manufactured_month");
    const DatePart day = datePart(values, "manufactured_day");
    if (!year.readable || !month.readable || !day.readable) return dash;
    // Only a JSON true marks an estimate; a missing member, 1 or "true" does not.
    const bool estimated = memberOrNull(values, "manufactured_date_is_estimated") == Json(true);
    if (!year.value) return month.value || day.value ? dash : QStringLiteral("неизвестна");
    // The date's own rules (year 1900 to 2200, month 1 to 12, a day the month has) before it is formatted.
    try {
        // Built only for the checks of its constructor and then dropped: 30 February 2021 is
        // refused here and shown as a dash.
        ManufacturedDate(year.value, month.value, day.value, false);
    } catch (const OperationRefused&) {
        return dash;
    }
    return formatPartialDate(year.value, month.value, day.value, estimated, QStringLiteral("неизвестна"));
}

// A missing precision is read as "unknown", and that or a missing occurred_at gives «неизвестна».
// A value that is not an object, or a time that does not parse, gives a dash.
QString eventDateText(const Json& value) {
    if (!value.is_object()) return dash;
    const Json& precisionValue = memberOrNull(value, "precision");
    const std::string precisionText =
        precisionValue.is_null() ? std::string("unknown") : textForm(precisionValue).toStdString();
    const DatePrecision precision = parseDatePrecision(precisionText);
    const auto occurredAt = textMemberOf(value, "occurred_at");
    if (!occurredAt || precision == DatePrecision::unknown) return QStringLiteral("неизвестна");
    const auto instant = parseInstant(*occurredAt);
    if (!instant) return dash;
    return formatDate(*instant, precision, memberOrNull(value, "estimated") == Json(true));
}

// none is for a value that is no text, null included; unknown is for an id that the loaded names
// do not contain.
QString namedOr(const std::map<std::string, std::string>& names, const Json& value, const QString& unknown,
                const QString& none) {
    if (!value.is_string()) return none;
    const auto found = names.find(value.get<std::string>());
    return found == names.end() ? unknown : qs(found->second);
}

}  // namespace

ConflictText ConflictText::load(const Register& reg) { return ConflictText(ConflictNames::load(reg)); }

// Without an id the result is the general word; an id that is not in the loaded names gets its own
// wording, so the raw id is not shown.
QString ConflictText::deviceName(const std::optional<std::string>& deviceId) const {
    if (!deviceId) return QStringLiteral("карточка");
    const auto found = names_.devices.find(*deviceId);
    return found == names_.devices.end() ? QStringLiteral("неизвестная карточка") : qs(found->second);
}

QString ConflictText::named(const Json& payload, const char* member) const {
    const Json& value = memberOrNull(payload, member);
    return value.is_string() ? deviceName(value.get<std::string>()) : QStringLiteral("карточка");
}

// Kinds that name two devices or a project are handled one by one; the others share the form of a
// heading and the quoted device. A kind found in neither place is still shown, as its raw name, a
// colon and the device.
QString ConflictText::title(const ConflictCase& conflict) const {
    const Json& payload = conflict.payload;
    const std::string& kind = conflict.row.kind;
    const QString device = deviceName(conflict.deviceId());
    // Puts quotation marks round name only, so a tail with a second name brings its own:
    // "Установка «A» в «B»".
    const auto quoted = [](const QString& head, const QString& name, const QString& tail = {}) {
        return head + QStringLiteral("«") + name + QStringLiteral("»") + tail;
    };
    if (kind == "install")
        return quoted(QStringLiteral("Установка "), named(payload, "child_device_id"),
                      QStringLiteral(" в «") + named(payload, "parent_device_id") + QStringLiteral("»"));
    if (kind == "remove") return quoted(QStringLiteral("Снятие "), named(payload, "child_device_id"));
    if (kind == "replace")
        return quoted(QStringLiteral("Замена "), named(payload, "old_child_device_id"),
                      QStringLiteral(" на «") + named(payload, "new_child_device_id") + QStringLiteral("»"));
    if (kind == "create_project")
        return quoted(QStringLiteral("Новый проект "), projectMember(payload, "name"));
    if (kind == "update_project") {
        // A label in the payload wins over the name; a project with neither is shown as "?".
        const bool hasLabel = !memberOrNull(payload, "label").is_null();
        return quoted(QStringLiteral("Правка проекта "), projectMember(payload, hasLabel ? "label" : "name"));
    }
    if (kind == "assign_to_project")
        return quoted(QStringLiteral("Назначение "), device, QStringLiteral(" проекту"));
    static const std::map<std::string, QString> heads = {
        {"update_device", QStringLiteral("Правка карточки ")},
        {"device_event", QStringLiteral("Запись в карточке ")},
        {"correct_event", QStringLiteral("Исправление записи в ")},
        {"create_device", QStringLiteral("Новая карточка ")},
        {"archive_device", QStringLiteral("Архивация ")},
        {"restore_device", QStringLiteral("Возврат из архива ")},
        {"change_code", QStringLiteral("Смена кода ")},
        {"add_identifier", QStringLiteral("Добавление кода ")},
        {"retire_identifier", QStringLiteral("Вывод кода ")},
        {"unassign_from_project", QStringLiteral("Снятие назначения проекту ")},
    };
    if (const auto head = heads.find(kind); head != heads.end()) return quoted(head->second, device);
    return quoted(qs(kind) + QStringLiteral(": "), device);
}

QString ConflictText::message(const ConflictCase& conflict) const {
    QStringList labels;
    // In lower case, because the labels stand in the middle of a sentence here, while fieldLabel
    // returns them ready for a heading.
    for (const ConflictField& field : conflict.fields) labels << fieldLabel(field.field).toLower();
    switch (conflict.support) {
        case ConflictSupport::cardFields:
            return QStringLiteral("С другого устройства уже изменено: ") + labels.join(QStringLiteral(", ")) +
                   QStringLiteral(". Применить вашу правку автоматически нельзя.");
        case ConflictSupport::entryStatus:
            return QStringLiteral(
                "Техническое состояние карточки уже изменено с другого устройства. Запись сохранится в любом "
                "случае.");
        case ConflictSupport::correction:
            return QStringLiteral("Эту запись уже исправили с другого устройства: ") +
                   labels.join(QStringLiteral(", ")) + QStringLiteral(".");
        case ConflictSupport::other:
            // Leaves the switch for the conflict's own message, the fallback below it.
            break;
    }
    return qs(conflict.message());
}

QString ConflictText::fieldLabel(const std::string& field) {
    // A card column without a conflict label of its own is headed by its card label.
    QString label = qs(conflictFieldLabel(field));
    // A label equal to the field's own name is a raw identifier and keeps its case. The check for
    // an empty one protects the access to the first character.
    if (label != qs(field) && !label.isEmpty()) label[0] = label[0].toUpper();
    return label;
}

// Fields with a special form come first; the rest show the first of their columns. A manufacturing
// date gets the whole map because its year, month and day are separate members.
QString ConflictText::value(const ConflictField& field, const Json& values) const {
    const std::string& name = field.field;
    if (name == "manufactured") return manufacturedText(values);
    if (name == "technical_status") {
        const auto status = textMemberOf(values, "technical_status");
        return status ? qs(technicalStatusLabel(*status)) : dash;
    }
    if (name == "current_location_id")
        return namedOr(names_.locations, memberOrNull(values, "current_location_id"),
                       QStringLiteral("неизвестное место"), QStringLiteral("не указано"));
    if (name == "device_type_id")
        return namedOr(names_.types, memberOrNull(values, "device_type_id"),
                       QStringLiteral("неизвестный тип"), QStringLiteral("не указан"));
    if (name == "occurred") return eventDateText(memberOrNull(values, "occurred"));
    // Must stay ahead of front(), which is undefined on an empty list.
    if (field.columns.empty()) return dash;
    const Json& raw = memberOrNull(values, field.columns.front());
    if (raw.is_null()) return dash;
    // Text is trimmed first, so one made of spaces alone ends as a dash and not as a blank place
    // on the page.
    const QString shown = raw.is_string() ? qs(trimText(raw.get<std::string>())) : textForm(raw);
    return shown.isEmpty() ? dash : shown;
}

}  // namespace norvane
