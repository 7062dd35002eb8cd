#pragma once

// The home screen: searches the register on every keystroke, narrows the result with a row of filters,
// shows the matching devices a page at a time as a table (wide) or as tiles (narrow), and opens the
// composition of a device in place, level by level.

#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/device_filter.h"
#include "domain/device_queries.h"
#include "domain/project_queries.h"
#include "domain/row_info_queries.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace norvane {

class AppDatabase;
class BadgeButton;
class FileStore;
class ProgressStrip;
class SyncStatus;
struct Services;

class SearchScreen : public QWidget {
    Q_OBJECT

  public:
    // sync may be null (no synchronisation controller); it must outlive the screen otherwise.
    SearchScreen(AppDatabase& db, FileStore* fileStore, SyncStatus* sync, QWidget* parent = nullptr);
    ~SearchScreen() override;

    // Runs on the worker at the start of every search with its query text, before any query.
    void setBeforeSearch(std::function<void(const std::string& query)> hook);

    bool isLoading() const { return loading_; }
    std::int64_t total() const { return total_; }
    std::size_t shownRows() const { return results_.size(); }
    std::int64_t pendingCount() const { return pendingCount_; }
    const DeviceFilter& filter() const { return *filter_; }
    bool archived() const { return archived_; }

  Q_SIGNALS:
    // A result row was tapped.
    void deviceActivated(const QString& deviceId);
    // A search answer was applied.
    void applied();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct Entry {
        const DeviceSummary* summary;
        int depth;
        std::optional<std::string> slotLabel;
        std::string path;
    };
    struct Answer;

    void run(const QString& text, bool more = false);
    void refreshPending();
    void buildDerivedOnce();
    void setFilter(DeviceFilter filter);
    void onSyncChanged();
    void toggle(const std::string& path);
    void pickType();
    void pickLocation();
    void createDevice();
    std::vector<Entry> flatRows() const;
    void addRows(std::vector<Entry>& rows, const DeviceSummary& summary, int depth,
                 const std::optional<std::string>& slot, const std::string& path) const;

    void rebuildChips();
    void rebuildRows();
    void updateStatus();
    QWidget* tableRow(const Entry& entry);
    QWidget* tile(const Entry& entry);
    QWidget* expandControl(const Entry& entry, int size);
    QWidget* footer();

    AppDatabase* db_;
    FileStore* fileStore_;
    SyncStatus* sync_;
    std::function<void(const std::string&)> beforeSearch_;

    int pageSize_ = 100;
    std::vector<std::string> expanded_;
    std::map<std::string, std::vector<ProjectTreeNode>> childrenOf_;
    std::int64_t limit_ = 100;
    std::optional<QString> lastQuery_;
    std::optional<bool> lastArchived_;
    std::shared_ptr<const DeviceFilter> lastFilter_;
    std::vector<DeviceSummary> results_;
    std::map<std::string, RowInfo> infos_;
    std::int64_t total_ = 0;
    std::int64_t pendingCount_ = 0;
    std::int64_t openIssues_ = 0;
    bool loading_ = true;
    bool derivedBuilt_ = false;
    QString query_;
    bool archived_ = false;
    // Compared by identity: every change makes a new object.
    std::shared_ptr<const DeviceFilter> filter_;
    bool lastSyncRunning_ = false;
    // Grows whenever a run changes the inputs; a queued job of older inputs sees it and skips its queries.
    std::shared_ptr<std::atomic<std::uint64_t>> inputsGeneration_;
    std::optional<QString> failure_;
    bool wide_ = true;

    BadgeButton* pendingButton_;
    QLineEdit* search_;
    QWidget* chips_;
    QLabel* count_;
    QComboBox* pageSizeField_;
    ProgressStrip* progress_;
    QStackedWidget* body_;
    QWidget* waitPage_;
    QWidget* messagePage_;
    QLabel* message_;
    QPushButton* createFromQuery_;
    QWidget* listPage_;
    QWidget* header_;
    QScrollArea* list_;
};

// The retired code through which the query matched the device; none when an active identifier explains
// the match or the query is empty.
std::optional<std::string> matchedRetiredCode(const DeviceSummary& summary, std::string_view query);

// The home page over the start-up services.
QWidget* makeSearchHome(Services& services, SyncStatus* sync = nullptr);

}  // namespace norvane
