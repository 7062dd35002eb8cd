/*
 * Drives the entry and correction sheets by clicks and keys and checks what reaches the database,
 * the drafts and the staging folder. Both fixtures open a sheet in the test window and collect its
 * closing answer in result: true for a written change, false for none, empty while no answer has
 * come. Timing is controlled from the worker's side: WorkerHold keeps queued jobs back, StepGate
 * stops at a named step, and a hook can throw at one. The plain tests between the fixtures call
 * readEntryDraft and photoName without a window.
 */
#include "ui/card/entry_sheet.h"

#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "card_test_support.h"
#include "data/draft_repository.h"
#include "data/file_store.h"
#include "data/identifiers.h"
#include "ui/card/correction_sheet.h"
#include "ui/card/file_picking.h"
#include "ui/kit/chips.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "worker_settle.h"

namespace norvane {
namespace {

// Works on one device. Draft and entry checks read the database through the worker, so they see
// what was stored and not what the widgets show.
class EntrySheetTest : public test::CardFixture {
  protected:
    // Returns once the draft has been read, when the form accepts input. The check is an EXPECT
    // because ASSERT_TRUE cannot be used in a function that returns a value.
    EntrySheet* openSheet() {
        sheet = EntrySheet::open(window.get(), reg(), shown, result.callback());
        EXPECT_TRUE(waitFor([&] { return !sheet->restoring(); }));
        return sheet;
    }
    QPlainTextEdit* text() { return find<QPlainTextEdit>("entry-text"); }
    void type(const QString& typed) { test::typeText(text(), typed); }
    void addFile(const std::string& name) {
        const std::size_t before = sheet->photos().size();
        // The path is queued before the click, because the picker takes its answer from this list.
        picker.paths.push_back(sourceFile(name));
        click("entry-pick");
        ASSERT_TRUE(waitFor([&] { return sheet->photos().size() == before + 1; }));
    }
    void chooseStatus(const QString& code) {
        auto* box = find<QComboBox>("entry-status");
        const int index = box->findData(code);
        box->setCurrentIndex(index);
        // Qt emits activated for a user's choice but not for setCurrentIndex, so the signal is
        // sent by hand.
        Q_EMIT box->activated(index);
    }
    // Waits until every draft write of the sheet has reached the database.
    void settleDrafts() {
        ASSERT_TRUE(waitFor([&] { return sheet->draftSettled(); }));
        // An empty job: onWorker waits for it, and the jobs queued before it have run by then.
        onWorker([] {});
    }
    std::optional<Json> storedDraft() {
        return onWorker([&]() -> std::optional<Json> {
            auto draft = reg().drafts().find(shown.id);
            if (!draft) return std::nullopt;
            return DraftRepository::payloadOf(*draft);
        });
    }
    std::int64_t entriesOf(const std::string& deviceId) {
        return onWorker([&] {
            // Corrections are events of the device too and are left out, so the count stands for
            // entries alone.
            return db().deviceEvents().countWhere("device_id = ? AND event_type <> 'correction'",
                                                  params(deviceId));
        });
    }

