#pragma once

// The state of the device card without its widgets: what one complete load read (the device, where it
// stands, what stands in it, its history page and its files), the history's relations and filter, and the
// generations that drop a late answer. The card forwards every gesture here, runs the read it asks for,
// hands the answer back and draws what the state then holds; a test drives the same object without any
// widget or thread.

#include <QDate>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/register.h"

namespace norvane {

// The card shows the first entries of the history only; there is no control to see more.
inline constexpr std::size_t cardHistoryLimit = 100;

struct HistoryPage {
    // Dated entries newest first, then undated ones; at most cardHistoryLimit.
    std::vector<HistoryEntry> entries;
    // Every type present for the relations, whatever the filter and the limit.
    std::vector<std::string> types;
    std::int64_t undatedHidden = 0;
    // What the read found of the whole history, kept with the card so that a change of the filter or the
    // relations reads only the page's entries while nothing has changed.
    std::shared_ptr<const HistoryOutline> outline;
    // How many entries the filter lets through, of which entries holds the first.
    std::int64_t matching = 0;
};

struct CardContent {
    // None when no device has the id.
    std::optional<DeviceDetails> details;
    // Nearest parent first.
    std::vector<Device> parentChain;
    std::optional<AssemblyMembership> membership;
    std::vector<ProjectReach> reach;
    std::vector<CompositionEntry> compositionNow;
    std::vector<PlacementPeriod> placements;
    HistoryPage history;
    std::vector<Attachment> attachments;
    // The blobs recorded as here whose content file is gone from the store.
    std::set<std::string> lostContent;
};

// One complete load: everything the card shows, its first history page with the relations and filter of
// the moment it started.
struct CardLoad {
    std::uint64_t generation = 0;
    std::uint64_t historyGeneration = 0;
    std::string deviceId;
    std::set<Relation> relations;
    HistoryFilter filter;
};

// One reload of the history alone.
struct HistoryLoad {
    std::uint64_t generation = 0;
    Device device;
    std::set<Relation> relations;
    HistoryFilter filter;
    // The outline the card holds, taken again when it still holds.
    std::shared_ptr<const HistoryOutline> outline;
};

// The reads behind a load, on the register's worker, one after another.
// Of the attachments recorded as here, the blobs whose content file the store no longer has.
std::set<std::string> lostContentOf(const Register& reg, const std::vector<Attachment>& attachments);
CardContent readCard(const Register& reg, const CardLoad& load);
HistoryPage readHistory(const Register& reg, const Device& device, const std::set<Relation>& relations,
                        const HistoryFilter& filter, std::shared_ptr<const HistoryOutline> kept = {});

enum class CardBody {
    // The first load has not answered yet.
    waiting,
    // The first load failed: its message and a way to try again.
    failed,
    // No device has the id.
    missing,
    card,
};

class DeviceCardState {
  public:
    explicit DeviceCardState(std::string deviceId);

    // Starts a complete load; an answer of any load started before it is dropped from then on.
    CardLoad load();
    // False when a newer load was started meanwhile: the answer is dropped. Its history page is taken only
    // while no history reload was started after the load began.
    bool apply(const CardLoad& load, CardContent content);
    // True when the failure is the current load's; the first load's failure becomes the body's message,
    // a later one leaves the shown content as it was.
    bool fail(const CardLoad& load, const QString& message);

    // History gestures; each returns the reload it needs (none while no device is held).
    std::optional<HistoryLoad> toggleRelation(Relation relation, bool selected);
    std::optional<HistoryLoad> setFilter(HistoryFilter filter);
    std::optional<HistoryLoad> toggleType(const std::string& type, bool selected);
    std::optional<HistoryLoad> setRange(QDate first, QDate last);
    std::optional<HistoryLoad> clearFilter();
    std::optional<HistoryLoad> reloadHistory();
    // False for an answer a newer history read (a reload or a complete load) has superseded.
    bool applyHistory(const HistoryLoad& load, HistoryPage page);
    bool failHistory(const HistoryLoad& load, const QString& message);

    const std::string& deviceId() const { return deviceId_; }
    CardBody body() const;
    // "Устройство" while no device is held.
    QString title() const;
    const std::optional<DeviceDetails>& details() const { return details_; }
    const Device* device() const { return details_ ? &details_->summary.device : nullptr; }
    bool archived() const;
    const CardContent& content() const { return content_; }
    const QString& loadError() const { return loadError_; }

    const std::set<Relation>& relations() const { return relations_; }
    const HistoryFilter& filter() const { return filter_; }
    const HistoryPage& history() const { return content_.history; }
    // The filter's chips: the types present, by code in plain text order.
    std::vector<std::string> typeChips() const;
    // "любой период", or "с " + first day + " по " + last day, a missing day written "…".
    QString rangeLabel() const;
    // The text of an empty list: "записей нет", or "по фильтру записей нет" under a filter.
    QString emptyHistoryText() const;
    // The message of a failed history read, empty while none failed.
    const QString& historyError() const { return historyError_; }

  private:
    std::optional<HistoryLoad> historyLoad();

    std::string deviceId_;
    std::uint64_t generation_ = 0;
    std::uint64_t historyGeneration_ = 0;
    bool answered_ = false;
    QString loadError_;
    std::optional<DeviceDetails> details_;
    CardContent content_;
    std::set<Relation> relations_ = {Relation::own, Relation::child, Relation::parent};
    HistoryFilter filter_;
    QString historyError_;
};

// A picked calendar day, and back.
CalendarDay calendarDayOfDate(QDate date);
QDate dateOfCalendarDay(CalendarDay day);

}  // namespace norvane
