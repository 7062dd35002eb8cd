#pragma once

// The root view: shows the opening screen while start-up runs, then the home page with the services, or
// the failure screen with the message of the step that failed and a way to close the application.

#include <QWidget>
#include <functional>
#include <memory>

#include "common/work_queue.h"
#include "ui/shell/startup.h"

class QLabel;
class QStackedLayout;

namespace norvane {

// Places where the services of later floors join start-up. Each is optional; until the synchronisation and
// update controllers exist, start-up ends after the file store.
struct StartupHooks {
    // Finds the data folder (tests point it elsewhere); locateData by default.
    std::function<DataLocation()> locate;
    // Runs on a thread of its own while the worker opens the database, for what needs none of it; the
    // worker waits for it before onWorker, and a failure of it fails start-up like one of onWorker.
    std::function<void(const DataLocation&)> besideOpening;
    // Runs on the worker after the database, the file store and the backups folder are ready.
    std::function<void(Services&)> onWorker;
    // Runs on the UI thread before the services reach the view; it may fail like any other step.
    std::function<void(Services&)> onUiThread;
    // Builds the home page over the services, inside the given parent (the root): a page made elsewhere and
    // then moved in has its style worked out again for every widget. A placeholder page by default.
    std::function<QWidget*(Services&, QWidget* parent)> makeHome;
    // Together, in place of makeHome: the home page is made inside the given parent (hidden) while the
    // worker opens the services, and given them once they are ready.
    std::function<QWidget*(QWidget* parent)> prepareHome;
    std::function<void(QWidget* page, Services&)> completeHome;
};

class Root : public QWidget {
    Q_OBJECT

  public:
    enum class State { opening, ready, failed };

    explicit Root(StartupHooks hooks = {}, QWidget* parent = nullptr);

    State state() const { return state_; }
    // Set together when start-up has ended well; none before.
    Services* services() const { return services_.get(); }
    QString failureMessage() const { return failure_; }

    // Hides the recovery report (the home page's banner was dismissed).
    void dismissRecovery();
    // The page stack the screens open their pages on; the window sets it.
    void setPages(PageStack* pages) { pages_ = pages; }

  Q_SIGNALS:
    void ready();
    void failed(const QString& message);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void start();
    // Runs next once the opening screen has painted its first frame.
    void afterOpeningFrame(std::function<void()> next);
    void runAfterOpening();
    void becomeReady(std::shared_ptr<Services> services);
    void fail(const QString& message);
    void makeFailurePage();

    StartupHooks hooks_;
    QStackedLayout* layout_;
    QWidget* opening_;
    // Made only when start-up fails: its texts would load the fonts before the opening screen's first frame.
    QWidget* failurePage_ = nullptr;
    QLabel* failureText_ = nullptr;
    // The home page made while start-up runs, until the services reach it.
    QWidget* prepared_ = nullptr;
    bool openingPainted_ = false;
    std::function<void()> afterOpening_;
    State state_ = State::opening;
    std::shared_ptr<Services> services_;
    PageStack* pages_ = nullptr;
    QString failure_;
    // The start-up steps on the disk; last, so that a start still running ends before the rest goes.
    WorkQueue startup_;
};

// The page under all others until the search screen exists: the logo, a greeting and the data folder.
QWidget* makePlaceholderHome(Services& services, QWidget* parent = nullptr);

}  // namespace norvane
