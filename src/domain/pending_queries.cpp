#include "domain/pending_queries.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "data/app_database.h"
#include "data/read_frame.h"
#include "data/search_index.h"
#include "data/sql_rules.h"
#include "domain/flat_payload.h"
#include "domain/vocabulary.h"

namespace norvane {

namespace {

std::string_view labelOf(OutboxStatus status) {
    switch (status) {
        case OutboxStatus::pending:
            return "ожидает отправки";
        case OutboxStatus::sending:
            return "отправляется";
        case OutboxStatus::confirmed:
            return "подтверждено сервером";
        case OutboxStatus::conflict:
            return "конфликт: нужно решение";
        case OutboxStatus::failedRetryable:
            return "не отправлено, будет повтор";
        case OutboxStatus::failedPermanent:
            return "отклонено сервером";
    }
    return {};
}

std::string_view labelOf(OutboxKind kind) {
    switch (kind) {
        case OutboxKind::deviceEvent:
            return "Запись в журнале";
        case OutboxKind::install:
            return "Установка в сборку";
        case OutboxKind::remove:
            return "Снятие из сборки";
        case OutboxKind::replace:
            return "Замена в сборке";
        case OutboxKind::createDevice:
            return "Новый экземпляр";
        case OutboxKind::updateDevice:
            return "Правка карточки";
        case OutboxKind::addIdentifier:
            return "Новый код";
        case OutboxKind::changeCode:
            return "Смена основного кода";
        case OutboxKind::retireIdentifier:
            return "Код выведен из обращения";
        case OutboxKind::correctEvent:
            return "Исправление записи";
        case OutboxKind::archiveDevice:
            return "Убрана в архив";
        case OutboxKind::restoreDevice:
            return "Возвращена из архива";
        case OutboxKind::attachment:
            return "Файл";
        case OutboxKind::detachAttachment:
            return "Открепление файла";
        case OutboxKind::createProject:
            return "Новый проект";
        case OutboxKind::updateProject:
            return "Правка проекта";
        case OutboxKind::assignToProject:
            return "Назначение проекту";
        case OutboxKind::unassignFromProject:
            return "Снятие назначения проекту";
    }
    return {};
}

}  // namespace

bool PendingOperation::needsPerson() const {
    const auto known = outboxStatusOf(status);
    return known == OutboxStatus::conflict || known == OutboxStatus::failedPermanent;
}

std::string pendingStatusLabel(OutboxStatus status) { return std::string(labelOf(status)); }
std::string pendingKindLabel(OutboxKind kind) { return std::string(labelOf(kind)); }

std::string pendingStatusLabel(std::string_view status) {
    const auto known = outboxStatusOf(status);
    return known ? pendingStatusLabel(*known) : std::string(status);
}

std::string pendingKindLabel(std::string_view kind) {
    const auto known = outboxKindOf(kind);
    return known ? pendingKindLabel(*known) : std::string(kind);
}

namespace {

std::optional<std::string_view> textOf(const Json& object, std::string_view key) {
    return textViewMemberOf(object, key);
}

std::optional<std::string_view> textOf(const FlatObject& object, std::string_view key) {
    const FlatMember* member = object.find(key);
    if (member == nullptr || member->kind != FlatKind::text) return std::nullopt;
    return object.valueOf(*member);
}

// The members the summaries read, of a payload parsed in full (the payload is an object).
class JsonMembers {
  public:
    explicit JsonMembers(const Json& payload) : payload_(payload) {}

