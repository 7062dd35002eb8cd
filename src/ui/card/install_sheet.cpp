/*
 * Runs two sheets that write where a device stands: in one the user walks a tree and picks where
 * the shown device goes, in the other they search for a device to put inside the shown one. Both
 * follow the same cycle: a handler changes the state (what is chosen, the last error), and redraw
 * then derives visibility, texts and button states from it. Reads go through runLatest or runAsync
 * and come back as plain values. Writes go through writeAndClose, whose callback brings an error
 * back into the sheet. Submitting needs a choice and does nothing while the sheet is busy.
 */
#include "ui/card/install_sheet.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <set>

#include "common/errors.h"
#include "common/text.h"
#include "ui/kit/buttons.h"
#include "ui/kit/field_row.h"
#include "ui/kit/layout.h"
#include "ui/kit/text.h"
#include "ui/search/node_tree_view.h"
#include "ui/shell/async.h"
#include "ui/shell/icons.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

// Blank text becomes none, so an unknown seat is passed on as missing and not as an empty label:
// "VM1 " gives "VM1", a lone space gives none.
std::optional<std::string> slotOf(const QLineEdit* field) {
    const std::string text = trimText(field->text().toStdString());
    if (text.empty()) return std::nullopt;
    return text;
}

QLabel* boldLine(QWidget* parent = nullptr) {
    auto* label = new QLabel(parent);
    QFont font = label->font();
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    // A long title grows in height instead of pushing the sheet wider.
    label->setWordWrap(true);
    return label;
}

// A device without a primary code still gets a readable line instead of an empty one.
QString codeText(const DeviceSummary& summary) {
    const auto code = summary.primaryCode();
    return code ? QString::fromStdString(code->codeOriginal) : QStringLiteral("без кода");
}

// What was chosen: its name in bold over a small second line, and the button that goes back to choosing.
struct ChosenLine {
    QHBoxLayout* layout;
    QLabel* title;
    QLabel* subtitle;
    QPushButton* other;
};

