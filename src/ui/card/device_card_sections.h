#pragma once

// The sections of the device card that show the device's own record and its journal: the archived
// banner, the head, the details and the history with its filter bar. Each is built from what the card
// loaded and changes nothing itself; the history's gestures go back to the card.

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/card/device_card_state.h"

namespace norvane {

QWidget* buildArchivedBanner();
// Name, identifier chips, technical status, type, location and manufacturing date.
QWidget* buildHead(const DeviceDetails& details);
// The "Подробнее" tile of the free texts; none when every text is blank.
QWidget* buildDetails(const DeviceDetails& details);

// The label of an identifier: "Серийный № " + code for a serial number, the code alone otherwise.
QString identifierLabel(const DeviceIdentifier& identifier);
bool isRetiredIdentifier(const DeviceIdentifier& identifier);

struct HistoryActions {
    std::function<void(Relation, bool selected)> toggleRelation;
    std::function<void(const std::string& type, bool selected)> toggleType;
    // Opens the range picker over the anchor.
    std::function<void(QWidget* anchor)> pickRange;
    std::function<void()> clearFilter;
    // Given only for an editable card whose correction sheet exists.
    std::function<void(const HistoryEntry&)> correct;
    std::function<void()> retry;
};

QWidget* buildHistory(const DeviceCardState& state, bool editable, const HistoryActions& actions);

// The texts of one history tile, as the tile shows them; tests read them too.
struct HistoryTileTexts {
    QString type;
    QString date;
    bool doubtfulDate = false;
    std::optional<QString> title;
    std::optional<QString> description;
    std::optional<QString> statusChange;
    std::vector<QString> tags;
    // "исправлено: N" and its lines; none when no correction applies.
    std::optional<QString> correctionsTitle;
    std::vector<QString> correctionLines;
};
HistoryTileTexts historyTileTexts(const HistoryEntry& entry);

// Opens a pop-up calendar under anchor for one day (range false) or for a range of two days picked one
// after the other; days from 1 January 2000 to the end of the year after this one.
void openDayPicker(QWidget* anchor, const QString& key, QDate shown, std::function<void(QDate)> picked);
void openRangePicker(QWidget* anchor, const QString& key, QDate first, QDate last,
                     std::function<void(QDate, QDate)> picked);

}  // namespace norvane