    // A text member, as textMemberOf takes it.
    std::optional<std::string_view> text(std::string_view key) const { return textOf(payload_, key); }
    // A value that is present and not null, written as text: a text as it stands, anything else as JSON.
    std::optional<std::string> valueText(std::string_view key) const {
        const Json* member = memberOf(payload_, key);
        if (member == nullptr || member->is_null()) return std::nullopt;
        return member->is_string() ? member->get<std::string>() : dumpJson(*member);
    }
    bool hasObject(std::string_view key) const {
        const Json* member = memberOf(payload_, key);
        return member != nullptr && member->is_object();
    }
    // The keys of the object member `key`, in their order.
    template <class Visit>
    void forEachKeyIn(std::string_view key, Visit&& visit) const {
        for (const auto& [name, value] : memberOf(payload_, key)->items()) visit(std::string_view(name));
    }
    bool hasIn(std::string_view key, std::string_view member) const {
        return memberOf(*memberOf(payload_, key), member) != nullptr;
    }
    std::optional<std::string_view> textIn(std::string_view key, std::string_view member) const {
        return textOf(*memberOf(payload_, key), member);
    }

  private:
    const Json& payload_;
};

// The same members of a payload of the plain shape, read in place.
class FlatMembers {
  public:
    explicit FlatMembers(FlatObject payload) : payload_(payload) {}

    std::optional<std::string_view> text(std::string_view key) const { return textOf(payload_, key); }
    std::optional<std::string> valueText(std::string_view key) const {
        const FlatMember* member = payload_.find(key);
        if (member == nullptr || member->kind == FlatKind::null) return std::nullopt;
        if (member->kind != FlatKind::object) return std::string(payload_.valueOf(*member));
        // The compact JSON of an object of texts without escapes, integers and words.
        const FlatObject inner = payload_.inner(*member);
        std::string out = "{";
        inner.forEach([&](const FlatMember& item) {
            if (out.size() > 1) out += ',';
            out.append("\"").append(inner.keyOf(item)).append("\":");
            if (item.kind == FlatKind::text) {
                out.append("\"").append(inner.valueOf(item)).append("\"");
            } else {
                out.append(inner.valueOf(item));
            }
        });
        return out + "}";
    }
    bool hasObject(std::string_view key) const {
        const FlatMember* member = payload_.find(key);
        return member != nullptr && member->kind == FlatKind::object;
    }
    template <class Visit>
    void forEachKeyIn(std::string_view key, Visit&& visit) const {
        const FlatObject inner = payload_.inner(*payload_.find(key));
        inner.forEach([&](const FlatMember& item) { visit(inner.keyOf(item)); });
    }
    bool hasIn(std::string_view key, std::string_view member) const {
        return payload_.inner(*payload_.find(key)).find(member) != nullptr;
    }
    std::optional<std::string_view> textIn(std::string_view key, std::string_view member) const {
        return textOf(payload_.inner(*payload_.find(key)), member);
    }

