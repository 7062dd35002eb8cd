#pragma once

// The state of the home screen without its widgets: the inputs of the search, the answer shown, the pages,
// the open compositions and the rows they flatten into. The screen forwards every gesture here, runs the
// read a gesture asks for, hands the answer back and draws what the state then holds; a test drives the
// same object without any widget or thread.

#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/register.h"

namespace norvane {

// One read of the search: what to find, how many top-level rows, and which compositions to read again.
struct SearchRequest {
    std::string query;
    std::int64_t limit = 0;
    bool archived = false;
    std::shared_ptr<const DeviceFilter> filter;
    // Device ids of the open compositions, in the order they were opened; only for a run of the same inputs.
    std::vector<std::string> reopen;
    // The inputs changed: the answer starts the list again at its top.
    bool fresh = false;
};

struct SearchAnswer {
    std::vector<DeviceSummary> rows;
    std::int64_t total = 0;
    std::map<std::string, RowInfo> infos;
    std::vector<std::pair<std::string, std::vector<ProjectTreeNode>>> children;
};

// The children of one device with their row facts.
struct Composition {
    std::vector<ProjectTreeNode> children;
    std::map<std::string, RowInfo> infos;
};

// The reads behind a request and a composition, on the register's worker.
SearchAnswer readSearch(const Register& reg, const SearchRequest& request);
Composition readComposition(const Register& reg, const std::string& deviceId);

// One row of the list: a device at its depth in the open compositions.
struct SearchRow {
    const DeviceSummary* summary = nullptr;
    // Null when no facts were loaded for the device.
    const RowInfo* info = nullptr;
    int depth = 0;
    std::optional<std::string> slotLabel;
    // The device id at the top level; below it the parent's path, "/" and the child's id.
    std::string path;
    bool hasChildren = false;
    bool expanded = false;
};

// The body below the counter line.
enum class SearchBody { waiting, message, list };

class SearchState {
  public:
    static constexpr int maximumDepth = 12;
    static constexpr int defaultPageSize = 100;

    SearchState();

    // Gestures; each returns the read it needs.
    SearchRequest setText(const QString& text);
    SearchRequest setArchived(bool archived);
    SearchRequest setFilter(DeviceFilter filter);
    SearchRequest setPageSize(int pageSize);
    SearchRequest showMore();
    // The same inputs again, open compositions kept (after a synchronisation or a page that changed data).
    SearchRequest rerun();

    // Applies the answer when the inputs are still those of its request (same text, flag and filter
    // object); returns false and changes nothing otherwise.
    bool apply(const SearchRequest& request, SearchAnswer answer);
    // A read failed: loading ends; the rows shown stay until a later run succeeds. Without rows the body
    // shows the failure with a way to try again.
    bool fail(const SearchRequest& request, const QString& message);

    // Opens or closes the composition at path. Returns the device id whose children must be read first, or
    // none when the composition closed at once.
    std::optional<std::string> toggle(const std::string& path);
    void applyComposition(const std::string& path, Composition composition);

    // The answer started the list again: the view goes to its top. Taken once.
    bool takeScrollToTop();

    const QString& query() const { return query_; }
    bool archived() const { return archived_; }
    const DeviceFilter& filter() const { return *filter_; }
    int pageSize() const { return pageSize_; }
    std::int64_t limit() const { return limit_; }
    bool loading() const { return loading_; }
    std::int64_t total() const { return total_; }
    const std::vector<DeviceSummary>& results() const { return results_; }
    const std::optional<QString>& failure() const { return failure_; }
    bool isExpanded(const std::string& path) const;

    // The results with their open compositions, flattened.
    const std::vector<SearchRow>& rows() const { return rows_; }
    SearchBody body() const;
    // The text of the message body.
    QString message() const;
    // "Создать экземпляр" under the message.
    bool offersCreate() const;
    // The footer: shown when more matches exist than top-level rows; its button adds this many.
    bool hasMore() const { return total_ > std::int64_t(results_.size()); }
    std::int64_t moreCount() const;
    QString shownText() const;

  private:
    SearchRequest run(bool more);
    bool sameInputsAsLast() const;
    bool current(const SearchRequest& request) const;
    void flatten();
    void addRows(const DeviceSummary& summary, int depth, const std::optional<std::string>& slot,
                 const std::string& path);

    QString query_;
    bool archived_ = false;
    // Compared by identity: every change makes a new object.
    std::shared_ptr<const DeviceFilter> filter_;
    int pageSize_ = defaultPageSize;
    std::int64_t limit_ = defaultPageSize;
    std::optional<QString> lastQuery_;
    std::optional<bool> lastArchived_;
    std::shared_ptr<const DeviceFilter> lastFilter_;
    // Paths of the open compositions, in the order they were opened.
    std::vector<std::string> expanded_;
    std::map<std::string, std::vector<ProjectTreeNode>> childrenOf_;
    std::vector<DeviceSummary> results_;
    std::map<std::string, RowInfo> infos_;
    std::int64_t total_ = 0;
    bool loading_ = true;
    std::optional<QString> failure_;
    bool scrollToTop_ = false;
    std::vector<SearchRow> rows_;
};

// The retired code through which the query matched the device; none when an active identifier explains
// the match or the query is empty.
std::optional<std::string> matchedRetiredCode(const DeviceSummary& summary, std::string_view query);

}  // namespace norvane
