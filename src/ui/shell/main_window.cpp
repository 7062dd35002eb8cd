/*
 * Builds the page stack and the root view, tells each about the other, and registers the window
 * for failure reports.
 */
#include "ui/shell/main_window.h"

#include <QVBoxLayout>

#include "ui/kit/page_stack.h"
#include "ui/shell/async.h"

namespace norvane {

MainWindow::MainWindow(StartupHooks hooks, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("main-window"));
    setWindowTitle(QStringLiteral("Norvane"));
    setGeometry(10, 10, 1280, 720);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    pages_ = new PageStack(this);
    // Root only queues its start on the event loop, so setPages below still comes before
    // becomeReady copies the stack into the services.
    root_ = new Root(std::move(hooks));
    root_->setPages(pages_);
    pages_->setRoot(root_);
    layout->addWidget(pages_);
    FailureReporter::setWindow(this);
}

}  // namespace norvane
