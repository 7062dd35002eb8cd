/*
 * Replaces an installed device with a free one in a sheet, and takes a device out of its assembly
 * after a question. The sheet starts two reads when it opens: where the device sits now, and which
 * free devices match the search. Choosing a candidate turns the sheet to its second page, and
 * submitting runs the replacement and closes the sheet on success. The members hold the state, and
 * redraw() carries it to the widgets after each change. confirmRemove() needs no sheet: it reads
 * the placement, asks, removes and answers through its callback.
 */
#include "ui/replace_sheet.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "common/errors.h"
#include "ui/async.h"
#include "ui/icons.h"
#include "ui/kit/buttons.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/layout.h"
#include "ui/theme.h"

namespace norvane {
namespace {

QString inQuotes(const std::string& name) { return QStringLiteral("«") + QString::fromStdString(name) + "»"; }

// Where a device is installed. Both parts are empty for a free device; a membership with an empty
// parent is possible too, and the texts then show "?" for the parent's name.
struct Placement {
    std::optional<AssemblyMembership> membership;
    std::optional<Device> parent;
};

// Meant for the background part of runAsync: it takes only the register and an id and touches no
// widget.
Placement placementOf(Register& reg, const std::string& deviceId) {
    Placement placement;
    AssemblyQueries assembly = reg.assembly();
    placement.membership = assembly.currentMembership(deviceId);
    if (placement.membership) placement.parent = assembly.device(placement.membership->parentDeviceId);
    return placement;
}

}  // namespace

// The sheet is presented before the reads start, because their answers are dropped while isOpen()
// is false. The empty search fills the list before anything is typed.
ReplaceSheet* ReplaceSheet::open(QWidget* anchor, Register& reg, const Device& device, Done done) {
    auto* sheet = new ReplaceSheet(reg, device);
    sheet->present(anchor, QStringLiteral("Заменить ") + inQuotes(device.displayName), std::move(done));
    sheet->search_->setFocus();
    sheet->loadCurrent();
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

    auto* searchPage = new QWidget;
    auto* searchLayout = new QVBoxLayout(searchPage);
    searchLayout->setContentsMargins(0, 0, 0, 0);
    search_ = new QLineEdit;
    search_->setObjectName(QStringLiteral("replace-search"));
    search_->setPlaceholderText(QStringLiteral("Чем заменить: код или наименование"));
    search_->addAction(lineIcon(LineIcon::search, &Theme::onSurfaceVariant), QLineEdit::LeadingPosition);
    searchLayout->addWidget(search_);
    listBox_ = new QStackedWidget;
    // The fixed height keeps the sheet from changing size while typing switches between the list
    // and the "nothing found" text.
    listBox_->setFixedHeight(240);
    auto* nothing = new QLabel(QStringLiteral("Свободных экземпляров не найдено"));
    nothing->setObjectName(QStringLiteral("replace-empty"));
    nothing->setAlignment(Qt::AlignCenter);
    // The order of adding fixes the indexes redraw() uses: here 0 is the empty text and 1 the
    // list, and in pages_ 0 is the search and 1 the chosen device.
    listBox_->addWidget(nothing);
    list_ = new QListWidget;
    list_->setObjectName(QStringLiteral("replace-list"));
    list_->setFrameShape(QFrame::NoFrame);
    listBox_->addWidget(list_);
    searchLayout->addWidget(listBox_);
    pages_->addWidget(searchPage);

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
    chosenLayout->addWidget(out_);
    in_ = new QLabel;
    in_->setObjectName(QStringLiteral("replace-in"));
    chosenLayout->addWidget(in_);
    errorLine_ = errorText(QStringLiteral("replace-error"));
    chosenLayout->addWidget(errorLine_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    other_ = new QPushButton(QStringLiteral("Выбрать другой"));
    other_->setObjectName(QStringLiteral("replace-other"));
    buttons->addWidget(other_);
    submit_ = new BusyButton(QStringLiteral("Заменить"), QStringLiteral("Замена…"));
    submit_->setObjectName(QStringLiteral("replace-submit"));
    submit_->setProperty("filled", true);
    buttons->addWidget(submit_);
    chosenLayout->addLayout(buttons);
    pages_->addWidget(chosenPage);

    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) { search(text); });
    // The id is copied out of the item first, because choose() redraws and that deletes the list's
    // items, the clicked one included.
    connect(list_, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { choose(item->data(Qt::UserRole + 1).toString().toStdString()); });
    connect(other_, &QPushButton::clicked, this, [this] {
        if (isBusy()) return;
        // Dropping the choice is what leads back to the search page; the search text and the
        // candidates are still there.
        chosen_.reset();
        error_.reset();
        redraw();
    });
    connect(submit_, &QPushButton::clicked, this, [this] { submit(); });
    redraw();
}

