/*
 * Reads what the device card shows and decides which answers may still change it. A complete load
 * and a history reload each carry a number from the state, and an answer is taken only while its
 * number is the latest. A complete load raises both counters and a history reload raises only the
 * second, so a slow complete load can still deliver the device while its history page is put
 * aside. The counters are plain members without a lock, so one thread has to make the calls on the
 * state.
 */
#include "ui/card/device_card_state.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/errors.h"
#include "ui/kit/date_pickers.h"

namespace norvane {

// The outline found by this read leaves in page.outline, and historyLoad sends it along with the
// next reload as kept. readCard passes none, so a complete load starts without an earlier outline.
HistoryPage readHistory(const Register& reg, const Device& device, const std::set<Relation>& relations,
                        const HistoryFilter& filter, std::shared_ptr<const HistoryOutline> kept) {
    // One read of the whole history gives all three answers, and the card keeps what it found.
    HistoryOverview overview =
        reg.history().overview(device, relations, filter, cardHistoryLimit, std::move(kept));
    HistoryPage page;
    page.entries = std::move(overview.entries);
    page.types = std::move(overview.types);
    page.undatedHidden = overview.undatedHidden;
    page.outline = std::move(overview.outline);
    page.matching = overview.matching;
    return page;
}

// Without a file store nothing is reported as lost. Attachments may share a blob, and one already
// found lost is not looked up again.
std::set<std::string> lostContentOf(const Register& reg, const std::vector<Attachment>& attachments) {
    std::set<std::string> lost;
    const std::optional<StoredFiles> files = reg.storedFiles();
    if (!files) return lost;
    for (const Attachment& attachment : attachments) {
        if (!attachment.isAvailable() || lost.count(attachment.blob.id)) continue;
        std::error_code failed;
        try {
            // A missing file gives false with no error code and counts as lost. A failed check,
            // such as a folder that cannot be read, sets the code and leaves the blob out, because
            // its state is unknown.
            if (!std::filesystem::exists(files->fileOf(attachment.blob), failed) && !failed)
                lost.insert(attachment.blob.id);
        } catch (const FileStoreError&) {
            // A storage key the store refuses names no file here, and no download could name one either.
        }
    }
    return lost;
}

CardContent readCard(const Register& reg, const CardLoad& load) {
    CardContent content;
    content.details = reg.devices().details(load.deviceId);
    // Without a device the remaining reads are skipped, and the empty details tell apply that
    // nothing was found.
    if (!content.details) return content;
    AssemblyQueries assembly = reg.assembly();
    content.parentChain = assembly.parentChainNow(load.deviceId);
    content.membership = assembly.currentMembership(load.deviceId);
    content.reach = reg.projects().reachOf(load.deviceId);
    content.compositionNow = assembly.compositionNow(load.deviceId);
    content.placements = assembly.placements(load.deviceId);
    content.history = readHistory(reg, content.details->summary.device, load.relations, load.filter);
    content.attachments = reg.attachments().ofDevice(load.deviceId);
    content.lostContent = lostContentOf(reg, content.attachments);
    return content;
}

DeviceCardState::DeviceCardState(std::string deviceId) : deviceId_(std::move(deviceId)) {}

CardLoad DeviceCardState::load() {
    // Clearing the message before the first answer turns body() from failed back to waiting, so a
    // retry shows as a load in progress.
    if (!answered_) loadError_.clear();
    // A complete load reads the history too, so it supersedes every history reload begun before it.
    return CardLoad{++generation_, ++historyGeneration_, deviceId_, relations_, filter_};
}

// An answer without a device still sets answered_, which is how body() tells missing from waiting.
bool DeviceCardState::apply(const CardLoad& load, CardContent content) {
    if (load.generation != generation_) return false;
    answered_ = true;
    loadError_.clear();
    // A device gone since an earlier load keeps showing what that load read.
    if (!content.details) return true;
    details_ = content.details;
    HistoryPage history = std::move(content_.history);
    // Example: the second complete load carries history number 2, and a filter change during it
    // starts reload 3. The numbers differ, so the device is replaced while the held page and any
    // history error stay for reload 3 to settle.
    const bool historyCurrent = load.historyGeneration == historyGeneration_;
    content_ = std::move(content);
    if (!historyCurrent) {
        content_.history = std::move(history);
    } else {
        historyError_.clear();
    }
    return true;
}

bool DeviceCardState::fail(const CardLoad& load, const QString& message) {
    if (load.generation != generation_) return false;
    // body() tells failed from waiting by this text alone, so the message must not be empty.
    if (!answered_) loadError_ = message;
    return true;
}

// Callers change the relations or the filter first. With no device held that choice is still kept,
// and the next complete load carries it.
std::optional<HistoryLoad> DeviceCardState::historyLoad() {
    if (!details_) return std::nullopt;
    return HistoryLoad{++historyGeneration_, details_->summary.device, relations_, filter_,
                       content_.history.outline};
}

std::optional<HistoryLoad> DeviceCardState::toggleRelation(Relation relation, bool selected) {
    if (selected) {
        relations_.insert(relation);
    } else {
        relations_.erase(relation);
    }
    return historyLoad();
}

std::optional<HistoryLoad> DeviceCardState::setFilter(HistoryFilter filter) {
    filter_ = std::move(filter);
    return historyLoad();
}

std::optional<HistoryLoad> DeviceCardState::toggleType(const std::string& type, bool selected) {
    // The filter is replaced as a whole, so the types are copied, changed and joined with the
    // unchanged range.
    std::set<std::string> types = filter_.types();
    if (selected) {
        types.insert(type);
    } else {
        types.erase(type);
    }
    return setFilter(HistoryFilter(std::move(types), filter_.from(), filter_.to()));
}

std::optional<HistoryLoad> DeviceCardState::setRange(QDate first, QDate last) {
    // Days picked backwards are put in order: 10 May and 3 May become 3 to 10 May. An invalid date
    // leaves its side open, so two invalid dates remove the range and keep the types.
    if (first.isValid() && last.isValid() && last < first) std::swap(first, last);
    std::optional<CalendarDay> from;
    std::optional<CalendarDay> to;
    if (first.isValid()) from = calendarDayOfDate(first);
    if (last.isValid()) to = calendarDayOfDate(last);
    return setFilter(HistoryFilter(filter_.types(), from, to));
}

std::optional<HistoryLoad> DeviceCardState::clearFilter() { return setFilter(HistoryFilter()); }

std::optional<HistoryLoad> DeviceCardState::reloadHistory() { return historyLoad(); }

bool DeviceCardState::applyHistory(const HistoryLoad& load, HistoryPage page) {
    if (load.generation != historyGeneration_) return false;
    content_.history = std::move(page);
    historyError_.clear();
    return true;
}

bool DeviceCardState::failHistory(const HistoryLoad& load, const QString& message) {
    if (load.generation != historyGeneration_) return false;
    // The page read earlier stays in place beside the message.
    historyError_ = message;
    return true;
}

CardBody DeviceCardState::body() const {
    // A held device comes first, so a later load that fails or finds nothing does not take the
    // card away.
    if (details_) return CardBody::card;
    if (!answered_) return loadError_.isEmpty() ? CardBody::waiting : CardBody::failed;
    return CardBody::missing;
}

QString DeviceCardState::title() const {
    if (!details_) return QStringLiteral("Устройство");
    return QString::fromStdString(details_->summary.device.displayName);
}

bool DeviceCardState::archived() const { return details_ && details_->summary.device.archivedAt.has_value(); }

std::vector<std::string> DeviceCardState::typeChips() const {
    std::vector<std::string> types = content_.history.types;
    // std::unique drops only equal neighbours, so the sort has to come before it.
    std::sort(types.begin(), types.end());
    types.erase(std::unique(types.begin(), types.end()), types.end());
    return types;
}

QString DeviceCardState::rangeLabel() const {
    if (!filter_.from() && !filter_.to()) return QStringLiteral("любой период");
    auto day = [](const std::optional<CalendarDay>& value) {
        return value ? dayText(dateOfCalendarDay(*value)) : QStringLiteral("…");
    };
    return QStringLiteral("с ") + day(filter_.from()) + QStringLiteral(" по ") + day(filter_.to());
}

QString DeviceCardState::emptyHistoryText() const {
    return filter_.isEmpty() ? QStringLiteral("записей нет") : QStringLiteral("по фильтру записей нет");
}

// The date must be valid: an invalid QDate has month 0 and day 0, which name no calendar day.
// setRange checks before it calls.
CalendarDay calendarDayOfDate(QDate date) {
    return CalendarDay{std::chrono::year{date.year()} / std::chrono::month{unsigned(date.month())} /
                       std::chrono::day{unsigned(date.day())}};
}

QDate dateOfCalendarDay(CalendarDay day) {
    const std::chrono::year_month_day fields{day};
    return QDate(int(fields.year()), int(unsigned(fields.month())), int(unsigned(fields.day())));
}

}  // namespace norvane