// Builds the line without a parent. The widgets get their owner when the caller puts the returned
// layout into a widget, so it has to be placed; until then nothing deletes them.
ChosenLine chosenLine(const QString& titleKey, const QString& subtitleKey, const QString& otherKey) {
    ChosenLine made;
    made.layout = new QHBoxLayout;
    made.layout->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout;
    made.title = boldLine();
    made.title->setObjectName(titleKey);
    made.subtitle = smallText(QString());
    made.subtitle->setObjectName(subtitleKey);
    texts->addWidget(made.title);
    texts->addWidget(made.subtitle);
    // The stretch gives spare width to the texts, and the button keeps its own size.
    made.layout->addLayout(texts, 1);
    made.other = new QPushButton(QStringLiteral("Выбрать другое"));
    made.other->setObjectName(otherKey);
    made.layout->addWidget(made.other);
    return made;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

InstallSheet* InstallSheet::open(QWidget* anchor, Register& reg, const Device& device, Done done) {
    // The sheet keeps its own copy of the device but only a pointer to the register, so the
    // register has to outlive the sheet.
    auto* sheet = new InstallSheet(reg, device);
    sheet->present(anchor, QStringLiteral("Куда установить ") + inQuotes(device.displayName),
                   std::move(done));
    return sheet;
}

// Builds both halves once and leaves it to redraw to show the right one. The widget pointers other
// than tree_ have no initial value and redraw dereferences them, so showTree, which ends in
// redraw, has to stay the last call here.
InstallSheet::InstallSheet(Register& reg, const Device& device) : reg_(&reg), device_(device) {
    setObjectName(QStringLiteral("install-sheet"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    treeBox_ = new QWidget;
    auto* treeLayout = new QVBoxLayout(treeBox_);
    treeLayout->setContentsMargins(0, 0, 0, 0);
    treeLayout->addWidget(smallText(QStringLiteral(
        "Пройдите по дереву или найдите сборку по коду. Проект или заказ — назначить; ПЧ, шкаф или ячейка — "
        "установить внутрь.")));
    // An empty place below the hint, kept as a layout of its own so that showTree can put a new
    // tree here each time.
    treeHolder_ = new QVBoxLayout;
    treeHolder_->setContentsMargins(0, 0, 0, 0);
    treeLayout->addLayout(treeHolder_);
    layout->addWidget(treeBox_);

    targetBox_ = new QWidget;
    auto* targetLayout = new QVBoxLayout(targetBox_);
    targetLayout->setContentsMargins(0, 0, 0, 0);
    targetLayout->setSpacing(10);
    const ChosenLine chosen =
        chosenLine(QStringLiteral("install-target-title"), QStringLiteral("install-target-subtitle"),
                   QStringLiteral("install-other"));
    targetTitle_ = chosen.title;
    targetSubtitle_ = chosen.subtitle;
    auto* targetRow = new QWidget;
    targetRow->setObjectName(QStringLiteral("install-target"));
    targetRow->setLayout(chosen.layout);
    targetLayout->addWidget(targetRow);
    // Label and field sit in one widget because redraw hides them together when the target takes
    // no seat.
    slotBox_ = new QWidget;
    auto* slotLayout = new QVBoxLayout(slotBox_);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    slot_ = new QLineEdit;
    slot_->setObjectName(QStringLiteral("install-slot"));
    slot_->setPlaceholderText(QStringLiteral("например VM1"));
    slotLayout->addWidget(new FieldRow(QStringLiteral("Посадочное место, если известно"), slot_));
    targetLayout->addWidget(slotBox_);
    errorLine_ = errorText(QStringLiteral("install-error"));
    targetLayout->addWidget(errorLine_);
    cancel_ = new QPushButton(QStringLiteral("Отмена"));
    cancel_->setObjectName(QStringLiteral("install-cancel"));
    submit_ = new BusyButton(QStringLiteral("Установить"), QStringLiteral("Сохранение…"));
    submit_->setObjectName(QStringLiteral("install-submit"));
    targetLayout->addLayout(sheetButtons(cancel_, submit_));
    layout->addWidget(targetBox_);

    // A click while a write runs is dropped, so the target on show stays the one being written.
    // target_ has to be cleared before showTree, because the redraw at its end shows the tree only
    // when there is no target.
    connect(chosen.other, &QPushButton::clicked, this, [this] {
        if (isBusy()) return;
        target_.reset();
        error_.reset();
        showTree();
    });
    connect(cancel_, &QPushButton::clicked, this, [this] { close(false); });
    connect(submit_, &QPushButton::clicked, this, [this] { submit(); });
    showTree();
}

void InstallSheet::showTree() {
    // The old tree goes away once control is back in the event loop; by then tree_ already points
    // to the new one.
    if (tree_) tree_->deleteLater();
    // The filter holds its own copy of the id and needs nothing from the sheet.
    const std::string self = device_.id;
    tree_ = new NodeTreeView(
        *reg_, [this](const TreeEntry& entry) { pick(entry); }, DeviceFilter(), false,
        [self](const TreeEntry& entry) -> std::optional<bool> {
            // False for the two entries that cannot be a target: one from outside, and the device
            // itself, which cannot stand inside itself.
            if (entry.kind == EntryKind::outside) return false;
            if (entry.kind == EntryKind::device && entry.id == self) return false;
            return true;
        },
        QStringLiteral("Код или название сборки"), 360);
    tree_->setObjectName(QStringLiteral("install-tree"));
    treeHolder_->addWidget(tree_);
    redraw();
}

// Takes an entry as the target and lets redraw switch to the second half. The two cases the tree's
// filter answers with false are tested here again, so target_ never holds an outside entry or the
// device itself. An error from an earlier attempt is dropped, since it belonged to the former
// target.
void InstallSheet::pick(const TreeEntry& entry) {
    if (entry.kind == EntryKind::outside || (entry.kind == EntryKind::device && entry.id == device_.id))
        return;
    target_ = entry;
    error_.reset();
    redraw();
}

// Copies what the write needs into local values first, so the work reads neither the widgets nor
// the members of the sheet. When an error comes back, target_ and the seat text are still in
// place, and the user can press the button again.
void InstallSheet::submit() {
    if (!target_ || isBusy()) return;
    Register* reg = reg_;
    const TreeEntry target = *target_;
    const std::string deviceId = device_.id;
    const std::optional<std::string> slot = slotOf(slot_);
    writeAndClose(
        *reg_,
        [reg, target, deviceId, slot] {
            // The seat belongs to an installation only, so slot goes to install alone. A project
            // and an order both take the else branch, which leaves it out.
            if (target.kind == EntryKind::device) {
                reg->operations().install(deviceId, target.id, slot);
            } else {
                reg->operations().assignToProject(deviceId, target.id);
            }
        },
        [this](std::optional<QString> error) {
            error_ = std::move(error);
            redraw();
        });
}

// Derives the look of the sheet from target_, error_ and isBusy(), so a handler changes the state
// and calls this instead of setting widgets itself. Exactly one of the two boxes is shown,
// depending on whether there is a target.
void InstallSheet::redraw() {
    const bool busy = isBusy();
    treeBox_->setVisible(!target_);
    targetBox_->setVisible(target_.has_value());
    if (target_) {
        const bool device = target_->kind == EntryKind::device;
        targetTitle_->setText(QString::fromStdString(target_->title));
        targetSubtitle_->setText(
            target_->kind == EntryKind::project ? QStringLiteral("проект: оборудование назначается ему")
            : target_->kind == EntryKind::order ? QStringLiteral("заказ: оборудование назначается ему")
                                                : QStringLiteral("сборка"));
        // With a device as target the seat field shows and the button installs; with a project or
        // an order the field is hidden and the button assigns.
        slotBox_->setVisible(device);
        submit_->setIdleText(device ? QStringLiteral("Установить") : QStringLiteral("Назначить"));
    }
    setErrorText(errorLine_, error_);
    cancel_->setEnabled(!busy);
    submit_->setBusy(busy);
    // Last, because the texts and visibility set above decide how much room the content needs.
    refit();
}

// ---------------------------------------------------------------------------------------------------------

InstallHereSheet* InstallHereSheet::open(QWidget* anchor, Register& reg, const Device& device, Done done) {
    auto* sheet = new InstallHereSheet(reg, device);
    // Has to come before the two loads below, whose answers are dropped when the sheet is not
    // open.
    sheet->present(anchor, QStringLiteral("Установить в ") + inQuotes(device.displayName), std::move(done));
    sheet->picker_.field->setFocus();
    // The empty query asks for a first list, so there may be rows to tap before any typing; later
    // queries come from the field's textChanged.
    sheet->search(QString());
    sheet->loadOccupied();
    return sheet;
}

// Sets up two stacked pages: index 0 is the search, index 1 the chosen device with its seat field.
// redraw relies on that order and on the widgets being there, so it is called last.
InstallHereSheet::InstallHereSheet(Register& reg, const Device& device) : reg_(&reg), device_(device) {
    setObjectName(QStringLiteral("install-here-sheet"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    pages_ = new QStackedWidget;
    layout->addWidget(pages_);

    picker_ = deviceSearchPage(QStringLiteral("install-here"),
                               QStringLiteral("Что установить: код или наименование"),
                               QStringLiteral("Ничего не найдено"));
    pages_->addWidget(picker_.page);

    auto* chosenPage = new QWidget;
    auto* chosenLayout = new QVBoxLayout(chosenPage);
    chosenLayout->setContentsMargins(0, 0, 0, 0);
    chosenLayout->setSpacing(10);
    const ChosenLine chosen =
        chosenLine(QStringLiteral("install-here-chosen"), QStringLiteral("install-here-chosen-subtitle"),
                   QStringLiteral("install-here-other"));
    chosenTitle_ = chosen.title;
    chosenSubtitle_ = chosen.subtitle;
    chosenLayout->addLayout(chosen.layout);
    slot_ = new QLineEdit;
    slot_->setObjectName(QStringLiteral("install-here-slot-field"));
    slot_->setPlaceholderText(QStringLiteral("например Яч. 2"));
    chosenLayout->addWidget(new FieldRow(QStringLiteral("Посадочное место, если известно"), slot_));
    occupiedLine_ = smallText(QString());
    occupiedLine_->setObjectName(QStringLiteral("install-here-slot"));
    chosenLayout->addWidget(occupiedLine_);
    errorLine_ = errorText(QStringLiteral("install-here-error"));
    chosenLayout->addWidget(errorLine_);
    cancel_ = new QPushButton(QStringLiteral("Отмена"));
    cancel_->setObjectName(QStringLiteral("install-here-cancel"));
    submit_ = new BusyButton(QStringLiteral("Установить"), QStringLiteral("Сохранение…"));
    submit_->setObjectName(QStringLiteral("install-here-submit"));
    chosenLayout->addLayout(sheetButtons(cancel_, submit_));
    pages_->addWidget(chosenPage);

    connect(picker_.field, &QLineEdit::textChanged, this, [this](const QString& text) { search(text); });
    // Each row carries its device id under Qt::UserRole + 1. The click passes on that id and not a
    // row number, so it does not depend on the position in the list.
    connect(picker_.list, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { choose(item->data(Qt::UserRole + 1).toString().toStdString()); });
    // Clears the choice and its error but leaves candidates_ alone, so the earlier list shows
    // again without a new search.
    connect(chosen.other, &QPushButton::clicked, this, [this] {
        if (isBusy()) return;
        chosen_.reset();
        error_.reset();
        redraw();
    });
    connect(cancel_, &QPushButton::clicked, this, [this] { close(false); });
    connect(submit_, &QPushButton::clicked, this, [this] { submit(); });
    redraw();
}

// Looks for devices that may go into this one. Each change of the text starts a new request, and
// searches_ ties them together so that an older answer does not replace a newer one. The work
// itself captures only the register pointer and copies.
void InstallHereSheet::search(const QString& text) {
    Register* reg = reg_;
    const std::string self = device_.id;
    const std::string query = text.toStdString();
    runLatest(
        this, *reg_, searches_,
        [reg, self, query] {
            std::vector<InstallCandidate> found;
            AssemblyQueries assembly = reg->assembly();
            // What this device stands in, all the way up: installed here, one would stand inside itself.
            std::set<std::string> above{self};
            // Climbs from parent to parent and collects their ids. If this device C stands in B,
            // and B in A, the set ends as C, B, A. insert reports false for an id it already
            // holds, which ends the climb even if the memberships form a ring.
            for (auto up = assembly.currentMembership(self); up && above.insert(up->parentDeviceId).second;
                 up = assembly.currentMembership(up->parentDeviceId)) {
            }
            // The filtering below works on what the search returned, so fewer rows may be offered
            // than it found.
            for (DeviceSummary& summary : reg->devices().search(query, 30)) {
                if (above.count(summary.device.id)) continue;
                InstallCandidate candidate;
                if (auto membership = assembly.currentMembership(summary.device.id)) {
                    // Already inside this device: nothing to install.
                    if (membership->parentDeviceId == self) continue;
                    candidate.installed = true;
                    if (auto parent = assembly.device(membership->parentDeviceId)) {
                        candidate.parentName = parent->displayName;
                    }
                }
                // Moved only here, because the checks above still read the id from summary.
                candidate.summary = std::move(summary);
                found.push_back(std::move(candidate));
            }
            return found;
        },
        [this](std::vector<InstallCandidate> found) {
            // The answer may come when the sheet is already closed; then it is dropped.
            if (!isOpen()) return;
            candidates_ = std::move(found);
            redraw();
        });
}

// Collects the seat labels in use inside this device. The list only informs the user; submit does
// not consult it.
void InstallHereSheet::loadOccupied() {
    Register* reg = reg_;
    const std::string self = device_.id;
    runAsync(
        this, *reg_,
        [reg, self] {
            std::vector<std::string> slots;
            for (const AssemblyMembership& membership : reg->assembly().membershipsOfParent(self)) {
                // A membership counts as current only when it is verified and has neither sign of
                // removal, the removedAt value or the isRemoved flag. One without a label names no
                // seat and is left out.
                const bool current = membership.isVerified && !membership.removedAt && !membership.isRemoved;
                if (current && membership.slotLabel && !membership.slotLabel->empty()) {
                    slots.push_back(*membership.slotLabel);
                }
            }
            return slots;
        },
        [this](std::vector<std::string> slots) {
            if (!isOpen()) return;
            occupied_ = std::move(slots);
            redraw();
        });
}

// Looks the id up among the candidates now held; an id that is not there changes nothing. chosen_
// is a copy, so a later answer that replaces candidates_ leaves the choice as it was.
void InstallHereSheet::choose(const std::string& deviceId) {
    if (isBusy()) return;
    for (const InstallCandidate& candidate : candidates_) {
        if (candidate.summary.device.id != deviceId) continue;
        chosen_ = candidate;
        error_.reset();
        redraw();
        // After redraw, which brings up the page that holds this field.
        slot_->setFocus();
        return;
    }
}

// The roles are the reverse of InstallSheet: the chosen device is the child and the shown one the
// parent. Whether to move or install follows from what the search found, without a new lookup
// here.
void InstallHereSheet::submit() {
    if (!chosen_ || isBusy()) return;
    Register* reg = reg_;
    const std::string childId = chosen_->summary.device.id;
    const bool move = chosen_->installed;
    const std::string parentId = device_.id;
    const std::optional<std::string> slot = slotOf(slot_);
    writeAndClose(
        *reg_,
        [reg, childId, move, parentId, slot] {
            // Whether it stands somewhere decides, not whether its parent's name could be read.
            if (move) {
                reg->operations().move(childId, parentId, slot);
            } else {
                reg->operations().install(childId, parentId, slot);
            }
        },
        [this](std::optional<QString> error) {
            error_ = std::move(error);
            redraw();
        });
}

// Refreshes the result list even while the page of the chosen device covers it, so going back
// needs no extra step.
void InstallHereSheet::redraw() {
    const bool busy = isBusy();
    showStackPage(pages_, chosen_ ? 1 : 0);
    std::vector<DeviceSearchRow> rows;
    for (const InstallCandidate& candidate : candidates_) {
        QString subtitle = codeText(candidate.summary);
        if (candidate.installed) {
            // A parent whose name is missing shows as a question mark, so the user still learns
            // that the device will be moved.
            subtitle += QStringLiteral(" · сейчас в ") + inQuotes(candidate.parentName.value_or("?")) +
                        QStringLiteral(" — будет перенесён");
        }
        rows.push_back({candidate.summary.device.id,
                        QString::fromStdString(candidate.summary.device.displayName), subtitle});
    }
    showDeviceRows(picker_, QStringLiteral("install-here"), rows);
    if (chosen_) {
        // A name of any length takes at most about three lines of the sheet; the tool tip has all of it.
        const QString name = QString::fromStdString(chosen_->summary.device.displayName);
        chosenTitle_->setText(elideText(name, chosenTitle_->font(), 3 * 540));
        chosenTitle_->setToolTip(name);
        chosenSubtitle_->setText(
            chosen_->installed ? QStringLiteral("сейчас в ") + inQuotes(chosen_->parentName.value_or("?")) +
                                     QStringLiteral(": будет снят оттуда и установлен сюда")
                               : QStringLiteral("устанавливается"));
        submit_->setIdleText(chosen_->installed ? QStringLiteral("Перенести сюда")
                                                : QStringLiteral("Установить"));
    }
    QStringList slots;
    for (const std::string& label : occupied_) slots << QString::fromStdString(label);
    // Labels "Яч. 1" and "Яч. 2" give "Занято: Яч. 1, Яч. 2"; without labels the line is hidden,
    // so the bare prefix is not seen.
    occupiedLine_->setText(QStringLiteral("Занято: ") + slots.join(QStringLiteral(", ")));
    occupiedLine_->setVisible(!occupied_.empty());
    setErrorText(errorLine_, error_);
    cancel_->setEnabled(!busy);
    submit_->setBusy(busy);
    refit();
}

}  // namespace norvane