// The sheet can be used before this answer arrives. A device chosen by then shows "?" as its place
// until the redraw here fills in the parent's name.
void ReplaceSheet::loadCurrent() {
    Register* reg = reg_;
    const std::string id = device_.id;
    runAsync(
        this, *reg_, [reg, id] { return placementOf(*reg, id); },
        [this](Placement placement) {
            if (!isOpen()) return;
            membership_ = placement.membership;
            parent_ = placement.parent;
            redraw();
        });
}

void ReplaceSheet::search(const QString& text) {
    Register* reg = reg_;
    const std::string self = device_.id;
    const std::string query = text.toStdString();
    // Typing starts a read per change, and sharing searches_ lets runLatest keep to the newest.
    // The id and the query are copied so that the task does not reach into the sheet.
    runLatest(
        this, *reg_, searches_,
        [reg, self, query] {
            std::vector<DeviceSummary> free;
            AssemblyQueries assembly = reg->assembly();
            for (DeviceSummary& summary : reg->devices().search(query, 30)) {
                // Only free devices are offered: the device being replaced is left out, and so is
                // one that is now a part of some assembly. The filter runs after the search, so
                // the list can be shorter than what the search found.
                if (summary.device.id == self || assembly.currentMembership(summary.device.id)) continue;
                free.push_back(std::move(summary));
            }
            return free;
        },
        [this](std::vector<DeviceSummary> found) {
            // An answer may come after a device was chosen. It replaces the candidates but not the
            // choice.
            if (!isOpen()) return;
            candidates_ = std::move(found);
            redraw();
        });
}

void ReplaceSheet::choose(const std::string& deviceId) {
    if (isBusy()) return;
    for (const DeviceSummary& candidate : candidates_) {
        if (candidate.device.id != deviceId) continue;
        // A copy, so the choice survives when a later search replaces the candidates. An id that
        // is no longer among them changes nothing.
        chosen_ = candidate.device;
        error_.reset();
        redraw();
        return;
    }
}

// The busy mark is set before the redraw, which reads it to lock the buttons. It also turns away a
// second submit, a new choice and the way back while the replacement runs.
void ReplaceSheet::submit() {
    if (!chosen_ || isBusy()) return;
    setBusy(true);
    error_.reset();
    redraw();
    Register* reg = reg_;
    const std::string newId = chosen_->id;
    const std::string oldId = device_.id;
    runAsync(
        this, *reg_, [reg, newId, oldId] { reg->operations().replace(newId, oldId); },
        [this] {
            setBusy(false);
            close(true);
        },
        {[this] {
             // After a failure the sheet stays open on the chosen device, so the user can submit
             // again or pick another. The second function puts the text of a refusal into the
             // error line.
             setBusy(false);
             redraw();
         },
         showRefusal([this](const QString& message) {
             error_ = message;
             redraw();
         })});
}