    Device shown = device("Блок питания", "БП-7");
    // Borrowed, not owned. After a close the pointer is not to be used until the next open sets it
    // again.
    EntrySheet* sheet = nullptr;
    test::SheetResult result;
};

TEST_F(EntrySheetTest, APhotoMissingAtSaveStopsThereAndTheNextSaveCompletesWithoutDuplicates) {
    openSheet();
    click("entry-kind-fault");
    type("Не включается после грозы");
    chooseStatus("faulty");
    addFile("щиток.jpg");
    addFile("табличка.png");
    addFile("акт.pdf");
    settleDrafts();
    // The middle one of three files goes, which tells stopping from skipping: the first photo is
    // saved, the second fails, and the third stays unsaved although its file is intact. That gives
    // "1 из 3" below.
    std::filesystem::remove(files().resolve(sheet->photos()[1].key));

    click("entry-save");
    // The entry is written before its photos, so eventSaved alone could be true while the photos
    // are still being worked on.
    ASSERT_TRUE(waitFor([&] { return sheet->eventSaved() && !sheet->isBusy(); }));
    EXPECT_FALSE(result.value) << "a partial save keeps the sheet open";
    EXPECT_THAT(textOf("entry-error"), testing::HasSubstr("фотографий — 1 из 3"));
    EXPECT_EQ(sheet->savedKeys(), std::set<std::string>{sheet->photos()[0].key});
    EXPECT_TRUE(find<Chip>("entry-photo-0")->property("saved").toBool());
    EXPECT_FALSE(find<Chip>("entry-photo-1")->property("saved").toBool());
    // The saved mark is an icon in front of the name, not a character of it.
    EXPECT_FALSE(find<Chip>("entry-photo-0")->icon().isNull());
    EXPECT_TRUE(find<Chip>("entry-photo-1")->icon().isNull());
    EXPECT_EQ(find<Chip>("entry-photo-0")->text(), "щиток.jpg");
    EXPECT_EQ(textOf("entry-photo-count"), "Выбрано: 3, сохранено: 1");
    // Text, kind and status of a written entry are settled.
    EXPECT_TRUE(text()->isReadOnly());
    EXPECT_FALSE(find<Chip>("entry-kind-note")->isEnabled());
    EXPECT_FALSE(find<QComboBox>("entry-status")->isEnabled());
    EXPECT_FALSE(visible("discard-draft"));
    EXPECT_EQ(entriesOf(shown.id), 1);

    // With the missing photo gone, the list holds one saved and one unsaved photo. The second save
    // has to attach just the unsaved one.
    Q_EMIT find<Chip>("entry-photo-1")->removeRequested();
    ASSERT_TRUE(waitFor([&] { return sheet->photos().size() == 2; }));
    click("entry-save");
    ASSERT_TRUE(waitFor([&] { return result.value.has_value(); }));
    EXPECT_EQ(result.value, true);

    EXPECT_EQ(entriesOf(shown.id), 1);
    EXPECT_EQ(onWorker([&] { return reg().devices().details(shown.id)->summary.device.technicalStatus; }),
              "faulty");
    const auto attached = onWorker([&] { return reg().attachments().ofDevice(shown.id); });
    ASSERT_EQ(attached.size(), 2u);
    EXPECT_EQ(attached[0].blob.originalFilename, "щиток.jpg");
    EXPECT_EQ(attached[1].blob.originalFilename, "акт.pdf");
    // Counts the links of the whole database: a first photo attached twice would make this 3.
    EXPECT_EQ(onWorker([&] { return db().attachmentLinks().countWhere(); }), 2);
    EXPECT_EQ(storedDraft(), std::nullopt) << "a saved entry leaves no draft";
}

TEST_F(EntrySheetTest, AClosedSheetComesBackAsItsDraftAlsoAfterARestartAndDiscardingRemovesItsFiles) {
    openSheet();
    // The id is part of the draft, so finding the same one after each reopening shows that the
    // entry is continued and not started anew.
    const std::string eventId = sheet->eventId();
    click("entry-kind-repair");
    type("Заменён предохранитель");
    chooseStatus("serviceable");
    addFile("фото.jpg");
    settleDrafts();
    click("entry-close");
    // False, since closing stored a draft but wrote no entry.
    ASSERT_EQ(result.value, false);

    openSheet();
    EXPECT_EQ(sheet->eventId(), eventId);
    EXPECT_EQ(text()->toPlainText().toStdString(), "Заменён предохранитель");
    EXPECT_TRUE(find<Chip>("entry-kind-repair")->isChecked());
    EXPECT_EQ(find<QComboBox>("entry-status")->currentData().toString(), "serviceable");
    EXPECT_EQ(textOf("entry-restored"), "Восстановлен незаконченный черновик.");
    ASSERT_EQ(sheet->photos().size(), 1u);
    click("entry-close");

    restart();
    // Clears the answer of the earlier closes, as the wait after the discard would otherwise end
    // at once.
    result = {};
    openSheet();
    EXPECT_EQ(sheet->eventId(), eventId);
    EXPECT_EQ(text()->toPlainText().toStdString(), "Заменён предохранитель");
    ASSERT_EQ(sheet->photos().size(), 1u);
    const std::filesystem::path staging = files().stagingDir(eventId);
    // Checked beforehand, so that the folder's absence at the end proves a removal.
    ASSERT_TRUE(std::filesystem::exists(staging));

    click("discard-draft");
    // The click does not discard yet. It opens a confirmation, and the draft goes after that is
    // accepted.
    auto* dialog = window->findChild<ConfirmDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->acceptButton()->objectName(), "discard-confirm");
    dialog->acceptButton()->click();
    ASSERT_TRUE(waitFor([&] { return result.value.has_value(); }));
    EXPECT_EQ(result.value, false);
    EXPECT_EQ(storedDraft(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(staging));
    EXPECT_EQ(entriesOf(shown.id), 0);
}

TEST_F(EntrySheetTest, EmptyingTheTextOfADraftWithoutPhotosDeletesTheDraft) {
    openSheet();
    type("x");
    settleDrafts();
    // Makes sure that a draft was stored, so that its absence below means it was deleted and not
    // that it was never written.
    ASSERT_TRUE(storedDraft().has_value());
    QTest::keyClick(text(), Qt::Key_Backspace);
    settleDrafts();
    EXPECT_EQ(storedDraft(), std::nullopt);
    EXPECT_FALSE(visible("discard-draft"));
}

TEST_F(EntrySheetTest, TypingWhileTheDraftIsReadOrTheEntryIsSavedLosesNothingAndWritesOneEntry) {
    openSheet();
    type("Первая строка");
    settleDrafts();
    click("entry-close");

    {
        test::StepGate restore("entry-restore");
        result = {};
        // Opened directly: openSheet would wait for the end of the restore, which the gate is
        // holding up.
        sheet = EntrySheet::open(window.get(), reg(), shown, result.callback());
        ASSERT_TRUE(waitFor([&] { return restore.reached(); }));
        // The form is locked until the draft is read: these keys must not overwrite it.
        type("лишнее");
        QTest::mouseClick(find<Chip>("entry-kind-test"), Qt::LeftButton);
        EXPECT_FALSE(text()->isEnabled());
        EXPECT_FALSE(find<QAbstractButton>("entry-save")->isEnabled());
        restore.release();
        ASSERT_TRUE(waitFor([&] { return !sheet->restoring(); }));
    }
    EXPECT_EQ(text()->toPlainText().toStdString(), "Первая строка");
    EXPECT_TRUE(find<Chip>("entry-kind-note")->isChecked());
    const std::string eventId = sheet->eventId();

    {
        test::StepGate save("entry-save");
        click("entry-save");
        // Typing has to start after the save has reached its step, otherwise the added words could
        // belong to the saved text.
        ASSERT_TRUE(waitFor([&] { return save.reached(); }));
        // The field stays editable while the save runs; the entry takes the text of the moment it began.
        EXPECT_FALSE(text()->isReadOnly());
        type(" и ещё");
        // A busy sheet cannot be dismissed: its save would then be reported as nothing done.
        QTest::keyClick(sheet->sheet(), Qt::Key_Escape);
        EXPECT_TRUE(sheet->isOpen());
        EXPECT_FALSE(sheet->sheet()->dismiss());
        save.release();
        ASSERT_TRUE(waitFor([&] { return result.value.has_value(); }));
    }
    EXPECT_EQ(result.value, true);
    EXPECT_EQ(entriesOf(shown.id), 1);
    const auto entry = onWorker([&] { return reg().operations().findEvent(eventId); });
    ASSERT_TRUE(entry);
    // The words typed during the save are absent here, and they leave no draft behind either.
    EXPECT_EQ(entry->description, "Первая строка");
    EXPECT_EQ(storedDraft(), std::nullopt);
}

TEST_F(EntrySheetTest, ClosingAfterAPartialSaveReportsAChangeAndReopeningContinuesTheSameEntry) {
    openSheet();
    type("Осмотр");
    addFile("один.jpg");
    addFile("два.jpg");
    settleDrafts();
    // The first photo is lost, so the save writes the entry and stops with no photo attached.
    std::filesystem::remove(files().resolve(sheet->photos()[0].key));
    click("entry-save");
    ASSERT_TRUE(waitFor([&] { return sheet->eventSaved() && !sheet->isBusy(); }));
    const std::string eventId = sheet->eventId();
    // The sheet is no longer busy, so unlike during a running save it lets itself be dismissed.
    EXPECT_TRUE(sheet->sheet()->dismiss());
    EXPECT_EQ(result.value, true) << "the entry is written: the card must reload";

    result = {};
    openSheet();
    EXPECT_EQ(sheet->eventId(), eventId);
    EXPECT_TRUE(sheet->eventSaved());
    EXPECT_THAT(textOf("entry-notice"), testing::HasSubstr("Запись уже сохранена в журнале"));
    // The draft names two photos and one file is gone: one is reported as missing, one stays in
    // the list, and the save below attaches that one to the entry already written.
    EXPECT_EQ(textOf("entry-error"), "Фотографий, которых больше нет на устройстве: 1.");
    ASSERT_EQ(sheet->photos().size(), 1u);
    click("entry-save");
    ASSERT_TRUE(waitFor([&] { return result.value.has_value(); }));
    EXPECT_EQ(entriesOf(shown.id), 1);
    EXPECT_EQ(onWorker([&] { return db().attachmentLinks().countWhere(); }), 1);
}

TEST_F(EntrySheetTest, AnEmptyEntryIsRefusedAndTheSheetStaysOpen) {
    openSheet();
    click("entry-save");
    // Not being busy is not enough, as that may also hold before the save has begun. The error
    // text shows that the refusal has arrived.
    ASSERT_TRUE(waitFor([&] { return !sheet->isBusy() && !textOf("entry-error").empty(); }));
    EXPECT_FALSE(result.value);
    EXPECT_EQ(entriesOf(shown.id), 0);
}

// With the worker held, every gesture's write waits behind it: the sheet goes before any write has run.
TEST_F(EntrySheetTest, WhateverClosesTheSheetItsLastTypingReachesTheDraft) {
    struct Case {
        const char* name;
        std::function<void()> close;
    };
    const std::vector<Case> cases = {
        {"Закрыть", [this] { click("entry-close"); }},
        {"Escape",
         [this] {
             QTest::keyClick(sheet->sheet(), Qt::Key_Escape);
             // Lets pending interface events run, so that the sheet is gone when it is looked up
             // below.
             test::drainUi();
         }},
        {"the sheet deleted with what holds it", [this] { delete sheet->sheet(); }},
        {"the window closing", [this] { window.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the draft of the previous case. Otherwise its "abc" would satisfy the check even
        // if this close lost the typing.
        onWorker([&] { reg().drafts().discard(shown.id, DraftRepository::quickEntryKind); });
        result = {};
        openSheet();
        {
            test::WorkerHold hold(reg());
            type("a");
            // Two separate edits, so the held worker has an older "a" to deal with and "abc" still
            // has to be what remains.
            type("bc");
            c.close();
            // The last case destroys the window itself, which leaves nothing to search.
            if (window) {
                EXPECT_EQ(find("entry-sheet"), nullptr);
            }
        }
        // The application ends at once: its worker runs what is queued, and the next start reads the draft.
        restart();
        const std::optional<Json> stored = storedDraft();
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ((*stored)["text"], "abc");
    }
}

TEST_F(EntrySheetTest, APhotoPickedJustBeforeSavingIsSavedWithTheEntry) {
    openSheet();
    type("Осмотр щита");
    settleDrafts();
    {
        test::WorkerHold hold(reg());
        picker.paths.push_back(sourceFile("щит.jpg"));
        click("entry-pick");
        // Pressed while the file is still being copied, if the sheet offers it then.
        if (find<QAbstractButton>("entry-save")->isEnabled()) click("entry-save");
    }
    // Two courses are accepted. If the save took the early click, a result arrives; if the button
    // was disabled, the wait ends with the photo listed and the draft settled, and the save is
    // clicked below. The result is tested first because a finished sheet may be gone.
    ASSERT_TRUE(
        waitFor([&] { return result.value || (sheet->photos().size() == 1 && sheet->draftSettled()); }));
    if (!result.value) click("entry-save");
    ASSERT_TRUE(waitFor([&] { return result.value.has_value(); }));
    EXPECT_EQ(result.value, true);
    const auto attached = onWorker([&] { return reg().attachments().ofDevice(shown.id); });
    ASSERT_EQ(attached.size(), 1u) << "the picked photo is part of the saved entry";
    EXPECT_EQ(attached[0].blob.originalFilename, "щит.jpg");
    EXPECT_EQ(storedDraft(), std::nullopt);
}

TEST_F(EntrySheetTest, SavingJustAfterRemovingAPhotoSavesTheOthersWhole) {
    openSheet();
    type("Осмотр");
    addFile("лишнее.jpg");
    addFile("нужное.jpg");
    // Settled first, so that the removal and the save are the gestures left waiting on the worker.
    settleDrafts();
    {
        test::WorkerHold hold(reg());
        Q_EMIT find<Chip>("entry-photo-0")->removeRequested();
        click("entry-save");
    }
    // The second condition is the partial save this test rules out. Waiting for it too makes a
    // failure print the sheet's error instead of timing out.
    ASSERT_TRUE(waitFor([&] { return result.value || (sheet->eventSaved() && !sheet->isBusy()); }));
    EXPECT_EQ(result.value, true) << textOf("entry-error");
    const auto attached = onWorker([&] { return reg().attachments().ofDevice(shown.id); });
    ASSERT_EQ(attached.size(), 1u);
    EXPECT_EQ(attached[0].blob.originalFilename, "нужное.jpg");
}

TEST_F(EntrySheetTest, ARestoredNoteKeepsTheStatusOfItsDraft) {
    onWorker([&] {
        reg().drafts().save(shown.id, Json{{"text", "Осмотр"},
                                           {"kind", "note"},
                                           {"event_id", newUuid()},
                                           {"new_status", "faulty"},
                                           {"photos", Json::array()}});
    });
    openSheet();
    EXPECT_TRUE(find<Chip>("entry-kind-note")->isChecked());
    // The status box is not touched: the "faulty" checked below can come from the draft alone,
    // although the kind is a note.
    click("entry-save");
    ASSERT_TRUE(waitFor([&] { return result.value.has_value(); }));
    EXPECT_EQ(onWorker([&] { return reg().devices().details(shown.id)->summary.device.technicalStatus; }),
              "faulty");
}

TEST(EntryDraftTest, IdsAndKeysOfADraftAreCheckedBeforeAnyPathIsMade) {
    // The fallback id, given to readEntryDraft for a draft whose own id is unusable. The id called
    // kept is the one a sound draft carries.
    const std::string fresh = "11111111-1111-4111-8111-111111111111";
    const std::string kept = "22222222-2222-4222-8222-222222222222";
    // One payload with what has to come out of it: the id in use, the keys accepted, and the
    // number of photos reported as missing.
    struct Case {
        const char* name;
        Json payload;
        std::string eventId;
        std::vector<std::string> photos;
        int missing;
    };
    const auto photo = [](const std::string& key) { return Json{{"key", key}, {"name", "фото.jpg"}}; };
    // A key is accepted when it is "staging/", the entry's id and a single file name. With
    // "../../x" as id the fresh one takes over, so the key "staging/../../x/a.jpg" no longer
    // belongs to the entry and counts as missing. An element without a key is passed over and not
    // counted.
    const std::vector<Case> cases = {
        {"a sound draft",
         Json{{"event_id", kept}, {"photos", {photo("staging/" + kept + "/a.jpg")}}},
         kept,
         {"staging/" + kept + "/a.jpg"},
         0},
        {"an event id that is no UUID",
         Json{{"event_id", "../../x"}, {"photos", {photo("staging/../../x/a.jpg")}}},
         fresh,
         {},
         1},
        {"a key of another entry",
         Json{{"event_id", kept}, {"photos", {photo("staging/" + fresh + "/a.jpg")}}},
         kept,
         {},
         1},
        {"a key that climbs out",
         Json{{"event_id", kept}, {"photos", {photo("staging/" + kept + "/../../norvane.sqlite")}}},
         kept,
         {},
         1},
        {"a key naming the folder itself",
         Json{{"event_id", kept}, {"photos", {photo("staging/" + kept + "/..")}}},
         kept,
         {},
         1},
        {"a key with a deeper path",
         Json{{"event_id", kept}, {"photos", {photo("staging/" + kept + "/a/b.jpg")}}},
         kept,
         {},
         1},
        {"a blob key", Json{{"event_id", kept}, {"photos", {photo("blobs/abc")}}}, kept, {}, 1},
        {"elements without a key are no photos",
         Json{{"event_id", kept}, {"photos", {Json{{"name", "x"}}, 5}}},
         kept,
         {},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        // The callback answers whether a file exists. It says yes to everything, so a photo
        // counted as missing was turned down by the key check and not for want of a file.
        const RestoredEntry entry = readEntryDraft(c.payload, fresh, [&](const std::string& key) {
            asked.push_back(key);
            return true;
        });
        EXPECT_EQ(entry.eventId, c.eventId);
        std::vector<std::string> keys;
        for (const StagedPhoto& p : entry.photos) keys.push_back(p.key);
        EXPECT_EQ(keys, c.photos);
        EXPECT_EQ(asked, c.photos) << "only checked keys reach the file system";
        EXPECT_EQ(entry.missing, c.missing);
    }
}

TEST(EntryDraftTest, KindAndStatusOutsideTheirCodesFallBack) {
    // The payload also lacks an event id and photos, which has to be accepted. The text is two
    // spaces and comes back untrimmed.
    const Json payload{{"text", "  "}, {"kind", "calibration"}, {"new_status", "broken"}};
    const RestoredEntry entry = readEntryDraft(payload, "11111111-1111-4111-8111-111111111111",
                                               [](const std::string&) { return true; });
    EXPECT_EQ(entry.kind, QuickEntryKind::note);
    EXPECT_EQ(entry.newStatus, std::nullopt);
    EXPECT_EQ(entry.text, "  ");
}

TEST(FilePickingTest, PhotoNamesPadEveryPartButTheYearAndKeepTheExtension) {
    const QDateTime at(QDate(2024, 3, 5), QTime(9, 7, 3));
    // Day 5, month 3, hour 9, minute 7 and second 3 each gain a leading zero. The next two checks
    // cover a name without an extension, which becomes .jpg, and the year 987, which stays at
    // three digits while "a.b.heic" gives up just its last part.
    EXPECT_EQ(photoName(at, "/tmp/IMG_1.png"), "Фото 05.03.2024 09-07-03.png");
    EXPECT_EQ(photoName(at, "/tmp/IMG_1"), "Фото 05.03.2024 09-07-03.jpg");
    EXPECT_EQ(photoName(QDateTime(QDate(987, 12, 31), QTime(23, 59, 59)), "a.b.heic"),
              "Фото 31.12.987 23-59-59.heic");
}

// ------------------------------------------------------------------------------------------------------

class CorrectionSheetTest : public test::CardFixture {
  protected:
    // An entry as the history hands it over before any correction.
    static EffectiveEvent entryOf(const DeviceEvent& event) {
        return EffectiveEvent(event, event.description, EventDate::of(event), {});
    }
    // No wait is needed here, as the sheet is filled from the event passed in and has no draft to
    // read.
    CorrectionSheet* openSheet(const DeviceEvent& event) {
        sheet = CorrectionSheet::open(window.get(), reg(), entryOf(event), result.callback());
        return sheet;
    }
    std::vector<DeviceEvent> corrections(const DeviceEvent& event) {
        return onWorker([&] { return reg().operations().correctionsOf(event.id); });
    }
    void retype(const QString& key, const QString& text) {
        auto* field = find<QPlainTextEdit>(key);
        // Selected first, so that the typing replaces the present text instead of adding to it.
        field->selectAll();
        test::typeText(field, text);
    }
    // Written through the operations directly, so the entry exists before a sheet is opened on it.
    DeviceEvent note(const std::string& text) {
        return operations().addEntry(shown.id, newUuid(), false, QuickEntryKind::note, std::nullopt, text);
    }

    Device shown = device("Шкаф управления", "ШУ-1");
    CorrectionSheet* sheet = nullptr;
    test::SheetResult result;
};

TEST_F(CorrectionSheetTest, ATextCorrectionLeavesTheDateOutAndTheEntryAsItWas) {
    const DeviceEvent event = note("Зменён датчик");
    openSheet(event);
    EXPECT_EQ(find<QPlainTextEdit>("correction-text")->toPlainText(), "Зменён датчик");
    // Nothing has been changed yet. The save is refused with a message, and the same sheet is then
    // used for the real correction.
    click("correction-save");
    ASSERT_TRUE(waitFor([&] { return !textOf("correction-error").empty(); }));
    EXPECT_EQ(textOf("correction-error"), "Нечего исправлять: ни текст, ни дата не изменены");

    retype("correction-text", "  Заменён датчик  ");
    test::typeText(find<QLineEdit>("correction-reason"), "опечатка");
    click("correction-save");
    ASSERT_TRUE(waitFor([&] { return result.value.has_value(); }));
    EXPECT_EQ(result.value, true);
    const auto written = corrections(event);
    ASSERT_EQ(written.size(), 1u);
    const CorrectionFields fields = CorrectionFields::parse(written[0]);
    // The spaces typed around the text are trimmed before it is stored.
    EXPECT_EQ(fields.description(), "Заменён датчик");
    // An empty date means that the correction does not touch the date, which differs from setting
    // it to the old value.
    EXPECT_EQ(fields.date(), std::nullopt);
    EXPECT_EQ(onWorker([&] { return reg().operations().findEvent(event.id)->description; }), "Зменён датчик");
}

TEST_F(CorrectionSheetTest, TheDateFieldStartsAtTheEntrysDateAndAYearAloneIsTheFirstOfJanuaryUtc) {
    const DeviceEvent event = note("Поверка");
    openSheet(event);
    find<SwitchRow>("correction-date-switch")->setChecked(true);
    auto* precision = find<QComboBox>("date-precision");
    ASSERT_NE(precision, nullptr);
    // The entry was made just now, to the minute: the field starts at its day, never at an unknown date.
    EXPECT_EQ(precision->currentIndex(), 3);
    const QDate today = QDate::currentDate();
    EXPECT_EQ(find<QLineEdit>("date-year")->text(), QString::number(today.year()));

    // Index 1 is the year alone, as the precision checked below confirms. The activated signal is
    // again sent by hand, since setCurrentIndex does not emit it.
    precision->setCurrentIndex(1);
    Q_EMIT precision->activated(1);
    auto* year = find<QLineEdit>("date-year");
    // The field already holds the current year, so it is selected for "2019" to replace it.
    year->selectAll();
    QTest::keyClicks(year, "2019");
    click("correction-save");
    ASSERT_TRUE(waitFor([&] { return result.value.has_value(); }));
    const auto written = corrections(event);
    ASSERT_EQ(written.size(), 1u);
    const auto date = CorrectionFields::parse(written[0]).date();
    ASSERT_TRUE(date);
    EXPECT_EQ(date->precision(), DatePrecision::year);
    EXPECT_EQ(date->occurredAt(), makeUtcInstant(2019, 1, 1));
}

TEST_F(CorrectionSheetTest, TheSwitchAloneChangesNoDate) {
    const DeviceEvent event = note("Поверка");
    openSheet(event);
    find<SwitchRow>("correction-date-switch")->setChecked(true);
    click("correction-save");
    ASSERT_TRUE(waitFor([&] { return !textOf("correction-error").empty(); }));
    // Not the message for an untouched sheet: the switch does offer a date, but it equals the
    // entry's own, so there is still nothing to write.
    EXPECT_EQ(textOf("correction-error"), "Нечего исправлять: значения совпадают с прежними");
    EXPECT_TRUE(corrections(event).empty());
}

TEST_F(CorrectionSheetTest, InstallationDatesAreLockedAndOnlyTheirTextIsCorrected) {
    const Device cabinet = device("Шкаф", "Ш-2");
    // Produces the install event that is looked up next and opened in the sheet.
    operations().install(shown.id, cabinet.id, std::nullopt);
    const auto install = onWorker([&] {
        return db().deviceEvents().selectOne("device_id = ? AND event_type = 'install'", params(shown.id));
    });
    ASSERT_TRUE(install);
    openSheet(*install);
    EXPECT_FALSE(visible("correction-date-switch"));
    EXPECT_TRUE(visible("correction-date-locked"));
}

TEST_F(CorrectionSheetTest, SavingAgainAfterALostAnswerWritesOneCorrection) {
    const DeviceEvent event = note("Проверка изоляции");
    openSheet(event);
    retype("correction-text", "Проверка изоляции: 500 МОм");
    {
        // The hook throws at the step after the correction is written, and just once. The sheet
        // sees a failure although the row may already be stored.
        bool failed = false;
        setSheetWorkerHook([&](std::string_view step) {
            if (step == "correction-written" && !failed) {
                failed = true;
                throw std::runtime_error("answer lost");
            }
        });
        click("correction-save");
        ASSERT_TRUE(waitFor([&] { return failed && !sheet->isBusy(); }));
        // The hook refers to the local variable failed, so it has to be removed before this scope
        // ends.
        setSheetWorkerHook({});
    }
    // The unexpected failure went to the failure reporter, after the busy state was reset.
    for (QWidget* dialog : QApplication::allWidgets()) {
        if (dialog->objectName() == "failure-dialog") dialog->close();
    }
    EXPECT_FALSE(result.value);
    // Taken before the second save, which may close the sheet. Both attempts share this id, and
    // that is how the repeated save ends with one row instead of two.
    const std::string correctionId = sheet->correctionId();
    click("correction-save");
    ASSERT_TRUE(waitFor([&] { return result.value.has_value(); }));
    const auto written = corrections(event);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].id, correctionId);
}

}  // namespace
}  // namespace norvane
