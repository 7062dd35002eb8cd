/*
 * Runs the form for one journal entry of a device and mirrors its state into a stored draft as the
 * user works. Opening locks the form, reads the draft on a worker and copies what passes the
 * checks into the fields. From then on handlers change the fields, call redraw() to bring the
 * widgets in line and saveDraft() to queue a write. Store and file work goes through runAsync with
 * copied values. Three states keep the order: restoring_ holds back typing and writes, isBusy()
 * holds back writes during a save, and finished_ stops them after a save or discard.
 */
#include "ui/entry_sheet.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <filesystem>

#include "common/errors.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/uuid_form.h"
#include "ui/async.h"
#include "ui/file_picking.h"
#include "ui/kit/buttons.h"
#include "ui/kit/chips.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/field_row.h"
#include "ui/kit/layout.h"
#include "ui/kit/overlays.h"

namespace norvane {
namespace {

// "staging", the event id and a plain file name, and nothing else. Keys are joined with the platform's
// separator (a backslash on Windows); either separator is read.
bool isStagedKeyOf(const std::string& key, const std::string& eventId) {
    const auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
    const std::string_view staging = "staging";
    // For a 36-character event id nameAt is 7 + 1 + 36 + 1 = 45: the separators sit at 7 and 44
    // and the file name starts at 45.
    const size_t nameAt = staging.size() + 1 + eventId.size() + 1;
    // The length test comes first, so that the indexing after it stays inside the key; it also
    // refuses a key with nothing after the second separator.
    if (key.size() <= nameAt || key.compare(0, staging.size(), staging) != 0 ||
        !isSeparator(key[staging.size()]) || key.compare(staging.size() + 1, eventId.size(), eventId) != 0 ||
        !isSeparator(key[nameAt - 1])) {
        return false;
    }
    return isPlainFileName(std::string_view(key).substr(nameAt));
}

QString kindTitle(QuickEntryKind kind) { return QString::fromStdString(std::string(quickEntryTitle(kind))); }

QString statusLabel(std::string_view code) { return QString::fromStdString(technicalStatusLabel(code)); }

}  // namespace

// Settles the event id before it looks at the photos, because each photo key is checked against
// that id. An unusable value falls back to a default rather than failing the read: the text to
// empty, the kind to note, the status to none. eventExists and savedKeys keep their defaults here;
// restore() fills them in.
RestoredEntry readEntryDraft(const Json& payload, const std::string& freshEventId,
                             const std::function<bool(const std::string& key)>& exists) {
    RestoredEntry entry;
    entry.eventId = freshEventId;
    // A missing or empty id silently leaves the fresh one in place; one that is not a UUID does so
    // too, but is logged.
    if (auto id = textMemberOf(payload, "event_id"); id && !id->empty()) {
        if (isUuidForm(*id)) {
            entry.eventId = *id;
        } else {
            logFailure("Черновик записи: неверный номер записи пропущен", *id);
        }
    }
    entry.text = textMemberOf(payload, "text").value_or(std::string());
    if (auto kind = textMemberOf(payload, "kind"))
        entry.kind = quickEntryKindOf(*kind).value_or(QuickEntryKind::note);
    if (auto status = textMemberOf(payload, "new_status"); status && isTechnicalStatus(*status)) {
        entry.newStatus = *status;
    }
    // find() is asked only of an object; for another payload the iterator is just end(), and the
    // repeated test below keeps it from being read.
    const auto photos = payload.is_object() ? payload.find("photos") : payload.end();
    if (payload.is_object() && photos != payload.end() && photos->is_array()) {
        // Say the array holds an element that does not parse, a key under another event id and a
        // key whose file exists: the first is skipped uncounted, the second makes missing 1 and
        // the third becomes the one photo kept.
        for (const Json& element : *photos) {
            std::optional<StagedPhoto> photo = StagedPhoto::fromJson(element);
            if (!photo) continue;
            // After a rejected event id this compares with the fresh id, so photos staged under
            // the stored one count as missing.
            if (!isStagedKeyOf(photo->key, entry.eventId)) {
                logFailure("Черновик записи: ключ фото вне папки записи пропущен", photo->key);
                ++entry.missing;
            } else if (!exists(photo->key)) {
                ++entry.missing;
            } else {
                entry.photos.push_back(std::move(*photo));
            }
        }
    }
    return entry;
}

// The sheet is presented before the draft is read, so the caller may get it back while it is still
// restoring; restoring() tells when the fields can be relied on.
EntrySheet* EntrySheet::open(QWidget* anchor, Register& reg, const Device& device, Done done) {
    auto* sheet = new EntrySheet(reg, device);
    sheet->present(anchor, QString::fromStdString(device.displayName), std::move(done));
    sheet->text_->setFocus();
    sheet->restore();
    return sheet;
}

// eventId_ starts as a fresh UUID and stays so unless applyRestored() brings one from a draft. The
// closing redraw() shows the form locked, since restoring_ starts out true.
EntrySheet::EntrySheet(Register& reg, const Device& device)
    : reg_(&reg), device_(device), eventId_(newUuid()) {
    setObjectName(QStringLiteral("entry-sheet"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    auto* chips = new QHBoxLayout;
    chips->setSpacing(8);
    for (QuickEntryKind kind : quickEntryKinds) {
        auto* chip = new Chip(Chip::Kind::filter, kindTitle(kind));
        chip->setObjectName(QStringLiteral("entry-kind-") +
                            QString::fromStdString(std::string(quickEntryEventType(kind))));
        connect(chip, &QAbstractButton::clicked, this, [this, kind] { chooseKind(kind); });
        // Kept in the order of quickEntryKinds, since redraw() matches chips to kinds by index.
        kinds_.push_back(chip);
        chips->addWidget(chip);
    }
    chips->addStretch();
    layout->addLayout(chips);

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
    // Three to six lines of text plus 16 pixels: with a line spacing of 20 the field is between 76
    // and 136 pixels high.
    const int line = text_->fontMetrics().lineSpacing();
    text_->setMinimumHeight(line * 3 + 16);
    text_->setMaximumHeight(line * 6 + 16);
    layout->addWidget(text_);

    pick_ = new QPushButton(QStringLiteral("Выбрать файл"));
    pick_->setObjectName(QStringLiteral("entry-pick"));
    layout->addWidget(pick_, 0, Qt::AlignLeft);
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
    layout->addWidget(photoBox_);

    statusBox_ = new QWidget;
    auto* statusLayout = new QVBoxLayout(statusBox_);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    status_ = new QComboBox;
    status_->setObjectName(QStringLiteral("entry-status"));
    // The first item carries no data: the handler below turns that into an empty newStatus_, and
    // redraw() selects this item when newStatus_ is empty.
    status_->addItem(QStringLiteral("Не менять (сейчас: ") + statusLabel(device_.technicalStatus) + ")");
    for (std::string_view code : technicalStatusCodes) {
        status_->addItem(statusLabel(code), QString::fromStdString(std::string(code)));
    }
    statusLayout->addWidget(new FieldRow(QStringLiteral("Состояние после"), status_));
    layout->addWidget(statusBox_);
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

    // The redraw is needed on each edit because the discard button appears and vanishes with the
    // text.
    connect(text_, &QPlainTextEdit::textChanged, this, [this] {
        // Filling the field from the draft is no change of the user's.
        if (restoring_ || finished_) return;
        redraw();
        saveDraft();
    });
    // activated fires for a choice made by the user and not for setCurrentIndex(), so redraw() can
    // move the selection without causing a draft write.
    connect(status_, &QComboBox::activated, this, [this](int index) {
        const QVariant code = status_->itemData(index);
        newStatus_ =
            code.isValid() ? std::optional<std::string>(code.toString().toStdString()) : std::nullopt;
        saveDraft();
    });
    connect(pick_, &QPushButton::clicked, this, [this] { addPhoto(); });
    connect(discard_, &QPushButton::clicked, this, [this] { discard(); });
    connect(closeButton_, &QPushButton::clicked, this, [this] { close(eventSaved_); });
    connect(save_, &QPushButton::clicked, this, [this] { submit(); });
    redraw();
}

// Reads the draft on the worker and hands the checked result to applyRestored(). The worker lambda
// takes the register pointer and copies of the ids instead of the sheet, so it touches no widget
// or field from the wrong thread.
void EntrySheet::restore() {
    restoring_ = true;
    redraw();
    Register* reg = reg_;
    const std::string deviceId = device_.id;
    const std::string fresh = eventId_;
    runAsync(
        this, *reg_,
        [reg, deviceId, fresh]() -> std::optional<RestoredEntry> {
            passSheetWorkerHook("entry-restore");
            std::optional<Draft> draft = reg->drafts().find(deviceId);
            // Having no draft is an ordinary case: applyRestored() then just unlocks the empty
            // form under its fresh id.
            if (!draft) return std::nullopt;
            FileStore* files = reg->files();
            RestoredEntry entry =
                readEntryDraft(DraftRepository::payloadOf(*draft), fresh, [files](const std::string& key) {
                    // With an error code is_regular_file answers false instead of throwing, so the
                    // photo counts as missing; the same happens when there is no file store.
                    std::error_code ignored;
                    return files && std::filesystem::is_regular_file(files->resolve(key), ignored);
                });
            // An event already stored under this id means an earlier save got past the entry
            // itself; the saved keys then tell which photos it reached.
            entry.eventExists = reg->operations().findEvent(entry.eventId).has_value();
            if (entry.eventExists) entry.savedKeys = reg->entrySaver().savedKeys(entry.eventId, entry.photos);
            return entry;
        },
        [this](std::optional<RestoredEntry> restored) { applyRestored(restored); },
        {[this] {
             // The form opens empty rather than stay locked; the draft stays as it was stored.
             restoring_ = false;
             redraw();
         },
         {}});
}

// Copies the restored values into the form while restoring_ is still set, so that the text's
// change handler ignores setPlainText(). The flag is cleared before redraw(), which would
// otherwise leave the fields locked.
void EntrySheet::applyRestored(const std::optional<RestoredEntry>& restored) {
    if (restored) {
        eventId_ = restored->eventId;
        text_->setPlainText(QString::fromStdString(restored->text));
        kind_ = restored->kind;
        // A note carries no status, so one stored with it is dropped, as chooseKind() does.
        newStatus_ = kind_ == QuickEntryKind::note ? std::nullopt : restored->newStatus;
        photos_ = restored->photos;
        savedKeys_ = std::set<std::string>(restored->savedKeys.begin(), restored->savedKeys.end());
        eventSaved_ = restored->eventExists;
        restoredDraft_ = !restored->text.empty() || !photos_.empty();
        if (eventSaved_) {
            notice_ = QStringLiteral(
                "Запись уже сохранена в журнале, но не все фотографии. Нажмите «Сохранить», чтобы докончить; "
                "дубликатов не будет.");
        }
        if (restored->missing > 0) {
            error_ = QStringLiteral("Фотографий, которых больше нет на устройстве: ") +
                     QString::number(restored->missing) + ".";
        }
    }
    restoring_ = false;
    setChangedOnDismiss(eventSaved_);
    redraw();
    // The field was disabled while the draft was read, and a disabled widget cannot hold the
    // focus, so it is given here, after redraw() has enabled the field.
    text_->setFocus();
    text_->moveCursor(QTextCursor::End);
}

// Choosing note forgets the picked status: going from repair with a status to note and back shows
// the no-change item again.
void EntrySheet::chooseKind(QuickEntryKind kind) {
    kind_ = kind;
    if (kind == QuickEntryKind::note) newStatus_.reset();
    redraw();
    saveDraft();
}

// Decides whether writeDraft() stores or discards the draft, and has a say in whether the discard
// button shows. A kind or status alone does not count. A saved event does, even with no text or
// photos, because its draft holds the event id that a repeated save must reuse.
bool EntrySheet::draftHoldsSomething() const {
    return !isBlank(text_->toPlainText().toStdString()) || !photos_.empty() || eventSaved_;
}

// The member names must stay those readEntryDraft() looks up, and the kind goes out as its event
// type, which quickEntryKindOf() has to turn back on reading.
Json EntrySheet::payload() const {
    Json photos = Json::array();
    for (const StagedPhoto& photo : photos_) photos.push_back(photo.toJson());
    Json payload = Json::object();
    payload["text"] = text_->toPlainText().toStdString();
    payload["kind"] = std::string(quickEntryEventType(kind_));
    payload["event_id"] = eventId_;
    payload["new_status"] = newStatus_ ? Json(*newStatus_) : Json(nullptr);
    payload["photos"] = std::move(photos);
    return payload;
}

// Merges changes that come while a write is running. Typing a, b and c quickly starts a write for
// a; b and c both just set draftWaiting_, and when the first write ends a single second one stores
// abc.
void EntrySheet::saveDraft() {
    if (finished_ || restoring_) return;
    draftWaiting_ = true;
    if (!draftWriting_) writeDraft();
}

// Starts one write and, when it ends, another if something changed meanwhile. The return for a
// busy sheet leaves draftWaiting_ set, and the idle step in submit() relies on that to catch up.
void EntrySheet::writeDraft() {
    if (finished_) {
        draftWaiting_ = false;
        return;
    }
    // Behind a running save on the worker a write would come after the saver has deleted the draft: it
    // waits for the save's answer, which drops it or writes it.
    if (isBusy()) return;
    // Cleared before the state is read, so a change made during the write sets it again and is not
    // lost.
    draftWaiting_ = false;
    draftWriting_ = true;
    // The state of this moment, whole: the last write always carries the last change.
    const bool keep = draftHoldsSomething();
    const Json state = payload();
    Register* reg = reg_;
    const std::string deviceId = device_.id;
    // Passed for both success and failure: if a failed write left draftWriting_ set, saveDraft()
    // would not start another.
    auto next = [this] {
        draftWriting_ = false;
        if (draftWaiting_) writeDraft();
    };
    runAsync(this, *reg_,
             [reg, deviceId, keep, state] {
                 if (keep) {
                     reg->drafts().save(deviceId, state);
                 } else {
                     reg->drafts().discard(deviceId, DraftRepository::quickEntryKind);
                 }
             },
             next, {next, {}});
}

// Picks a file, has the store stage it under the entry's event id, and adds the photo to the list
// once the key comes back. The picker's answer may come after the sheet is gone, so its callback
// holds a QPointer and not this.
void EntrySheet::addPhoto() {
    QPointer<EntrySheet> self(this);
    pickFile(this, PickSource::file, [self](std::optional<PickedFile> picked) {
        if (!self || !picked || !self->isOpen()) return;
        Register* reg = self->reg_;
        const std::string eventId = self->eventId_;
        const std::filesystem::path file = picked->file;
        const std::string name = picked->name.toStdString();
        runAsync(
            self, *self->reg_,
            [reg, file, eventId]() {
                if (!reg->files()) throw FileStoreError("Хранилище файлов не открыто");
                return reg->files()->stage(file, eventId);
            },
            [self, name](std::string key) {
                if (!self->isOpen()) return;
                // The picked name is kept with the key because the chips show it. saveDraft()
                // follows at once, since the key in the draft is what leads back to the staged
                // file.
                self->photos_.push_back(StagedPhoto{key, name});
                self->error_.reset();
                self->redraw();
                self->saveDraft();
            },
            {{}, [self](std::exception_ptr error) {
                 // Rethrowing is how an exception_ptr is sorted by type: a store failure is shown
                 // here and answered with true, anything else with false.
                 try {
                     std::rethrow_exception(error);
                 } catch (const FileStoreError& failure) {
                     self->error_ =
                         QStringLiteral("Фото не добавлено: ") + QString::fromStdString(failure.message());
                     self->redraw();
                     return true;
                 } catch (...) {
                     return false;
                 }
             }});
    });
}

// Deletes the staged file first and drops the photo from the list only when the worker is done. A
// photo already saved with the event is refused, and so is a removal during a save, which works on
// the same photos.
void EntrySheet::removePhoto(const std::string& key) {
    if (savedKeys_.count(key) || isBusy()) return;
    Register* reg = reg_;
    const std::string eventId = eventId_;
    runAsync(
        this, *reg_,
        [reg, key, eventId] {
            // Only a file of this entry's own staging folder is ever deleted.
            if (!reg->files() || !isStagedKeyOf(key, eventId)) return;
            const std::filesystem::path file = reg->files()->resolve(key);
            // A file already gone or impossible to delete is no obstacle: the error is dropped and
            // the photo still leaves the list.
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
        },
        [this, key] {
            if (!isOpen()) return;
            std::erase_if(photos_, [&](const StagedPhoto& photo) { return photo.key == key; });
            redraw();
            saveDraft();
        });
}

// Saves a snapshot of the form under eventId_ and has three ends: a full save closes the sheet, a
// stop at a photo keeps it open for another try, and an exception shows its message. A press while
// busy does nothing, and neither does one before the draft is read, when eventId_ may still
// change.
void EntrySheet::submit() {
    if (isBusy() || restoring_) return;
    // Set before redraw(), which reads isBusy() to lock the form, and before the worker starts, so
    // that writeDraft() holds back from here on.
    setBusy(true);
    error_.reset();
    notice_.reset();
    redraw();
    Register* reg = reg_;
    const std::string deviceId = device_.id;
    const std::string eventId = eventId_;
    const QuickEntryKind kind = kind_;
    const std::optional<std::string> status = newStatus_;
    const std::vector<StagedPhoto> photos = photos_;
    const std::string text = text_->toPlainText().toStdString();
    struct Outcome {
        EntrySaveResult result;
        std::vector<std::string> savedKeys;
    };
    // Busy has to end first, because writeDraft() returns without writing while isBusy() holds.
    auto idle = [this] {
        setBusy(false);
        redraw();
        if (draftWaiting_ && !draftWriting_) writeDraft();
    };
    runAsync(
        this, *reg_,
        [reg, deviceId, eventId, kind, status, photos, text] {
            passSheetWorkerHook("entry-save");
            EntrySaver saver = reg->entrySaver();
            Outcome outcome{saver.save(deviceId, eventId, kind, status, photos, text), {}};
            if (outcome.result.problem) outcome.savedKeys = saver.savedKeys(eventId, photos);
            return outcome;
        },
        [this, idle](Outcome outcome) {
            if (!isOpen()) return;
            if (!outcome.result.problem) {
                // A draft write still waiting would bring back the draft the saver has just deleted.
                finished_ = true;
                draftWaiting_ = false;
                setBusy(false);
                close(true);
                return;
            }
            // A problem in the result means the event is written but not all photos are, so text,
            // kind and status lock from here. With three photos and one saved, the saved one gets
            // a tick and the next save goes out under the same event id.
            eventSaved_ = true;
            setChangedOnDismiss(true);
            savedKeys_ = std::set<std::string>(outcome.savedKeys.begin(), outcome.savedKeys.end());
            error_ = QString::fromStdString(outcome.result.explanation());
            idle();
        },
        {idle, [this](std::exception_ptr error) {
             // A refusal brings a message of its own; another exception gets the general prefix.
             // eventSaved_ stays as it was, so a first save that threw leaves the form editable.
             try {
                 std::rethrow_exception(error);
             } catch (const OperationRefused& refused) {
                 error_ = QString::fromStdString(refused.message());
             } catch (...) {
                 error_ = QStringLiteral("Не удалось сохранить: ") +
                          FailureReporter::messageOf(std::current_exception());
             }
             redraw();
             return true;
         }});
}

// Asks first, then deletes the draft on the worker and closes with false. finished_ is set before
// the worker starts and taken back if it fails, since saveDraft() would otherwise ignore later
// edits.
void EntrySheet::discard() {
    if (isBusy()) return;
    QPointer<EntrySheet> self(this);
    auto* dialog = ConfirmDialog::ask(
        this, QStringLiteral("Удалить черновик?"),
        QStringLiteral("Текст и выбранные фотографии будут удалены, запись в журнале не создаётся."),
        QStringLiteral("Удалить"), QStringLiteral("Оставить"), [self](bool accepted) {
            if (!self || !accepted || !self->isOpen()) return;
            // No draft write may follow the discard and bring the draft back.
            self->finished_ = true;
            self->draftWaiting_ = false;
            Register* reg = self->reg_;
            const std::string deviceId = self->device_.id;
            const std::string eventId = self->eventId_;
            runAsync(
                self, *reg,
                [reg, deviceId, eventId] {
                    reg->entrySaver().discardDraft(deviceId, DraftRepository::quickEntryKind, eventId);
                },
                [self] { self->close(false); }, {{}, [self](std::exception_ptr error) {
                                                     try {
                                                         std::rethrow_exception(error);
                                                     } catch (const OperationRefused& refused) {
                                                         self->finished_ = false;
                                                         self->error_ =
                                                             QString::fromStdString(refused.message());
                                                         self->redraw();
                                                         return true;
                                                     } catch (...) {
                                                         self->finished_ = false;
                                                         return false;
                                                     }
                                                 }});
        });
    dialog->acceptButton()->setObjectName(QStringLiteral("discard-confirm"));
}

// Throws the chips away and builds them anew. takeAt() gives up ownership of the item, and
// deleting a layout item does not delete its widget, so both are deleted here.
void EntrySheet::redrawPhotos() {
    while (QLayoutItem* item = photoChips_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    int index = 0;
    for (const StagedPhoto& photo : photos_) {
        const bool saved = savedKeys_.count(photo.key) > 0;
        // A saved photo, or one shown during a save, gets an action chip and no remove handler;
        // removePhoto() checks the same two conditions again.
        const bool removable = !saved && !isBusy();
        auto* chip =
            new Chip(removable ? Chip::Kind::input : Chip::Kind::action,
                     (saved ? QStringLiteral("✓ ") : QString()) + QString::fromStdString(photo.name));
        // Numbered by position, so names shift after a removal: without photo 0, the former
        // entry-photo-1 becomes entry-photo-0.
        chip->setObjectName(QStringLiteral("entry-photo-") + QString::number(index++));
        chip->setProperty("saved", saved);
        chip->setMaximumTextWidth(220);
        chip->setToolTip(QString::fromStdString(photo.name));
        // Copied for the lambda, which outlives the loop and may outlive this element of photos_.
        const std::string key = photo.key;
        if (removable) connect(chip, &Chip::removeRequested, this, [this, key] { removePhoto(key); });
        photoChips_->addWidget(chip);
    }
    // With three photos of which one is saved this reads «Выбрано: 3, сохранено: 1»; the second
    // part is left out while nothing is saved.
    QString count = QStringLiteral("Выбрано: ") + QString::number(photos_.size());
    if (!savedKeys_.empty()) count += QStringLiteral(", сохранено: ") + QString::number(savedKeys_.size());
    photoCount_->setText(count);
    photoBox_->setVisible(!photos_.empty());
}

// Derives the widgets' state from the fields, so handlers change a field and call this instead of
// setting widgets one by one. It also runs on each edit of the text, so it must not change the
// text itself.
void EntrySheet::redraw() {
    const bool busy = isBusy();
    // Until the draft is read nothing may be typed: it would be written over the draft.
    const bool locked = restoring_ || busy;
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
        kinds_[i]->setChecked(quickEntryKinds[i] == kind_);
        kinds_[i]->setEnabled(!locked && !eventSaved_);
    }
    restoredLine_->setVisible(restoredDraft_);
    noticeLine_->setText(notice_.value_or(QString()));
    noticeLine_->setVisible(notice_.has_value());
    text_->setEnabled(!restoring_);
    text_->setReadOnly(busy || eventSaved_);
    // Stays usable after the event is saved, unlike text, kind and status, so photos can still be
    // added to the list.
    pick_->setEnabled(!locked);
    redrawPhotos();
    const bool withStatus = kind_ != QuickEntryKind::note;
    statusBox_->setVisible(withStatus);
    int index = 0;
    if (newStatus_) index = status_->findData(QString::fromStdString(*newStatus_));
    // findData() gives -1 for a code not in the list; max turns that into 0, the no-change item.
    status_->setCurrentIndex(std::max(index, 0));
    status_->setEnabled(!locked && !eventSaved_);
    repairNote_->setVisible(kind_ == QuickEntryKind::repair);
    setErrorText(errorLine_, error_);
    discard_->setVisible(!eventSaved_ && draftHoldsSomething());
    discard_->setEnabled(!locked);
    closeButton_->setEnabled(!busy);
    save_->setBusy(busy);
    // Must come after setBusy(): BusyButton enables itself when busy ends, whatever else should
    // keep it locked.
    save_->setEnabled(!locked);
    refit();
}

}  // namespace norvane
