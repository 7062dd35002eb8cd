/*
 * Turns gestures into search requests, reads them from the register and folds the answers into the
 * rows to draw. A gesture changes an input and goes through run, which compares it with the inputs
 * of the previous run to decide whether the open compositions survive. The request then goes to
 * readSearch and comes back through apply, or through fail with a message; both drop it when the
 * inputs have changed since. Opening a composition takes two steps, toggle and applyComposition,
 * with the read between them. The flattened rows point into the results, children and facts, so
 * flatten has to follow a change to these.
 */
#include "ui/search/search_state.h"

#include <algorithm>

#include "domain/keys.h"

namespace norvane {
namespace {

std::string lastSegment(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// An active code containing the needle ends the search with none, even if a retired code matches
// too. Comparison is by substring on the normalised codes, while the value returned is the code as
// originally written.
std::optional<std::string> matchedRetiredCode(const DeviceSummary& summary, std::string_view query) {
    std::string needle = codeKey(query);
    if (needle.empty()) return std::nullopt;
    for (const DeviceIdentifier& identifier : summary.identifiers) {
        bool active = !identifier.validTo && !identifier.isSuperseded;
        if (active && identifier.codeNormalized.find(needle) != std::string::npos) return std::nullopt;
    }
    for (const DeviceIdentifier& identifier : summary.retiredCodes()) {
        if (identifier.codeNormalized.find(needle) != std::string::npos) return identifier.codeOriginal;
    }
    return std::nullopt;
}

// The filter is dereferenced without a test, so the request must carry one; run supplies it. With
// a limit of 100, 37 rows give a total of 37 from one query, and 100 rows cost a second one.
SearchAnswer readSearch(const Register& reg, const SearchRequest& request) {
    SearchAnswer answer;
    DeviceQueries devices = reg.devices();
    answer.rows = devices.search(request.query, request.limit, request.archived, *request.filter);
    // Only a full page needs the count.
    answer.total = std::int64_t(answer.rows.size()) < request.limit
                       ? std::int64_t(answer.rows.size())
                       : devices.countMatching(request.query, request.archived, *request.filter);
    std::vector<std::string> ids;
    ids.reserve(answer.rows.size());
    for (const DeviceSummary& row : answer.rows) ids.push_back(row.device.id);
    RowInfoQueries infos = reg.rowInfo();
    answer.infos = infos.load(ids);
    for (const std::string& id : request.reopen) {
        Composition composition = readComposition(reg, id);
        // A child's facts replace a top-level entry of the same id.
        for (auto& [childId, info] : composition.infos) answer.infos[childId] = std::move(info);
        answer.children.emplace_back(id, std::move(composition.children));
    }
    return answer;
}

// Reads one level: the direct children and their facts, with one load for all of them. Deeper
// levels have paths of their own and are read when those are opened.
Composition readComposition(const Register& reg, const std::string& deviceId) {
    Composition composition;
    composition.children = reg.projects().children(deviceId);
    std::vector<std::string> ids;
    ids.reserve(composition.children.size());
    for (const ProjectTreeNode& child : composition.children) ids.push_back(child.summary.device.id);
    composition.infos = reg.rowInfo().load(ids);
    return composition;
}

// Starts from an empty filter object, not null, because filter() and the requests dereference it.
// The last inputs are still unset, so the first run counts as changed.
SearchState::SearchState() : filter_(std::make_shared<const DeviceFilter>()) {}

SearchRequest SearchState::setText(const QString& text) {
    query_ = text;
    return run(false);
}

SearchRequest SearchState::setArchived(bool archived) {
    archived_ = archived;
    return run(false);
}

SearchRequest SearchState::setFilter(DeviceFilter filter) {
    filter_ = std::make_shared<const DeviceFilter>(std::move(filter));
    return run(false);
}

SearchRequest SearchState::setPageSize(int pageSize) {
    pageSize_ = pageSize;
    // run leaves the limit alone when the inputs are the same, so it is set here. After three
    // pages of 100 the limit is 300; choosing 50 brings it down to 50 and keeps the open
    // compositions.
    limit_ = pageSize;
    SearchRequest request = run(false);
    // The same inputs, but a list of another length: it starts again at its top.
    request.fresh = true;
    return request;
}

SearchRequest SearchState::showMore() { return run(true); }

SearchRequest SearchState::rerun() { return run(false); }

// The filter is compared by pointer, so setFilter counts as a change even when the new filter has
// equal content.
bool SearchState::sameInputsAsLast() const {
    return lastQuery_ && *lastQuery_ == query_ && lastArchived_ && *lastArchived_ == archived_ &&
           lastFilter_ == filter_;
}

SearchRequest SearchState::run(bool more) {
    const bool same = sameInputsAsLast();
    if (more) {
        // A larger limit reads the whole list again from its start: 100 rows become a request for
        // 200, not for the second hundred.
        limit_ += pageSize_;
    } else if (!same) {
        limit_ = pageSize_;
        expanded_.clear();
        childrenOf_.clear();
        // The old results stay until the answer arrives, but their rows must be built again now,
        // as rows of children point into the map just cleared.
        flatten();
    }
    lastQuery_ = query_;
    lastArchived_ = archived_;
    lastFilter_ = filter_;
    loading_ = true;

    SearchRequest request;
    request.query = query_.toStdString();
    request.limit = limit_;
    request.archived = archived_;
    request.filter = filter_;
    request.fresh = !same;
    if (same) {
        for (const std::string& path : expanded_) request.reopen.push_back(lastSegment(path));
    }
    return request;
}

// The limit is not compared: an answer read for 100 rows is still applied after showMore has asked
// for 200, and the larger one replaces it later.
bool SearchState::current(const SearchRequest& request) const {
    return query_.toStdString() == request.query && archived_ == request.archived &&
           filter_ == request.filter;
}

bool SearchState::apply(const SearchRequest& request, SearchAnswer answer) {
    if (!current(request)) return false;
    for (auto& [id, children] : answer.children) childrenOf_[id] = std::move(children);
    // A composition opened while this run was reading is not in the answer: its children keep the facts
    // their own read brought.
    for (const std::string& path : expanded_) {
        auto children = childrenOf_.find(lastSegment(path));
        if (children == childrenOf_.end()) continue;
        for (const ProjectTreeNode& child : children->second) {
            const std::string& childId = child.summary.device.id;
            auto known = infos_.find(childId);
            if (known != infos_.end() && !answer.infos.count(childId))
                answer.infos.emplace(childId, std::move(known->second));
        }
    }
    // The facts worth keeping were moved out of the old map above, so it can be replaced now.
    // Until flatten runs, the rows still point at the replaced data.
    infos_ = std::move(answer.infos);
    results_ = std::move(answer.rows);
    total_ = answer.total;
    loading_ = false;
    failure_.reset();
    // Set but not cleared here, so a wish to scroll survives a later answer of the same inputs
    // until the view takes it.
    if (request.fresh) scrollToTop_ = true;
    flatten();
    return true;
}

bool SearchState::fail(const SearchRequest& request, const QString& message) {
    if (!current(request)) return false;
    failure_ = message;
    loading_ = false;
    return true;
}

bool SearchState::isExpanded(const std::string& path) const {
    return std::find(expanded_.begin(), expanded_.end(), path) != expanded_.end();
}

std::optional<std::string> SearchState::toggle(const std::string& path) {
    auto open = std::find(expanded_.begin(), expanded_.end(), path);
    if (open != expanded_.end()) {
        // The loaded children stay; opening again reads them afresh before they show.
        expanded_.erase(open);
        flatten();
        return std::nullopt;
    }
    // The path is not marked open yet: the row stays closed until applyComposition brings the
    // children.
    return lastSegment(path);
}

// Children are stored by device id but openness by path, so a device standing at two paths shares
// its children and opens at each separately. The test before the insertion keeps a path single
// when two reads of it finish.
void SearchState::applyComposition(const std::string& path, Composition composition) {
    childrenOf_[lastSegment(path)] = std::move(composition.children);
    for (auto& [childId, info] : composition.infos) infos_[childId] = std::move(info);
    if (!isExpanded(path)) expanded_.push_back(path);
    flatten();
}

bool SearchState::takeScrollToTop() {
    bool wanted = scrollToTop_;
    scrollToTop_ = false;
    return wanted;
}

void SearchState::flatten() {
    rows_.clear();
    for (const DeviceSummary& summary : results_) addRows(summary, 0, std::nullopt, summary.device.id);
}

// Adds the device, then its children if its path is open. Paths grow by one id a level, as in "a",
// "a/b", "a/b/c". A row at depth 12 is still added, but nothing below it.
void SearchState::addRows(const DeviceSummary& summary, int depth, const std::optional<std::string>& slot,
                          const std::string& path) {
    SearchRow row;
    row.summary = &summary;
    auto info = infos_.find(summary.device.id);
    row.info = info == infos_.end() ? nullptr : &info->second;
    row.depth = depth;
    row.slotLabel = slot;
    row.path = path;
    row.hasChildren = row.info && row.info->insideCount > 0;
    row.expanded = isExpanded(path);
    rows_.push_back(std::move(row));
    if (depth >= maximumDepth || !rows_.back().expanded) return;
    auto children = childrenOf_.find(summary.device.id);
    if (children == childrenOf_.end()) return;
    for (const ProjectTreeNode& child : children->second) {
        addRows(child.summary, depth + 1, child.slotLabel, path + "/" + child.summary.device.id);
    }
}

SearchBody SearchState::body() const {
    if (!results_.empty()) return SearchBody::list;
    // run leaves an earlier failure in place, so a new try after it keeps showing the message
    // until an answer is applied.
    if (loading_ && !failure_) return SearchBody::waiting;
    return SearchBody::message;
}

QString SearchState::message() const {
    if (failure_) return *failure_;
    if (filter_->isEmpty()) {
        if (archived_) {
            return query_.isEmpty() ? QStringLiteral("В архиве пока ничего нет.")
                                    : QStringLiteral("В архиве ничего не найдено по запросу «") + query_ +
                                          QStringLiteral("».");
        }
        return query_.isEmpty()
                   ? QStringLiteral("Локальная база пуста — загрузите выгрузку сервера.")
                   : QStringLiteral("Ничего не найдено по запросу «") + query_ + QStringLiteral("».");
    }
    QString text = QStringLiteral("Ничего не найдено с выбранными фильтрами");
    if (!query_.isEmpty()) text += QStringLiteral(" по запросу «") + query_ + QStringLiteral("»");
    return text + QStringLiteral(". Поиск по тексту идёт по всем карточкам: сбросьте фильтры.");
}

bool SearchState::offersCreate() const { return !failure_ && !query_.isEmpty() && !archived_; }

std::int64_t SearchState::moreCount() const {
    // With 230 matches and pages of 100, the button offers 100 while 100 rows are shown and the
    // remaining 30 once 200 are.
    return std::min<std::int64_t>(total_ - std::int64_t(results_.size()), pageSize_);
}

QString SearchState::shownText() const {
    return QStringLiteral("Показано %1 из %2.").arg(results_.size()).arg(total_);
}

}  // namespace norvane