  private:
    FlatObject payload_;
};

std::string joinedText(std::string_view first, std::string_view between, std::string_view second) {
    std::string out;
    out.reserve(first.size() + between.size() + second.size());
    return out.append(first).append(between).append(second);
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

template <class Members>
std::optional<std::string> detailOf(std::optional<OutboxKind> kind, const Members& payload) {
    if (kind == OutboxKind::updateDevice) {
        if (!payload.hasObject("changes")) return std::nullopt;
        std::vector<std::string> labels;
        payload.forEachKeyIn("changes", [&](std::string_view key) {
            std::string label = deviceFieldLabel(key);
            if (std::find(labels.begin(), labels.end(), label) == labels.end())
                labels.push_back(std::move(label));
        });
        if (labels.empty()) return std::nullopt;
        std::string text = "изменено: ";
        for (size_t i = 0; i < labels.size(); ++i) text += (i == 0 ? "" : ", ") + labels[i];
        return text;
    }
    if (kind == OutboxKind::changeCode) {
        const auto newCode = payload.valueText("new_code");
        if (!newCode) return std::nullopt;
        if (const auto oldCode = payload.valueText("old_code")) return *oldCode + " → " + *newCode;
        return newCode;
    }
    if (kind == OutboxKind::addIdentifier) {
        if (const auto code = payload.valueText("code")) return "+ " + *code;
        return std::nullopt;
    }
    if (kind == OutboxKind::retireIdentifier) return payload.valueText("code");
    if (kind == OutboxKind::correctEvent) {
        if (!payload.hasObject("fields")) return std::nullopt;
        const bool text = payload.hasIn("fields", "description");
        const bool date = payload.hasIn("fields", "occurred");
        if (text && date) return "текст и дата";
        if (text) return "текст";
        if (date) return "дата";
        return std::nullopt;
    }
    if (kind == OutboxKind::attachment || kind == OutboxKind::detachAttachment) {
        const auto fileName = payload.text("file_name");
        if (!fileName || fileName->empty()) return std::nullopt;
        return joinedText("файл «", *fileName, "»");
    }
    if (kind == OutboxKind::deviceEvent) {
        if (!payload.hasObject("status_change")) return std::nullopt;
        const auto status = payload.textIn("status_change", "new");
        if (!status) return std::nullopt;
        return "состояние → " + technicalStatusLabel(*status);
    }
    return std::nullopt;
}

template <class Field>
void columnOf(const Database::RawRow& row, int index, const TableSpec& spec, const char* column,
              Field& field) {
    table_detail::fieldFromSql(row.value(index), spec, *spec.column(column), field);
}

// A text column taken in place; a value of another kind as the table layer reads it.
template <class Field>
void textColumnOf(const Database::RawRow& row, int index, const TableSpec& spec, const char* column,
                  Field& field) {
    if (row.isText(index)) {
        field = std::string(row.text(index));
    } else {
        columnOf(row, index, spec, column, field);
    }
}

// Ids looked up by the text a statement hands over, without a copy of it.
struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};
template <class Value>
using ById = std::unordered_map<std::string, Value, IdHash, std::equal_to<>>;

// What a link gives a summary that lacks its ids.
struct LinkEnds {
    std::string projectId;
    std::string deviceId;
};

// The names and links the summaries need, each kind read in one statement whatever the number of rows;
// the devices' names from the search's index when it can answer, with no statement at all.
struct Names {
    const SearchIndex* index = nullptr;
    ById<std::string> devices;
    ById<std::string> projects;
    ById<LinkEnds> links;

