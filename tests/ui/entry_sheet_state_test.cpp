/*
 * Puts EntrySheetState through the gestures of an entry and then reads back what reached the
 * database and the file store. The fixture builds a state for one device, waits for its restore
 * and keeps the answer of the finished callback in finishedWith. Where order matters, a test opens
 * a WorkerHold scope: gestures made inside it queue their jobs, and leaving the scope lets them
 * run. The test then waits on the state, or on settleWorker once the state is destroyed, before it
 * looks at the stored draft or the attachments.
 */
#include "ui/card/entry_sheet_state.h"

#include "card_test_support.h"
#include "data/draft_repository.h"
#include "data/file_store.h"
#include "data/identifiers.h"
#include "platform/utf8_path.h"
#include "worker_settle.h"

namespace norvane {
namespace {

// The entry sheet's state driven as the sheet drives it, over a real data folder and without a widget.
// The worker is held where the order of the gestures and the jobs they start matters.
class EntryStateTest : public test::CardFixture {
  protected:
    // ASSERT_TRUE returns from the function it stands in, which a constructor does not allow, so
    // the work sits in a void method. The members below are already initialized when this body
    // runs.
    EntryStateTest() { restored(); }
    // Tests call this again to reopen the same device. The new state is built before the
    // assignment destroys the old one, and finishedWith keeps its value.
    void restored() {
        state = std::make_unique<EntrySheetState>(reg(), shown);
        state->finished = [this](bool changed) { finishedWith = changed; };
        state->restore();
        ASSERT_TRUE(waitFor([&] { return !state->restoring(); }));
    }
    // An empty result means that no draft row exists, which differs from a draft whose text is
    // empty.
    std::optional<Json> storedDraft() {
        return onWorker([&]() -> std::optional<Json> {
            auto draft = reg().drafts().find(shown.id);
            if (!draft) return std::nullopt;
            return DraftRepository::payloadOf(*draft);
        });
    }
    // A Cyrillic name read as UTF-8 on Windows too, as the file picker reads it.
    std::filesystem::path picked(const std::string& name) {
        return pathOfUtf8(sourceFile(name).toStdString());
    }
    void addPhoto(const std::string& name) {
        // The count is taken before the pick, so the wait below also works when photos are already
        // listed.
        const std::size_t before = state->photos().size();
        state->beginPick();
        state->picked(picked(name), QString::fromStdString(name));
        ASSERT_TRUE(waitFor([&] { return state->photos().size() == before + 1; }));
    }
    std::vector<std::string> attachedNames() {
        std::vector<std::string> names;
        for (const auto& attachment : onWorker([&] { return reg().attachments().ofDevice(shown.id); })) {
            // An attachment without a name shows up as "?" and fails the comparison instead of
            // throwing.
            names.push_back(attachment.blob.originalFilename.value_or("?"));
        }
        return names;
    }

    Device shown = device("Насос", "Н-1");
    std::unique_ptr<EntrySheetState> state;
    std::optional<bool> finishedWith;
};

TEST_F(EntryStateTest, TheNewestStateReachesTheDraftAlsoWhenTheStateIsGoneBeforeAnyWriteRan) {
    // Read now, because the state is gone by the time the draft is compared.
    const std::string eventId = state->eventId();
    {
        test::WorkerHold hold(reg());
        state->setText("a");
        state->chooseKind(QuickEntryKind::fault);
        state->chooseStatus("faulty");
        state->setText("abc");
        EXPECT_FALSE(state->draftSettled());
        // Destroyed while the worker is still held, so no draft write has run yet and the queued
        // ones must manage without the state.
        state.reset();
    }
    test::settleWorker(reg());
    // The whole payload is compared: the text is "abc" and not the earlier "a", the kind and
    // status chosen in between are kept, and the photo list is an empty array rather than absent.
    EXPECT_EQ(storedDraft(), (Json{{"text", "abc"},
                                   {"kind", "fault"},
                                   {"event_id", eventId},
                                   {"new_status", "faulty"},
                                   {"photos", Json::array()}}));
}

TEST_F(EntryStateTest, AFileBeingCopiedHoldsTheSaveBackAndReachesTheDraftAlsoWithoutTheState) {
    state->setText("Осмотр");
    {
        test::WorkerHold hold(reg());
        state->beginPick();
        EXPECT_FALSE(state->canSave()) << "while the file is chosen";
        state->picked(picked("щит.jpg"), "щит.jpg");
        EXPECT_TRUE(state->photoWork());
        EXPECT_FALSE(state->canSave()) << "while it is copied";
        EXPECT_FALSE(state->canDiscard());
        EXPECT_FALSE(state->submit());
        state.reset();
    }
    test::settleWorker(reg());
    const std::optional<Json> stored = storedDraft();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*stored)["text"], "Осмотр");
    ASSERT_EQ((*stored)["photos"].size(), 1u);
    EXPECT_EQ((*stored)["photos"][0]["name"], "щит.jpg");
    // The key has to lead to a real file: the copy itself must have run, not just the draft write
    // that names it.
    EXPECT_TRUE(std::filesystem::exists(files().resolve((*stored)["photos"][0]["key"].get<std::string>())));