// Rebuilds everything from the members, so it may be called after any change and in any order with
// the two reads.
void ReplaceSheet::redraw() {
    const bool busy = isBusy();
    showStackPage(pages_, chosen_ ? 1 : 0);
    list_->clear();
    for (const DeviceSummary& candidate : candidates_) {
        const auto code = candidate.primaryCode();
        auto* item = new QListWidgetItem(
            QString::fromStdString(candidate.device.displayName) + "\n" +
            (code ? QString::fromStdString(code->codeOriginal) : QStringLiteral("без кода")));
        // Two values per item: the prefixed key, and the bare device id that a click passes to
        // choose().
        item->setData(Qt::UserRole, QStringLiteral("replace-") + QString::fromStdString(candidate.device.id));
        item->setData(Qt::UserRole + 1, QString::fromStdString(candidate.device.id));
        list_->addItem(item);
    }
    listBox_->setCurrentIndex(candidates_.empty() ? 0 : 1);
    if (chosen_) {
        // Parent "Стойка 1" and slot "A3" give "В «Стойка 1», место «A3»:"; without a slot label
        // the middle part is left out.
        QString where = QStringLiteral("В ") + inQuotes(parent_ ? parent_->displayName : std::string("?"));
        if (membership_ && membership_->slotLabel)
            where += QStringLiteral(", место ") + inQuotes(*membership_->slotLabel);
        where_->setText(where + ":");
        out_->setText(QStringLiteral("снимается: ") + QString::fromStdString(device_.displayName));
        in_->setText(QStringLiteral("ставится: ") + QString::fromStdString(chosen_->displayName));
    }
    setErrorText(errorLine_, error_);
    other_->setEnabled(!busy);
    submit_->setBusy(busy);
    // Comes last, as the page, the texts and the error line set above decide how much room the
    // sheet needs.
    refit();
}

// done(true) follows only a finished removal. A device that is not installed, a declined question
// and a failed removal give done(false). The id and the name are copied because the work goes on
// after this call returns; the register has to outlive it.
void confirmRemove(QWidget* anchor, Register& reg, const Device& device, std::function<void(bool)> done) {
    QPointer<QWidget> guard(anchor);
    Register* target = &reg;
    const std::string id = device.id;
    const std::string name = device.displayName;
    // With the anchor gone there is nowhere to show a message, so the next step runs at once and
    // the caller still gets its answer.
    auto tell = [guard](const QString& message, std::function<void()> then) {
        if (!guard) return then();
        auto* dialog = MessageDialog::show(guard, QString(), message, std::move(then));
        dialog->setObjectName(QStringLiteral("remove-message"));
    };
    runAsync(
        anchor, reg, [target, id] { return placementOf(*target, id); },
        [guard, target, id, name, done, tell](Placement placement) {
            // The placement is read first, so a device that is in no assembly gets a message
            // instead of a question.
            if (!placement.membership) {
                tell(inQuotes(name) + QStringLiteral(" сейчас ни в чём не установлен"),
                     [done] { done(false); });
                return;
            }
            QString text = inQuotes(name) + QStringLiteral(" будет снят из ") +
                           inQuotes(placement.parent ? placement.parent->displayName : std::string("?"));
            if (placement.membership->slotLabel) {
                text += QStringLiteral(", место ") + inQuotes(*placement.membership->slotLabel);
            }
            text += QStringLiteral(
                ".\n\nСвязь не удаляется: она закрывается сегодняшней датой, и история остаётся.");
            auto* dialog = ConfirmDialog::ask(
                guard, QStringLiteral("Снять из сборки"), text, QStringLiteral("Снять"),
                QStringLiteral("Отмена"), [guard, target, id, done, tell](bool accepted) {
                    // The anchor may disappear while the question is open, and the removal needs
                    // it as the owner of the task. Without it nothing is removed, even if the
                    // answer was yes.
                    if (!accepted || !guard) return done(false);
                    runAsync(
                        guard, *target, [target, id] { target->operations().remove(id); },
                        [done] { done(true); },
                        {{}, [done, tell](std::exception_ptr failure) {
                             // Rethrowing is how the failure is sorted by type. A refusal has a
                             // text for the user, so it is shown, done(false) waits for that
                             // message, and true marks the failure as handled. For another failure
                             // the caller is told at once, and false passes it on as not handled
                             // here.
                             try {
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
        });
}

}  // namespace norvane
