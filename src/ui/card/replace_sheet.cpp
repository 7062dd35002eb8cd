/*
 * Swaps an installed device for a free one, or takes it out of its assembly. An opened sheet
 * starts two independent reads, the current placement and the candidates; each answer goes into
 * fields, and redraw() derives both pages from those fields alone. Choosing a candidate turns to
 * the confirmation page, where submit() starts the write and a failure comes back as an error
 * text. The removal has no sheet of its own: it chains a read, a question and a write through
 * callbacks, and each branch hands its outcome on to the caller's done.
 */
#include "ui/card/replace_sheet.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "common/errors.h"
#include "ui/kit/buttons.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/layout.h"
#include "ui/kit/text.h"
#include "ui/shell/async.h"
#include "ui/shell/icons.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

struct Placement {
    std::optional<AssemblyMembership> membership;
    std::optional<Device> parent;
};

// Called inside runAsync jobs, so it takes only the register and an id and touches no widget. Both
// fields stay empty when the device stands nowhere; the parent is looked up only through a
// membership.
Placement placementOf(Register& reg, const std::string& deviceId) {
    Placement placement;
    AssemblyQueries assembly = reg.assembly();
    placement.membership = assembly.currentMembership(deviceId);
    if (placement.membership) placement.parent = assembly.device(placement.membership->parentDeviceId);
    return placement;
}

}  // namespace

ReplaceSheet* ReplaceSheet::open(QWidget* anchor, Register& reg, const Device& device, Done done) {
    auto* sheet = new ReplaceSheet(reg, device);
    // The sheet has to exist before the two reads below answer, since their answers are dropped
    // while isOpen() is false.
    sheet->present(anchor, QStringLiteral("Заменить ") + inQuotes(device.displayName), std::move(done));
    sheet->picker_.field->setFocus();
    sheet->loadCurrent();
    // The field starts empty and emits no textChanged for that, so the first list is requested
    // here with an empty query.
    sheet->search(QString());
    return sheet;
}