    std::optional<std::string_view> deviceName(std::string_view deviceId) const {
        if (index != nullptr) {
            // The id looked up in the index, one text per thread reused for every look-up.
            thread_local std::string lookedUp;
            lookedUp.assign(deviceId);
            const std::string* name = index->displayNameOf(lookedUp);
            if (name == nullptr) return std::nullopt;
            return *name;
        }
        const auto found = devices.find(deviceId);
        if (found == devices.end()) return std::nullopt;
        return found->second;
    }
    std::optional<std::string_view> projectName(std::optional<std::string_view> projectId) const {
        if (!projectId) return std::nullopt;
        const auto found = projects.find(*projectId);
        if (found == projects.end()) return std::nullopt;
        return found->second;
    }
};

// Views of the payloads' texts and of the links read, which outlive the look-ups.
using IdSet = std::unordered_set<std::string_view>;

SqlValue idListOf(const IdSet& ids) { return idList(std::vector<std::string>(ids.begin(), ids.end())); }

// The ids the summary of one payload may look up, by the same rules as summaryOf.
// Without `devices` the device ids are not gathered.
template <class Members>
void wantedBy(std::optional<OutboxKind> kind, const Members& payload, IdSet* devices, IdSet& projects,
              IdSet& links) {
    const auto want = [&](IdSet* into, std::string_view key) {
        if (into == nullptr) return;
        if (const auto id = payload.text(key)) into->insert(*id);
    };
    if (kind == OutboxKind::createProject) return;
    if (kind == OutboxKind::updateProject) return want(&projects, "project_id");
    if (kind == OutboxKind::assignToProject || kind == OutboxKind::unassignFromProject) {
        // The link only fills in an id the payload lacks.
        if (!payload.text("project_id") || !payload.text("device_id")) want(&links, "link_id");
        want(&projects, "project_id");
        want(devices, "device_id");
        return;
    }
    if (devices == nullptr) return;
    if (kind == OutboxKind::replace) {
        want(devices, "old_child_device_id");
        want(devices, "new_child_device_id");
    }
    for (const char* key : {"device_id", "child_device_id", "parent_device_id"}) {
        if (const auto id = payload.text(key)) {
            devices->insert(*id);
            return;
        }
    }
}

// A kind this build does not know (none) gets the device summary, when the payload names a device.
template <class Members>
std::optional<std::string> summaryOf(const Names& names, std::optional<OutboxKind> kind,
                                     const Members& payload) {
    if (kind == OutboxKind::replace) {
        const auto oldChild = payload.text("old_child_device_id");
        const auto newChild = payload.text("new_child_device_id");
        if (oldChild && newChild) {
            const auto oldName = names.deviceName(*oldChild);
            const auto newName = names.deviceName(*newChild);
            if (oldName && newName) return joinedText(*oldName, " → ", *newName);
        }
    } else if (kind == OutboxKind::createProject) {
        return owned(payload.text("name"));
    } else if (kind == OutboxKind::updateProject) {
        if (const auto name = names.projectName(payload.text("project_id"))) return std::string(*name);
        return owned(payload.text("name"));
    } else if (kind == OutboxKind::assignToProject || kind == OutboxKind::unassignFromProject) {
        const LinkEnds* link = nullptr;
        if (const auto linkId = payload.text("link_id")) {
            const auto found = names.links.find(*linkId);
            if (found != names.links.end()) link = &found->second;
        }
        auto projectId = payload.text("project_id");
        if (!projectId && link) projectId = link->projectId;
        auto deviceId = payload.text("device_id");
        if (!deviceId && link) deviceId = link->deviceId;
        const auto projectName = names.projectName(projectId);
        const auto deviceName = names.deviceName(deviceId.value_or(std::string_view()));
        if (deviceName && projectName) return joinedText(*deviceName, " → ", *projectName);
        return owned(deviceName ? deviceName : projectName);
    }

    auto deviceId = payload.text("device_id");
    if (!deviceId) deviceId = payload.text("child_device_id");
    if (!deviceId) deviceId = payload.text("parent_device_id");
    if (!deviceId) return std::nullopt;
    const auto name = names.deviceName(*deviceId);
    auto detail = detailOf(kind, payload);
    if (!name) return detail;
    if (detail) return joinedText(*name, ": ", *detail);
    return std::string(*name);
}

// Kinds whose summary needs the projects or links read after the payloads; the rest need device names alone.
bool needsProjects(std::optional<OutboxKind> kind) {
    return kind == OutboxKind::updateProject || kind == OutboxKind::assignToProject ||
           kind == OutboxKind::unassignFromProject;
}

// The columns of an unconfirmed row the page shows, taken in place; the server's answer, which may be long,
// not at all. A payload of the plain shape is kept as its text and its members' places in its chunk's
// arrays, any other is parsed in full.
struct OutboxItem {
    std::int64_t rowid = 0;
    std::string kind;
    Instant createdAt;
    std::string status;
    std::optional<std::string> lastError;
    std::optional<OutboxKind> knownKind;
    bool textPayload = false;
    bool flat = false;
    bool summarised = false;
    std::size_t textAt = 0;
    std::size_t textLength = 0;
    std::size_t membersAt = 0;
    std::size_t memberCount = 0;
    std::optional<Json> parsed;
    std::optional<std::string> summary;
};

// A run of rows as the statement hands them over. Once handed on, its texts no longer move, so the ids
// gathered from them are views.
struct Chunk {
    std::vector<OutboxItem> items;
    std::string texts;
    std::vector<FlatMember> members;