    // Opened again, the photo is there and the save takes it.
    restored();
    ASSERT_EQ(state->photos().size(), 1u);
    EXPECT_TRUE(state->canSave());
    ASSERT_TRUE(state->submit());
    ASSERT_TRUE(waitFor([&] { return finishedWith.has_value(); }));
    EXPECT_EQ(finishedWith, true);
    EXPECT_EQ(attachedNames(), std::vector<std::string>{"щит.jpg"});
}

TEST_F(EntryStateTest, ACancelledChoiceOffersTheSaveAgain) {
    state->setText("Осмотр");
    state->beginPick();
    EXPECT_FALSE(state->canSave());
    EXPECT_FALSE(state->canPick()) << "one choice at a time";
    // No path stands for a cancelled choice. It ends what beginPick started, and the text typed
    // before is enough to save.
    state->picked(std::nullopt, {});
    EXPECT_TRUE(state->canSave());
    EXPECT_TRUE(state->canPick());
}

TEST_F(EntryStateTest, ARemovedPhotoLeavesTheListAndTheDraftBeforeItsFileGoes) {
    state->setText("Осмотр");
    addPhoto("лишнее.jpg");
    addPhoto("нужное.jpg");
    // A copy of the key, since the removal takes the photo out of the list while the file is
    // checked at the end.
    const std::string removed = state->photos()[0].key;
    {
        // The list shrinks at once, but the removal's work on the worker is still waiting when the
        // save is submitted behind it.
        test::WorkerHold hold(reg());
        state->removePhoto(removed);
        EXPECT_EQ(state->photos().size(), 1u);
        ASSERT_TRUE(state->submit());
    }
    // A save that stops early leaves finishedWith empty, so waiting for the end of busy as well
    // lets the next check print the error instead of timing out.
    ASSERT_TRUE(waitFor([&] { return finishedWith.has_value() || !state->busy(); }));
    EXPECT_EQ(finishedWith, true) << state->error().value_or(QString()).toStdString();
    EXPECT_EQ(attachedNames(), std::vector<std::string>{"нужное.jpg"});
    EXPECT_FALSE(std::filesystem::exists(files().resolve(removed)));
}

TEST_F(EntryStateTest, TypingDuringACompleteSaveBringsNoDraftBack) {
    state->setText("Осмотр");
    {
        test::WorkerHold hold(reg());
        ASSERT_TRUE(state->submit());
        EXPECT_TRUE(state->canEdit()) << "the text stays editable while saving";
        state->setText("Осмотр и ещё");
    }
    ASSERT_TRUE(waitFor([&] { return finishedWith.has_value(); }));
    // A draft write queued by the late typing would run after the save. Settling first makes such
    // a write visible to the check.
    test::settleWorker(reg());
    EXPECT_EQ(finishedWith, true);
    EXPECT_EQ(storedDraft(), std::nullopt);
}

TEST_F(EntryStateTest, ASaveThatStopsAtAPhotoWritesWhatChangedMeanwhile) {
    state->setText("Осмотр");
    addPhoto("пропавшее.jpg");
    ASSERT_TRUE(waitFor([&] { return state->draftSettled(); }));
    // The staged file disappears behind the state's back: the entry can be written, its photo
    // cannot.
    std::filesystem::remove(files().resolve(state->photos()[0].key));
    {
        test::WorkerHold hold(reg());
        ASSERT_TRUE(state->submit());
        state->setText("Осмотр, фото пропало");
    }
    ASSERT_TRUE(waitFor([&] { return !state->busy(); }));
    test::settleWorker(reg());
    EXPECT_FALSE(finishedWith.has_value());
    EXPECT_TRUE(state->eventSaved());
    // The entry is already in the database, so closing now has to count as a change even though
    // finished was not called.
    EXPECT_TRUE(state->changedOnDismiss());
    const std::optional<Json> stored = storedDraft();
    ASSERT_TRUE(stored.has_value()) << "the draft of a partly saved entry stays";
    EXPECT_EQ((*stored)["text"], "Осмотр, фото пропало");
}

TEST_F(EntryStateTest, ARestoredDraftKeepsItsKindAndStatusWhateverTheKind) {
    struct Case {
        const char* kind;
        QuickEntryKind expected;
    };
    for (const Case& c : {Case{"note", QuickEntryKind::note}, Case{"repair", QuickEntryKind::repair}}) {
        SCOPED_TRACE(c.kind);
        onWorker([&] {
            reg().drafts().save(shown.id, Json{{"text", "Осмотр"},
                                               {"kind", c.kind},
                                               {"event_id", newUuid()},
                                               {"new_status", "limited"},
                                               {"photos", Json::array()}});
        });
        // Replaces the state of the previous pass, so each kind is read from the draft stored just
        // above.
        restored();
        EXPECT_EQ(state->kind(), c.expected);
        EXPECT_EQ(state->newStatus(), "limited");
        EXPECT_TRUE(state->restoredDraft());
    }
}

}  // namespace
}  // namespace norvane
