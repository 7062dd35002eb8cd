#pragma once

// The home screen: searches the register on every keystroke, narrows the result with a row of filters,
// shows the matching devices a page at a time as a table (wide) or as tiles (narrow), and opens the
// composition of a device in place, level by level. Its state is a SearchState; this widget draws it and
// forwards the gestures.

#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>

#include "ui/search/search_state.h"

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace norvane {

class AppBar;
class BadgeButton;
class PageStack;
class ProgressStrip;
class SearchResultsModel;
class StateSwitch;
class SearchResultsView;
class IntegrityBanner;
class SyncStatus;
class UpdateController;
struct Services;

class SearchScreen : public QWidget {
    Q_OBJECT

  public:
    // sync may be null (no synchronisation controller), and so may pages (nothing opens from the screen);
    // both must outlive the screen otherwise.
    SearchScreen(Register& reg, SyncStatus* sync, PageStack* pages = nullptr, QWidget* parent = nullptr);
    // The page without its services: its widgets, their style and the fonts they need, made while the
    // services are still being opened. Nothing on it may be used before attach.
    explicit SearchScreen(QWidget* parent);
    // Hands the services to a page made without them and runs its first search.
    void attach(Register& reg, SyncStatus* sync, PageStack* pages);
    ~SearchScreen() override;

    // Runs on the worker at the start of every search with its query text, before any query.
    void setBeforeSearch(std::function<void(const std::string& query)> hook);
    // The update banner and the synchronisation page's update tile; update must outlive the screen.
    void setUpdate(UpdateController* update);
    // The banner of the start-up file repair; onDismiss drops the report for the rest of the run.
    void setRecovery(const std::optional<RecoveryReport>& report, std::function<void()> onDismiss);

    const SearchState& state() const { return state_; }
    bool isLoading() const { return state_.loading(); }
    std::int64_t total() const { return state_.total(); }
    std::size_t shownRows() const { return state_.results().size(); }
    std::int64_t pendingCount() const { return pendingCount_; }
    std::int64_t openIssues() const { return openIssues_; }
    const DeviceFilter& filter() const { return state_.filter(); }
    bool archived() const { return state_.archived(); }
    // The result list, made here when no answer has shown it yet.
    SearchResultsView* results() { return resultList(); }

  Q_SIGNALS:
    // A result row was tapped.
    void deviceActivated(const QString& deviceId);
    // A search answer was applied.
    void applied();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void start(const SearchRequest& request);
    void refreshPending();
    void toggle(const std::string& path);
    void pickType();
    void pickLocation();
    void createDevice();
    void openProjects();
    // Opens the card of the device; the search runs again once it has closed.
    void openCard(const std::string& deviceId);
    void changeFilter(DeviceFilter filter);
    void openPending();
    void openSync();
    void openStatus(bool fromBanner);

    void rebuildChips();
    AppBar* buildAppBar();
    QVBoxLayout* buildBanners();
    QWidget* buildSearchBar();
    StateSwitch* buildResults();
    SearchResultsView* resultList();
    QPushButton* createFromQuery();
    void redraw();
    void restyle();

    Register* reg_ = nullptr;
    SyncStatus* sync_ = nullptr;
    PageStack* pages_ = nullptr;
    std::function<void(const std::string&)> beforeSearch_;
    SearchState state_;
    TypeAhead searches_;
    std::int64_t pendingCount_ = 0;
    std::int64_t openIssues_ = 0;

    AppBar* appBar_;
    BadgeButton* pendingButton_;
    UpdateController* update_ = nullptr;
    QWidget* updateBanner_ = nullptr;
    QVBoxLayout* banners_;
    QWidget* recoveryBanner_ = nullptr;
    IntegrityBanner* integrityBanner_;
    QLineEdit* search_;
    QAction* searchIcon_;
    QScrollArea* chips_;
    QLabel* count_;
    QComboBox* pageSizeField_;
    ProgressStrip* progress_;
    StateSwitch* body_;
    QPushButton* createFromQuery_ = nullptr;
    QWidget* listPage_;
    SearchResultsModel* model_;
    SearchResultsView* view_ = nullptr;
};

// The home page over the start-up services.
QWidget* makeSearchHome(Services& services, SyncStatus* sync = nullptr, UpdateController* update = nullptr,
                        QWidget* parent = nullptr);
// Gives a page made without its services (SearchScreen(parent)) the start-up services.
void completeSearchHome(SearchScreen& screen, Services& services, SyncStatus* sync = nullptr,
                        UpdateController* update = nullptr);

}  // namespace norvane