    // Calls `visit` with the payload's members, unless the payload is no object.
    template <class Visit>
    void visitPayload(const OutboxItem& item, Visit&& visit) const {
        if (item.flat) {
            visit(FlatMembers(FlatObject(std::string_view(texts).substr(item.textAt, item.textLength),
                                         std::span(members).subspan(item.membersAt, item.memberCount))));
        } else if (item.parsed && item.parsed->is_object()) {
            visit(JsonMembers(*item.parsed));
        }
    }
};

// Rows per chunk: small enough that the last chunk's payloads, read after the statement ends, cost little.
constexpr std::size_t kChunkRows = 256;

// What the payloads ask to be read, and the summaries that need nothing more than the devices' names.
struct PayloadWork {
    Names& names;
    IdSet deviceIds;
    IdSet projectIds;
    IdSet linkIds;

    void run(Chunk& chunk) {
        IdSet* wantedDevices = names.index != nullptr ? nullptr : &deviceIds;
        for (OutboxItem& item : chunk.items) {
            const std::string_view payload =
                std::string_view(chunk.texts).substr(item.textAt, item.textLength);
            item.membersAt = chunk.members.size();
            if (item.textPayload && scanFlatPayload(payload, chunk.members)) {
                item.flat = true;
                item.memberCount = chunk.members.size() - item.membersAt;
            } else {
                item.parsed = parseJson(payload);
            }
            chunk.visitPayload(item, [&](const auto& members) {
                wantedBy(item.knownKind, members, wantedDevices, projectIds, linkIds);
                if (names.index != nullptr && !needsProjects(item.knownKind))
                    item.summary = summaryOf(names, item.knownKind, members);
            });
            item.summarised = names.index != nullptr && !needsProjects(item.knownKind);
        }
    }
};

// Runs the payloads' work of the chunks handed on, on a thread of its own beside the statement, started at
// the first chunk so that a short page runs on one thread. When the statement has ended, the caller takes
// the chunks not yet begun itself, so that a helper the machine is slow to run delays nothing. Joined on
// every path; a failure of the work is raised by finish.
class Beside {
  public:
    explicit Beside(PayloadWork& work) : work_(work), theirs_{work.names, {}, {}, {}} {}
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;
    ~Beside() {
        {
            const std::lock_guard lock(mutex_);
            closed_ = true;
            abandoned_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    void handOn(Chunk& chunk) {
        {
            const std::lock_guard lock(mutex_);
            queued_.push_back(&chunk);
        }
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { work(); });
        } else {
            wake_.notify_one();
        }
    }
    // Works on the last chunk and on those the thread has not begun, waits for the thread's end, and adds
    // the ids its chunks named.
    void finish(Chunk& last) {
        if (!thread_.joinable()) {
            work_.run(last);
            return;
        }
        {
            const std::lock_guard lock(mutex_);
            closed_ = true;
        }
        wake_.notify_one();
        work_.run(last);
        while (Chunk* chunk = next()) work_.run(*chunk);
        thread_.join();
        if (failure_) std::rethrow_exception(failure_);
        work_.deviceIds.insert(theirs_.deviceIds.begin(), theirs_.deviceIds.end());
        work_.projectIds.insert(theirs_.projectIds.begin(), theirs_.projectIds.end());
        work_.linkIds.insert(theirs_.linkIds.begin(), theirs_.linkIds.end());
    }

  private:
    Chunk* next() {
        const std::lock_guard lock(mutex_);
        if (queued_.empty()) return nullptr;
        Chunk* chunk = queued_.front();
        queued_.pop_front();
        return chunk;
    }

    void work() {
        try {
            for (;;) {
                Chunk* chunk = nullptr;
                {
                    std::unique_lock lock(mutex_);
                    wake_.wait(lock, [&] { return abandoned_ || !queued_.empty() || closed_; });
                    if (abandoned_ || queued_.empty()) return;
                    chunk = queued_.front();
                    queued_.pop_front();
                }
                theirs_.run(*chunk);
            }
        } catch (...) {
            failure_ = std::current_exception();
        }
    }