ReplaceSheet::ReplaceSheet(Register& reg, const Device& device) : reg_(&reg), device_(device) {
    setObjectName(QStringLiteral("replace-sheet"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(smallText(QStringLiteral(
        "Снятие и установка пройдут одной операцией, в один момент. Новый экземпляр займёт то же место.")));
    pages_ = new QStackedWidget;
    layout->addWidget(pages_);

    picker_ =
        deviceSearchPage(QStringLiteral("replace"), QStringLiteral("Чем заменить: код или наименование"),
                         QStringLiteral("Свободных экземпляров не найдено"));
    pages_->addWidget(picker_.page);

    auto* chosenPage = new QWidget;
    auto* chosenLayout = new QVBoxLayout(chosenPage);
    chosenLayout->setContentsMargins(0, 0, 0, 0);
    chosenLayout->setSpacing(8);
    where_ = new QLabel;
    where_->setObjectName(QStringLiteral("replace-where"));
    where_->setWordWrap(true);
    chosenLayout->addWidget(where_);
    out_ = new QLabel;
    out_->setObjectName(QStringLiteral("replace-out"));
    out_->setWordWrap(true);
    chosenLayout->addWidget(out_);
    in_ = new QLabel;
    in_->setObjectName(QStringLiteral("replace-in"));
    in_->setWordWrap(true);
    chosenLayout->addWidget(in_);
    errorLine_ = errorText(QStringLiteral("replace-error"));
    chosenLayout->addWidget(errorLine_);
    other_ = new QPushButton(QStringLiteral("Выбрать другой"));
    other_->setObjectName(QStringLiteral("replace-other"));
    submit_ = new BusyButton(QStringLiteral("Заменить"), QStringLiteral("Замена…"));
    submit_->setObjectName(QStringLiteral("replace-submit"));
    chosenLayout->addLayout(sheetButtons(other_, submit_));
    pages_->addWidget(chosenPage);

    connect(picker_.field, &QLineEdit::textChanged, this, [this](const QString& text) { search(text); });
    connect(picker_.list, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { choose(item->data(Qt::UserRole + 1).toString().toStdString()); });
    connect(other_, &QPushButton::clicked, this, [this] {
        if (isBusy()) return;
        // Clearing the choice is what turns back to the list, because redraw() picks the page from
        // chosen_. The candidates are kept, so the list returns without a new search, and the
        // error goes with the device it was about.
        chosen_.reset();
        error_.reset();
        redraw();
    });
    connect(submit_, &QPushButton::clicked, this, [this] { submit(); });
    // Draws the empty search page before any answer has come. The refit() at its end does nothing
    // yet, as present() has not made the sheet.
    redraw();
}

void ReplaceSheet::loadCurrent() {
    // The job gets the register pointer and a copy of the id instead of this, so it does not
    // depend on the sheet still being there while it runs.
    Register* reg = reg_;
    const std::string id = device_.id;
    runAsync(
        this, *reg_, [reg, id] { return placementOf(*reg, id); },
        [this](Placement placement) {
            if (!isOpen()) return;
            // This can arrive after a candidate was chosen; the redraw then puts the parent's name
            // where the confirmation page showed "?".
            membership_ = placement.membership;
            parent_ = placement.parent;
            redraw();
        });
}

void ReplaceSheet::search(const QString& text) {
    Register* reg = reg_;
    const std::string self = device_.id;
    const std::string query = text.toStdString();
    runLatest(
        this, *reg_, searches_,
        [reg, self, query] { return reg->devices().replacementCandidates(self, query, 30); },
        [this](std::vector<DeviceSummary> found) {
            if (!isOpen()) return;
            // Only the list is replaced. A device already chosen stays chosen even when the new
            // candidates do not include it.
            candidates_ = std::move(found);
            redraw();
        });
}

void ReplaceSheet::choose(const std::string& deviceId) {
    if (isBusy()) return;
    // An id that is no longer among the candidates, for example from a row whose list has been
    // replaced, ends the loop with nothing chosen.
    for (const DeviceSummary& candidate : candidates_) {
        if (candidate.device.id != deviceId) continue;
        // A copy, not a pointer into candidates_, because a later search answer replaces that
        // vector.
        chosen_ = candidate.device;
        error_.reset();
        redraw();
        return;
    }
}

void ReplaceSheet::submit() {
    // The busy check keeps a second press from starting another replacement while the first is
    // being written.
    if (!chosen_ || isBusy()) return;
    Register* reg = reg_;
    const std::string newId = chosen_->id;
    const std::string oldId = device_.id;
    // The new device's id goes first and the old one's second. Both are plain strings, so the
    // compiler would not notice a swap.
    writeAndClose(
        *reg_, [reg, newId, oldId] { reg->operations().replace(newId, oldId); },
        [this](std::optional<QString> error) {
            // Stored even when empty, which clears the text of an earlier attempt.
            error_ = std::move(error);
            redraw();
        });
}

void ReplaceSheet::redraw() {
    const bool busy = isBusy();
    // The indexes follow the order of the addWidget() calls in the constructor: 0 is the search
    // page, 1 the confirmation page.
    showStackPage(pages_, chosen_ ? 1 : 0);
    std::vector<DeviceSearchRow> rows;
    for (const DeviceSummary& candidate : candidates_) {
        const auto code = candidate.primaryCode();
        rows.push_back({candidate.device.id, QString::fromStdString(candidate.device.displayName),
                        code ? QString::fromStdString(code->codeOriginal) : QStringLiteral("без кода")});
    }
    showDeviceRows(picker_, QStringLiteral("replace"), rows);
    if (chosen_) {
        // With parent Rack and slot A2 the line names Rack, then A2, and ends in a colon. Before
        // loadCurrent() has answered, both fields are empty, so it shows a quoted "?" and no slot.
        QString where = QStringLiteral("В ") + inQuotes(parent_ ? parent_->displayName : std::string("?"));
        if (membership_ && membership_->slotLabel)
            where += QStringLiteral(", место ") + inQuotes(*membership_->slotLabel);
        where_->setText(where + ":");
        // Names of any length take at most about three lines each.
        out_->setText(elideText(QStringLiteral("снимается: ") + QString::fromStdString(device_.displayName),
                                out_->font(), 3 * 540));
        in_->setText(elideText(QStringLiteral("ставится: ") + QString::fromStdString(chosen_->displayName),
                               in_->font(), 3 * 540));
    }
    setErrorText(errorLine_, error_);
    other_->setEnabled(!busy);
    submit_->setBusy(busy);
    // The rows, the wrapped names and the error line can all change the height, so each redraw
    // asks for a new measurement.
    refit();
}

// Returns before the first read has answered, so the later steps work on copies of the id, the
// name and done, and on a guarded anchor. The register is only pointed to and must outlive the
// jobs. done(true) is reached only after the removal job has completed.
void confirmRemove(QWidget* anchor, Register& reg, const Device& device, std::function<void(bool)> done) {
    QPointer<QWidget> guard(anchor);
    Register* target = &reg;
    const std::string id = device.id;
    const std::string name = device.displayName;
    // With the anchor gone there is nothing to show a dialog on, so the continuation runs at once;
    // otherwise the caller would never hear the answer.
    auto tell = [guard](const QString& message, std::function<void()> then) {
        if (!guard) return then();
        auto* dialog = MessageDialog::show(guard, QString(), message, std::move(then));
        dialog->setObjectName(QStringLiteral("remove-message"));
    };
    // The answers are owned by the application, not by the card: the caller hears false even when the
    // card has gone meanwhile or a read fails.
    QObject* owner = QCoreApplication::instance();
    // Handles a failed placement read. The failure handlers return true only where the user has
    // been told the reason in a dialog, and false here.
    auto failed = [done](std::exception_ptr) {
        done(false);
        return false;
    };
    runAsync(
        owner, reg, [target, id] { return placementOf(*target, id); },
        [owner, guard, target, id, name, done, tell](Placement placement) {
            if (!placement.membership) {
                tell(inQuotes(name) + QStringLiteral(" сейчас ни в чём не установлен"),
                     [done] { done(false); });
                return;
            }
            // The card may have closed during the read. Nothing can be asked then, and nothing is
            // removed without an answer.
            if (!guard) return done(false);
            QString text = inQuotes(name) + QStringLiteral(" будет снят из ") +
                           inQuotes(placement.parent ? placement.parent->displayName : std::string("?"));
            if (placement.membership->slotLabel) {
                text += QStringLiteral(", место ") + inQuotes(*placement.membership->slotLabel);
            }
            text += QStringLiteral(
                ".\n\nСвязь не удаляется: она закрывается сегодняшней датой, и история остаётся.");
            auto* dialog = ConfirmDialog::ask(
                guard, QStringLiteral("Снять из сборки"), text, QStringLiteral("Снять"),
                QStringLiteral("Отмена"), [owner, guard, target, id, done, tell](bool accepted) {
                    // The anchor is checked again because it can go while the question is open;
                    // even an accepted removal is not started then.
                    if (!accepted || !guard) return done(false);
                    runAsync(
                        owner, *target, [target, id] { target->operations().remove(id); },
                        [done] { done(true); },
                        {{}, [done, tell](std::exception_ptr failure) {
                             try {
                                 // Rethrown to sort the failure by its type. A refusal carries a
                                 // message for the user, which is shown before done(false); any
                                 // other failure reports false without a dialog.
                                 std::rethrow_exception(failure);
                             } catch (const OperationRefused& refused) {
                                 tell(QString::fromStdString(refused.message()), [done] { done(false); });
                                 return true;
                             } catch (...) {
                                 done(false);
                                 return false;
                             }
                         }});
                });
            dialog->setObjectName(QStringLiteral("remove-confirm"));
            dialog->acceptButton()->setObjectName(QStringLiteral("remove-confirm-accept"));
        },
        {{}, failed});
}

}  // namespace norvane
