/*
 * Shows a sheet for writing a quick entry about one device: its kind, text, photos and the status
 * the device is to have afterwards. The widgets keep no data of their own. User input goes to the
 * EntrySheetState the sheet owns, and the state's changed callback runs redraw, which sets the
 * widgets from the state again. Opening presents the sheet first and then asks the state to
 * restore a draft, with the text field disabled while that runs. The sheet closes through the
 * close button or the state's finished callback, both passing on whether something changed.
 */
#include "ui/card/entry_sheet.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/card/file_picking.h"
#include "ui/kit/buttons.h"
#include "ui/kit/chips.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/field_row.h"
#include "ui/kit/layout.h"
#include "ui/kit/overlays.h"
#include "ui/shell/icons.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

QString kindTitle(QuickEntryKind kind) { return QString::fromStdString(std::string(quickEntryTitle(kind))); }

QString statusLabel(std::string_view code) { return QString::fromStdString(technicalStatusLabel(code)); }

}  // namespace

// The sheet is presented before restore() is called, so whatever the state reports while restoring
// is drawn on a sheet already on screen. Focus set here is lost once redraw disables the field for
// the restoring, which is why redraw gives it back afterwards.
EntrySheet* EntrySheet::open(QWidget* anchor, Register& reg, const Device& device, Done done) {
    auto* sheet = new EntrySheet(reg, device);
    sheet->present(anchor, QString::fromStdString(device.displayName), std::move(done));
    sheet->text_->setFocus();
    sheet->state_->restore();
    return sheet;
}

