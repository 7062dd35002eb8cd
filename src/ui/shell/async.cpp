/*
 * Moves work onto a queue and brings its outcome back to the UI thread. An outcome is posted to
 * the application object's event loop and dropped there if its owner has gone. A failure goes to
 * the screen's own handler first, and to a dialog when the handler is absent, declines or throws.
 */
#include "ui/shell/async.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include "common/errors.h"

namespace norvane {

// Rethrowing is how the failure's type is found, so the pointer must not be null. If show itself
// throws, the catch-all beside it does not apply and the exception leaves the handler.
std::function<bool(std::exception_ptr)> showRefusal(std::function<void(const QString&)> show) {
    return [show = std::move(show)](std::exception_ptr failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const OperationRefused& refused) {
            show(QString::fromStdString(refused.message()));
            return true;
        } catch (...) {
            return false;
        }
    };
}
namespace {

// Turns null by itself when the window is destroyed, and report then falls back to the active
// window.
QPointer<QWidget> reporterWindow;

}  // namespace

void FailureReporter::setWindow(QWidget* window) { reporterWindow = window; }

QString FailureReporter::messageOf(std::exception_ptr error) {
    return QString::fromStdString(userTextOf(error, "Экран"));
}

void FailureReporter::report(std::exception_ptr error) { report(messageOf(error)); }

void FailureReporter::report(const QString& message) {
    QWidget* parent = reporterWindow ? reporterWindow.data() : QApplication::activeWindow();
    auto* box = new QMessageBox(parent);
    box->setObjectName(QStringLiteral("failure-dialog"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("Norvane"));
    box->setText(message);
    QPushButton* ok = box->addButton(QStringLiteral("Понятно"), QMessageBox::AcceptRole);
    ok->setObjectName(QStringLiteral("failure-ok"));
    box->setDefaultButton(ok);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->open();
}

namespace detail {

void startOn(WorkQueue& queue, std::function<void()> job) {
    // A queue that has stopped belongs to a register or a view that is going; its screens go with it.
    queue.post(std::move(job));
}

void postToUi(QPointer<QObject> owner, std::function<void()> deliver) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [owner, deliver = std::move(deliver)]() {
            // Checked when the event runs, not when it is posted, since the owner may be destroyed
            // in between.
            if (owner) deliver();
        },
        Qt::QueuedConnection);
}

void fail(const AsyncFailure& failure, std::exception_ptr error) {
    if (failure.resetBusy) failure.resetBusy();
    if (failure.handle) {
        try {
            if (failure.handle(error)) return;
        } catch (...) {
            // What the handler threw replaces the first failure in the dialog.
            error = std::current_exception();
        }
    }
    FailureReporter::report(error);
}

}  // namespace detail
}  // namespace norvane