    PayloadWork& work_;
    // The ids named by the chunks the thread worked on.
    PayloadWork theirs_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Chunk*> queued_;
    bool closed_ = false;
    bool abandoned_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

// The unconfirmed rows in chunks, their payloads read beside the statement.
std::vector<std::unique_ptr<Chunk>> unconfirmedRows(AppDatabase& db, PayloadWork& work) {
    static constexpr std::string_view columns =
        "SELECT o.rowid, o.kind, o.created_at, o.status, o.last_error, o.payload FROM ";
    // The kept table of unconfirmed rows spares a pass over every confirmed one; its rows (one per rowid)
    // lead, each finding its outbox row by rowid, with no list of them built first.
    static constexpr std::string_view kept =
        "temp.unconfirmed u CROSS JOIN sync_outbox o ON o.rowid = u.orow";
    static constexpr std::string_view plain = "sync_outbox o WHERE o.";
    const TableSpec& spec = tableOf<SyncOutboxData>();
    std::vector<std::unique_ptr<Chunk>> chunks;
    Beside beside(work);
    const auto fresh = [&] {
        Chunk& chunk = *chunks.emplace_back(std::make_unique<Chunk>());
        chunk.items.reserve(kChunkRows);
        return &chunk;
    };
    Chunk* chunk = fresh();
    db.connection().scan(
        db.derived().searchTablesReady() ? sql::joined<columns, kept>
                                         : sql::joined<columns, plain, sql::unconfirmedOperation>,
        {}, [&](const Database::RawRow& row) {
            if (chunk->items.size() == kChunkRows) {
                beside.handOn(*chunk);
                chunk = fresh();
            }
            OutboxItem& item = chunk->items.emplace_back();
            item.rowid = row.integer(0);
            textColumnOf(row, 1, spec, "kind", item.kind);
            // Mostly none, which needs no conversion.
            if (const SqlValue lastError = row.value(4); !std::holds_alternative<std::nullptr_t>(lastError))
                table_detail::fieldFromSql(lastError, spec, *spec.column("last_error"), item.lastError);
            if (row.isInteger(2)) {
                item.createdAt = fromUnixSeconds(row.integer(2));
            } else {
                columnOf(row, 2, spec, "created_at", item.createdAt);
            }
            textColumnOf(row, 3, spec, "status", item.status);
            item.knownKind = outboxKindOf(item.kind);
            item.textAt = chunk->texts.size();
            item.textPayload = row.isText(5);
            if (item.textPayload) {
                chunk->texts.append(row.text(5));
            } else {
                std::string payload;
                columnOf(row, 5, spec, "payload", payload);
                chunk->texts.append(payload);
            }
            item.textLength = chunk->texts.size() - item.textAt;
        });
    beside.finish(*chunk);
    return chunks;
}

// The links, projects and (when the index cannot answer) devices the payloads named, one statement each.
void readNames(AppDatabase& db, PayloadWork& work) {
    Names& names = work.names;
    IdSet* wantedDevices = names.index != nullptr ? nullptr : &work.deviceIds;
    if (!work.linkIds.empty()) {
        const TableSpec& spec = tableOf<ProjectDeviceLink>();
        // The ids (each once) lead, each probing the links' key, with no list of them built first.
        static constexpr std::string_view links =
            "SELECT l.id, l.project_id, l.device_id FROM json_each(?) j CROSS JOIN project_device_links l ON "
            "l.id = j.value";
        db.connection().scan(links, {idListOf(work.linkIds)}, [&](const Database::RawRow& row) {
            std::string id;
            LinkEnds ends;
            textColumnOf(row, 0, spec, "id", id);
            textColumnOf(row, 1, spec, "project_id", ends.projectId);
            textColumnOf(row, 2, spec, "device_id", ends.deviceId);
            names.links.emplace(std::move(id), std::move(ends));
        });
        // Views of the links kept, whose texts stay where they are while the map lives.
        for (const auto& [id, ends] : names.links) {
            work.projectIds.insert(ends.projectId);
            if (wantedDevices != nullptr) wantedDevices->insert(ends.deviceId);
        }
    }
    if (!work.deviceIds.empty()) {
        const auto keep = [&](const Database::RawRow& row) {
            const std::string_view id = row.text(0);
            if (work.deviceIds.contains(id)) names.devices.emplace(std::string(id), std::string(row.text(1)));
        };
        static constexpr std::string_view devices = "SELECT id, display_name FROM devices WHERE id";
        db.connection().scan(sql::joined<devices, inIdList>, {idListOf(work.deviceIds)}, keep);
    }
    if (!work.projectIds.empty()) {
        static constexpr std::string_view projects = "SELECT id, name FROM projects WHERE id";
        db.connection().scan(sql::joined<projects, inIdList>, {idListOf(work.projectIds)},
                             [&](const Database::RawRow& row) {
                                 names.projects.emplace(std::string(row.text(0)), std::string(row.text(1)));
                             });
    }
}

}  // namespace

PendingState PendingQueries::load() {
    return ReadFrame::run(*db_, [&](ReadFrame& frame) {
        PendingState state;
        Names names;
        names.index = frame.searchIndex();
        PayloadWork work{names, {}, {}, {}};
        const std::vector<std::unique_ptr<Chunk>> chunks = unconfirmedRows(*db_, work);
        readNames(*db_, work);
        struct Placed {
            OutboxItem* item;
            const Chunk* chunk;
        };
        std::vector<Placed> order;
        for (const auto& chunk : chunks) {
            for (OutboxItem& item : chunk->items) order.push_back({&item, chunk.get()});
        }
        // created_at holds whole seconds; rowid puts the later of two rows of one second first.
        std::sort(order.begin(), order.end(), [](const Placed& a, const Placed& b) {
            const OutboxItem& x = *a.item;
            const OutboxItem& y = *b.item;
            return x.createdAt != y.createdAt ? x.createdAt > y.createdAt : x.rowid > y.rowid;
        });
        // The summaries left and the operations are made in runs of rows taken by whichever of two threads
        // is free, so that a helper the machine is slow to run delays nothing.
        state.operations.resize(order.size());
        std::atomic<std::size_t> taken = 0;
        const auto assemble = [&] {
            for (;;) {
                const std::size_t from = taken.fetch_add(kChunkRows);
                if (from >= order.size()) return;
                for (std::size_t i = from; i < std::min(from + kChunkRows, order.size()); ++i) {
                    OutboxItem& item = *order[i].item;
                    if (!item.summarised) {
                        order[i].chunk->visitPayload(item, [&](const auto& payload) {
                            item.summary = summaryOf(names, item.knownKind, payload);
                        });
                    }
                    state.operations[i] =
                        PendingOperation{std::move(item.kind), item.createdAt, std::move(item.status),
                                         std::move(item.lastError), std::move(item.summary)};
                }
            }
        };
        {
            std::exception_ptr failure;
            std::jthread helper;
            if (order.size() > kChunkRows) {
                helper = std::jthread([&] {
                    try {
                        assemble();
                    } catch (...) {
                        failure = std::current_exception();
                    }
                });
            }
            assemble();
            if (helper.joinable()) helper.join();
            if (failure) std::rethrow_exception(failure);
        }
        state.drafts = db_->drafts().select({}, {}, "updated_at DESC, rowid DESC");
        state.fileIssues = db_->fileSaveJournal().select("state = 'needs_attention'");
        return state;
    });
}

std::size_t PendingQueries::count() {
    return ReadFrame::run(*db_, [&](ReadFrame& frame) {
        // The total of load: it keeps every row of its three reads.
        const auto row = db_->selectFirst("SELECT (SELECT count(*) FROM " + frame.unconfirmedRows() +
                                          ") + (SELECT count(*) FROM drafts) + (SELECT count(*) FROM "
                                          "file_save_journal WHERE state = 'needs_attention') AS n");
        return static_cast<std::size_t>(row ? row->integer("n").value_or(0) : 0);
    });
}

}  // namespace norvane