// The state is made in the initializer list because buildStatusBox already reads the device from
// it. The callbacks and the first redraw come last: redraw touches nearly every widget, so all of
// them must exist by then.
EntrySheet::EntrySheet(Register& reg, const Device& device)
    : state_(std::make_unique<EntrySheetState>(reg, device)) {
    setObjectName(QStringLiteral("entry-sheet"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    layout->addLayout(buildKindChips());

    restoredLine_ = smallText(QStringLiteral("Восстановлен незаконченный черновик."));
    restoredLine_->setObjectName(QStringLiteral("entry-restored"));
    layout->addWidget(restoredLine_);
    noticeLine_ = smallText(QString());
    noticeLine_->setObjectName(QStringLiteral("entry-notice"));
    layout->addWidget(noticeLine_);

    text_ = new QPlainTextEdit;
    text_->setObjectName(QStringLiteral("entry-text"));
    text_->setPlaceholderText(QStringLiteral("Что произошло"));
    text_->setTabChangesFocus(true);
    // The field grows between three and six text lines plus 16 pixels: with a line spacing of 20
    // that is 76 to 136.
    const int line = text_->fontMetrics().lineSpacing();
    text_->setMinimumHeight(line * 3 + 16);
    text_->setMaximumHeight(line * 6 + 16);
    layout->addWidget(text_);

    pick_ = new QPushButton(QStringLiteral("Выбрать файл"));
    pick_->setIcon(lineIcon(LineIcon::paperclip, &Theme::primary));
    pick_->setObjectName(QStringLiteral("entry-pick"));
    layout->addWidget(pick_, 0, Qt::AlignLeft);
    layout->addWidget(buildPhotoBox());

    layout->addWidget(buildStatusBox());
    repairNote_ = smallText(QStringLiteral(
        "Ремонт сам не переводит экземпляр в «исправно»: состояние меняется, только если выбрано выше."));
    layout->addWidget(repairNote_);

    errorLine_ = errorText(QStringLiteral("entry-error"));
    layout->addWidget(errorLine_);

    discard_ = new QPushButton(QStringLiteral("Удалить черновик"));
    discard_->setObjectName(QStringLiteral("discard-draft"));
    closeButton_ = new QPushButton(QStringLiteral("Закрыть"));
    closeButton_->setObjectName(QStringLiteral("entry-close"));
    save_ = new BusyButton(QStringLiteral("Сохранить"), QStringLiteral("Сохранение…"));
    save_->setObjectName(QStringLiteral("entry-save"));
    QHBoxLayout* buttons = sheetButtons(closeButton_, save_);
    buttons->insertWidget(0, discard_);
    layout->addLayout(buttons);
    layout->addWidget(smallText(QStringLiteral("Закрытие не теряет текст и фото: они остаются черновиком.")));

    connect(text_, &QPlainTextEdit::textChanged, this, [this] {
        // Filling the field from the state is no change of the user's.
        if (filling_) return;
        state_->setText(text_->toPlainText());
    });
    // activated is emitted for the user's choice only, so the setCurrentIndex in redraw does not
    // come back here as a choice. The first item carries no data, and its invalid QVariant becomes
    // nullopt, meaning the status is kept.
    connect(status_, &QComboBox::activated, this, [this](int index) {
        const QVariant code = status_->itemData(index);
        state_->chooseStatus(code.isValid() ? std::optional<std::string>(code.toString().toStdString())
                                            : std::nullopt);
    });
    connect(pick_, &QPushButton::clicked, this, [this] { addPhoto(); });
    connect(discard_, &QPushButton::clicked, this, [this] { discard(); });
    connect(closeButton_, &QPushButton::clicked, this, [this] { close(state_->changedOnDismiss()); });
    connect(save_, &QPushButton::clicked, this, [this] { state_->submit(); });
    state_->changed = [this] { redraw(); };
    // The busy mark set by an earlier redraw is taken off before the sheet is closed.
    state_->finished = [this](bool changed) {
        setBusy(false);
        close(changed);
    };
    // Nothing above decides what is visible or enabled; this first pass does, before the sheet is
    // shown.
    redraw();
}

// One chip per kind of quick entry.
QHBoxLayout* EntrySheet::buildKindChips() {
    auto* chips = new QHBoxLayout;
    chips->setSpacing(8);
    // kinds_ is filled in the order of quickEntryKinds, and redraw pairs the two by index. Adding
    // a chip outside this loop would check the wrong one.
    for (QuickEntryKind kind : quickEntryKinds) {
        auto* chip = new Chip(Chip::Kind::filter, kindTitle(kind));
        chip->setObjectName(QStringLiteral("entry-kind-") +
                            QString::fromStdString(std::string(quickEntryEventType(kind))));
        connect(chip, &QAbstractButton::clicked, this, [this, kind] { state_->chooseKind(kind); });
        kinds_.push_back(chip);
        chips->addWidget(chip);
    }
    chips->addStretch();
    return chips;
}

// The chips of the photos picked, with their count.
QWidget* EntrySheet::buildPhotoBox() {
    photoBox_ = new QWidget;
    auto* photoLayout = new QVBoxLayout(photoBox_);
    photoLayout->setContentsMargins(0, 0, 0, 0);
    photoLayout->setSpacing(6);
    auto* chipArea = new QWidget;
    photoChips_ = new FlowLayout(chipArea, 6);
    photoLayout->addWidget(chipArea);
    photoCount_ = smallText(QString());
    photoCount_->setObjectName(QStringLiteral("entry-photo-count"));
    photoLayout->addWidget(photoCount_);
    return photoBox_;
}

// The status the device is to have after the entry: none chosen keeps it.
QWidget* EntrySheet::buildStatusBox() {
    statusBox_ = new QWidget;
    auto* statusLayout = new QVBoxLayout(statusBox_);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    status_ = new QComboBox;
    status_->setObjectName(QStringLiteral("entry-status"));
    // The label names the device's status as it was when the sheet was built; redraw does not
    // rewrite it. This item must stay first, since redraw falls back to index 0 when no status is
    // chosen.
    status_->addItem(QStringLiteral("Не менять (сейчас: ") + statusLabel(state_->device().technicalStatus) +
                     ")");
    for (std::string_view code : technicalStatusCodes) {
        status_->addItem(statusLabel(code), QString::fromStdString(std::string(code)));
    }
    statusLayout->addWidget(new FieldRow(QStringLiteral("Состояние после"), status_));
    return statusBox_;
}

// beginPick and picked form a pair: as long as the sheet exists, each pick begun is answered, with
// nullopt if the user cancelled or the sheet was closed meanwhile. If the sheet is gone, its state
// went with it and there is nothing to answer.
void EntrySheet::addPhoto() {
    if (!state_->canPick()) return;
    state_->beginPick();
    QPointer<EntrySheet> self(this);
    pickFile(this, PickSource::file, [self](std::optional<PickedFile> picked) {
        if (!self) return;
        if (!picked || !self->isOpen()) {
            self->state_->picked(std::nullopt, {});
            return;
        }
        self->state_->picked(picked->file, picked->name);
    });
}

void EntrySheet::discard() {
    if (!state_->canDiscard()) return;
    // The answer may arrive after the sheet has been destroyed or closed, so both are checked
    // before the state is touched.
    QPointer<EntrySheet> self(this);
    auto* dialog = ConfirmDialog::ask(
        this, QStringLiteral("Удалить черновик?"),
        QStringLiteral("Текст и выбранные фотографии будут удалены, запись в журнале не создаётся."),
        QStringLiteral("Удалить"), QStringLiteral("Оставить"), [self](bool accepted) {
            if (!self || !accepted || !self->isOpen()) return;
            self->state_->discard();
        });
    dialog->acceptButton()->setObjectName(QStringLiteral("discard-confirm"));
}

// The chips are rebuilt from scratch on each redraw, so no chip may be kept by pointer between
// redraws. With three photos picked and one stored, the count reads "Выбрано: 3, сохранено: 1";
// the second part is left out while none is stored.
void EntrySheet::redrawPhotos() {
    const EntrySheetState& state = *state_;
    // takeAt hands the item over to the caller, and deleting a layout item does not delete its
    // widget, so both are deleted here.
    while (QLayoutItem* item = photoChips_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    int index = 0;
    for (const StagedPhoto& photo : state.photos()) {
        const bool saved = state.savedKeys().count(photo.key) > 0;
        const bool removable = state.canRemove(photo.key);
        auto* chip =
            new Chip(removable ? Chip::Kind::input : Chip::Kind::action, QString::fromStdString(photo.name));
        if (saved) chip->setIcon(lineIcon(LineIcon::check, &Theme::primary));
        chip->setObjectName(QStringLiteral("entry-photo-") + QString::number(index++));
        chip->setProperty("saved", saved);
        chip->setMaximumTextWidth(220);
        chip->setToolTip(QString::fromStdString(photo.name));
        // The handler outlives this loop, so it holds a copy of the key and no reference into the
        // state's list of photos.
        const std::string key = photo.key;
        if (removable) connect(chip, &Chip::removeRequested, this, [this, key] { state_->removePhoto(key); });
        photoChips_->addWidget(chip);
    }
    QString count = QStringLiteral("Выбрано: ") + QString::number(state.photos().size());
    if (!state.savedKeys().empty())
        count += QStringLiteral(", сохранено: ") + QString::number(state.savedKeys().size());
    photoCount_->setText(count);
    photoBox_->setVisible(!state.photos().empty());
}

// Safe to repeat at any time: it reads the state and sets the widgets, and the two that could echo
// back are guarded, the text by filling_ and the status by the choice of signal.
void EntrySheet::redraw() {
    const EntrySheetState& state = *state_;
    const bool busy = state.busy();
    setBusy(busy);
    // Kept up to date here so that a dismissal by other means than the close button reports the
    // same value.
    setChangedOnDismiss(state.changedOnDismiss());
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
        kinds_[i]->setChecked(quickEntryKinds[i] == state.kind());
        kinds_[i]->setEnabled(state.canChooseKindAndStatus());
    }
    restoredLine_->setVisible(state.restoredDraft());
    noticeLine_->setText(state.notice().value_or(QString()));
    noticeLine_->setVisible(state.notice().has_value());
    // Written only when it differs: setPlainText resets the cursor and the undo history, so doing
    // it after each keystroke would throw the user's cursor to the start.
    if (text_->toPlainText() != state.text()) {
        filling_ = true;
        text_->setPlainText(state.text());
        filling_ = false;
    }
    // Until the draft is read nothing may be typed: it would be written over the draft.
    text_->setEnabled(!state.restoring());
    // Once the event is saved its text is fixed, but read-only still lets it be selected and
    // copied, unlike a disabled field.
    text_->setReadOnly(state.eventSaved());
    // Runs once, on the first redraw after the restoring ends. The cursor goes to the end so that
    // typing continues the restored draft.
    if (wasRestoring_ && !state.restoring()) {
        wasRestoring_ = false;
        text_->setFocus();
        text_->moveCursor(QTextCursor::End);
    }
    pick_->setEnabled(state.canPick());
    redrawPhotos();
    // A note offers no choice of status, so the whole box is hidden for it.
    statusBox_->setVisible(state.kind() != QuickEntryKind::note);
    int index = 0;
    // findData gives -1 for a code not in the list, and the max below turns that into 0, the item
    // that keeps the status.
    if (state.newStatus()) index = status_->findData(QString::fromStdString(*state.newStatus()));
    status_->setCurrentIndex(std::max(index, 0));
    status_->setEnabled(state.canChooseKindAndStatus());
    repairNote_->setVisible(state.kind() == QuickEntryKind::repair);
    setErrorText(errorLine_, state.error());
    discard_->setVisible(state.offersDiscard());
    discard_->setEnabled(state.canDiscard());
    closeButton_->setEnabled(state.canClose());
    save_->setBusy(busy);
    save_->setEnabled(state.canSave());
    // Comes last, after the texts and visibility that decide how much room the contents need.
    refit();
}

}  // namespace norvane
