// A journal entry saved with its staged photos in a real data folder: complete, partial and repeated saves.
#include "domain/entry_saver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "data/audit_writer.h"
#include "data/draft_repository.h"
#include "data/file_store.h"
#include "data/identifiers.h"
#include "domain/operations_fixture.h"
#include "domain/register.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using test::refusalOf;

// The last part of the message for a save that stopped early. The expected texts below are built
// as count sentence + problem + this, and the leading space parts it from the problem. A save that
// ended without a problem says only "Запись сохранена."
constexpr char kAgain[] = " Повтор продолжит с этого места и не создаст дубликатов.";

class EntrySaverTest : public test::OperationsTest {
  protected:
    // Members are built in this order: the saver is handed the store, so the store has to come
    // first. Both work on the same database as the repositories, which is why the tests can count
    // rows there right after a save. The data folder is one level below dir, so a file put
    // straight into dir lies outside the store.
    FileStore store{db, dir / "data", clock.clock()};
    EntrySaver saver{db, store, clock.clock()};
    DraftRepository drafts{db, clock.clock()};
    Device pump = addDevice("Насос 3");
    // The helpers below read this at the time of the call. A test that assigns a new id starts a
    // new entry, and must do so before it stages photos or writes the draft, or they would belong
    // to the entry before.
    std::string entryId = newUuid();

    // Picks a file with that content and stages it for the entry, as the entry sheet does.
    StagedPhoto stage(const std::string& name, const std::string& content) {
        const fs::path source = dir / "picked" / name;
        fs::create_directories(source.parent_path());
        // The stream is a temporary: it is closed, and its bytes are written out, at the end of
        // this statement, before the store reads the file. Truncating lets a test pick the same
        // name again with other content.
        std::ofstream(source, std::ios::binary | std::ios::trunc) << content;
        return StagedPhoto{store.stage(source, entryId), name};
    }
    // Writes the draft of the pump with the current entry id and the photos' keys, so that a test
    // can tell whether a save or a discard removed it.
    void saveDraft(const std::vector<StagedPhoto>& photos) {
        // Starts as an array so that a draft without photos holds [] and not null.
        Json list = Json::array();
        for (const auto& photo : photos) list.push_back(photo.toJson());
        drafts.save(pump.id,
                    Json{{"text", "Течь"}, {"kind", "fault"}, {"event_id", entryId}, {"photos", list}});
    }
    // Saves for the pump under the current entry id. Calling it twice without changing entryId is
    // therefore a repeated save of one entry, not a second entry.
    EntrySaveResult save(const std::vector<StagedPhoto>& photos, std::string_view text = "Течь") {
        return saver.save(pump.id, entryId, QuickEntryKind::fault, std::nullopt, photos, text);
    }
    // The file names of the entry's attachments, in order.
    std::vector<std::string> attachedNames() {
        std::vector<std::string> out;
        for (const auto& attachment : AttachmentQueries(db).ofEvent(entryId)) {
            // A missing name turns into "?", so the comparison of the lists fails and shows it,
            // where reading an empty optional would be an error.
            out.push_back(attachment.blob.originalFilename.value_or("?"));
        }
        return out;
    }
    // Rows queued for sync of one kind. A repeated save that wrote a record again would show up
    // here as a higher count.
    std::int64_t outboxOf(const std::string& kind) {
        return db.syncOutbox().countWhere("kind = ?", params(kind));
    }
};

TEST_F(EntrySaverTest, AllPhotosSavedClearsTheDraftAndTheStagingFolder) {
    const std::vector<StagedPhoto> photos = {stage("a.jpg", "first"), stage("b.png", "second"),
                                             stage("c.jpg", "third")};
    saveDraft(photos);

    const EntrySaveResult result = save(photos);

    // The parts are photos given, files attached and the problem that ended the save, if there was
    // one.
    EXPECT_EQ(result, (EntrySaveResult{3, 3, std::nullopt}));
    EXPECT_EQ(result.explanation(), "Запись сохранена.");
    EXPECT_EQ(attachedNames(), (std::vector<std::string>{"a.jpg", "b.png", "c.jpg"}));
    EXPECT_EQ(outboxOf("device_event"), 1);
    EXPECT_EQ(outboxOf("attachment"), 3);
    EXPECT_FALSE(drafts.find(pump.id));
    EXPECT_FALSE(fs::exists(store.stagingDir(entryId)));
    // Has to stop the test when it fails, because the next line dereferences the same lookup.
    ASSERT_TRUE(ops.findEvent(entryId));
    EXPECT_EQ(ops.findEvent(entryId)->description, "Течь");
}

TEST_F(EntrySaverTest, AVanishedPhotoEndsTheSaveAndASecondSaveCompletesItWithoutDuplicates) {
    const std::vector<StagedPhoto> photos = {stage("a.jpg", "first"), stage("b.jpg", "second"),
                                             stage("c.jpg", "third")};
    saveDraft(photos);
    // Only the file goes. Its key stays in the list and in the draft, so the save meets a photo it
    // can't find; index 1 is "Фото 2" in the message.
    fs::remove(store.resolve(photos[1].key));

    const EntrySaveResult partial = save(photos);

    const std::string problem = "Фото 2 («b.jpg») пропало с устройства. Уберите его из записи кнопкой ×.";
    EXPECT_EQ(partial, (EntrySaveResult{3, 1, problem}));
    EXPECT_EQ(partial.explanation(), "Запись сохранена, фотографий — 1 из 3. " + problem + kAgain);
    EXPECT_EQ(attachedNames(), (std::vector<std::string>{"a.jpg"}));  // photo 3 not tried
    EXPECT_TRUE(drafts.find(pump.id));
    // Photo 1 is already attached, yet its staged file stays: the staging is cleaned up only by a
    // complete save, and the next attempt is given this key again.
    EXPECT_TRUE(fs::exists(store.resolve(photos[0].key)));
    EXPECT_TRUE(fs::exists(store.resolve(photos[2].key)));
    EXPECT_EQ(saver.savedKeys(entryId, photos), (std::vector<std::string>{photos[0].key}));
    // Once the entry is in the journal, a discard would drop the photos still waiting while the
    // entry itself stayed. It is refused, and the refusal must leave both the draft and the staged
    // files alone.
    EXPECT_EQ(refusalOf([&] { saver.discardDraft(pump.id, "quick_entry", entryId); }),
              "Запись уже сохранена в журнале, не все фотографии. Её нельзя отменить, только дополнить "
              "(«Сохранить») или исправить в истории.");
    EXPECT_TRUE(drafts.find(pump.id));
    EXPECT_TRUE(fs::exists(store.resolve(photos[2].key)));

    // The user removes the vanished photo and saves again: the entry and photo 1 are not written twice.
    clock.advance(std::chrono::seconds(30));
    // Photo 1 is passed again although it is attached. It counts as saved, giving 2 of 2, while
    // the tables hold one event and two blobs in all, so only photo 3 was added.
    const EntrySaveResult complete = save({photos[0], photos[2]});

    EXPECT_EQ(complete, (EntrySaveResult{2, 2, std::nullopt}));
    EXPECT_EQ(attachedNames(), (std::vector<std::string>{"a.jpg", "c.jpg"}));
    EXPECT_EQ(db.deviceEvents().countWhere(), 1);
    EXPECT_EQ(db.fileBlobs().countWhere(), 2);
    EXPECT_EQ(outboxOf("device_event"), 1);
    EXPECT_EQ(outboxOf("attachment"), 2);
    EXPECT_FALSE(drafts.find(pump.id));
    EXPECT_FALSE(fs::exists(store.stagingDir(entryId)));
}

// Three ways for the second photo to fail, each after the first was saved. In each the entry and
// photo 1 stay, the save ends there, and the draft is kept for another attempt.
TEST_F(EntrySaverTest, APhotoThatFailsToSaveIsReportedWithItsReasonAndKeepsTheDraft) {
    struct Case {
        std::string secondContent;   // empty: the store refuses the file
        std::exception_ptr failure;  // thrown when the copy of the second photo is done
        std::string problem;
    };
    // The first case needs no exception, as the store itself refuses an empty file. The other two
    // differ in the type thrown: a filesystem error has its reason told to the user, while the
    // text of a plain runtime error ("device gone") is left out of the message.
    const std::vector<Case> cases = {
        {"", nullptr,
         "Фото 2 («b.jpg») не сохранено: Пустой файл не сохраняется. Нажмите «Сохранить» ещё раз."},
        // The system's English text of a failed copy stays out of the message; its reason is told in Russian.
        {"second",
         std::make_exception_ptr(fs::filesystem_error("copy", std::make_error_code(std::errc::io_error))),
         "Фото 2 («b.jpg») не сохранено: Не удалось сохранить файл: ошибка ввода-вывода. Нажмите «Сохранить» "
         "ещё раз."},
        {"second", std::make_exception_ptr(std::runtime_error("device gone")),
         "Фото 2 («b.jpg») не сохранено из-за ошибки программы. Нажмите «Сохранить» ещё раз."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        // The cases share one database, so without a new id the second pass would continue the
        // entry saved by the first.
        entryId = newUuid();
        // The problem text makes the bytes of the first and third photo differ from pass to pass,
        // since equal content counts as one file. The second photo is saved in no pass and doesn't
        // need it.
        const std::vector<StagedPhoto> photos = {stage("a.jpg", "first " + c.problem),
                                                 stage("b.jpg", c.secondContent),
                                                 stage("c.jpg", "third " + c.problem)};
        saveDraft(photos);
        // Counts the file saves begun in this pass. Photo 1 raises it to 1 and runs through; photo
        // 2 raises it to 2, and the exception is thrown once its copy is done. With a null failure
        // the checkpoint never throws.
        int saves = 0;
        store.setCheckpoint([&](SaveStage stage) {
            if (stage == SaveStage::afterJournal) ++saves;
            if (c.failure && saves == 2 && stage == SaveStage::afterCopy) std::rethrow_exception(c.failure);
        });

        const EntrySaveResult result = save(photos);

        EXPECT_EQ(result, (EntrySaveResult{3, 1, c.problem}));
        EXPECT_EQ(result.explanation(), "Запись сохранена, фотографий — 1 из 3. " + c.problem + kAgain);
        EXPECT_EQ(attachedNames(), (std::vector<std::string>{"a.jpg"}));
        EXPECT_TRUE(drafts.find(pump.id));
        // Includes the photo already attached and the one never tried, so the same list can be
        // saved again as it is.
        for (const auto& photo : photos) EXPECT_TRUE(fs::exists(store.resolve(photo.key))) << photo.name;
        // The checkpoint holds references to saves and c, which end with this pass, while the
        // store lives on.
        store.setCheckpoint({});
    }
}

TEST_F(EntrySaverTest, TwoPhotosWithTheSameContentCountAsOneFile) {
    const std::vector<StagedPhoto> photos = {stage("a.jpg", "same"), stage("a-copy.jpg", "same")};

    const EntrySaveResult result = save(photos);

    // One file for two photos is still a complete save: completeness is told by the absent
    // problem, not by equal counts. The explanation therefore doesn't say "1 из 2".
    EXPECT_EQ(result, (EntrySaveResult{2, 1, std::nullopt}));
    EXPECT_EQ(result.explanation(), "Запись сохранена.");
    EXPECT_EQ(outboxOf("attachment"), 1);
}

TEST_F(EntrySaverTest, AnEntryWithoutPhotosNeedsTextAndClearsItsDraft) {
    saveDraft({});
    // Two blanks count as no text. The refusal comes as an exception and leaves the draft, so what
    // the user entered isn't lost.
    EXPECT_EQ(refusalOf([&] { save({}, "  "); }), "Запись без текста и без фотографии не сохраняется");
    EXPECT_TRUE(drafts.find(pump.id));

    EXPECT_EQ(save({}, "Осмотр"), (EntrySaveResult{0, 0, std::nullopt}));
    EXPECT_FALSE(drafts.find(pump.id));
}

TEST_F(EntrySaverTest, ARefusedEntryTouchesNoPhoto) {
    // Archived straight in the table, after the fixture created the card, to make the entry itself
    // the thing refused.
    db.execute("UPDATE devices SET archived_at = 1700000000 WHERE id = ?", params(pump.id));
    const std::vector<StagedPhoto> photos = {stage("a.jpg", "first")};
    saveDraft(photos);

    EXPECT_EQ(refusalOf([&] { save(photos); }), "«Насос 3» в архиве: сначала верните карточку из архива");

    EXPECT_EQ(db.deviceEvents().countWhere(), 0);
    // No file save was even begun, which shows that the entry is written before the first photo is
    // touched.
    EXPECT_EQ(db.fileSaveJournal().countWhere(), 0);
    EXPECT_TRUE(drafts.find(pump.id));
    EXPECT_TRUE(fs::exists(store.resolve(photos[0].key)));
}

// A key in a draft is outside input: one that leaves the data folder is never read.
TEST_F(EntrySaverTest, AKeyOutsideTheStoreCountsAsAVanishedPhoto) {
    const fs::path outside = dir / "secret.jpg";
    // The file really exists, so the answer "vanished" can come only from the key and not from a
    // missing file. Taken from the data folder, "../secret.jpg" and "staging/../../secret.jpg"
    // both lead to it, as does the absolute path.
    std::ofstream(outside, std::ios::binary) << "not a photo";
    for (const std::string& key :
         std::vector<std::string>{outside.string(), "staging/../../secret.jpg", "../secret.jpg"}) {
        SCOPED_TRACE(key);
        const StagedPhoto photo{key, "secret.jpg"};
        // The entry id is the same in each pass, so the later ones repeat the save of an entry
        // already written, with 0 of 1 photos each time.
        const EntrySaveResult result = save({photo});
        EXPECT_EQ(result,
                  (EntrySaveResult{
                      1, 0, "Фото 1 («secret.jpg») пропало с устройства. Уберите его из записи кнопкой ×."}));
        EXPECT_TRUE(saver.savedKeys(entryId, {photo}).empty());
    }
    EXPECT_EQ(db.fileSaveJournal().countWhere(), 0);
}

TEST_F(EntrySaverTest, DiscardingAnUnwrittenEntryDeletesTheDraftsOfTheKindAndTheStagingFolder) {
    const std::vector<StagedPhoto> photos = {stage("a.jpg", "first")};
    saveDraft(photos);
    // A second draft on the same device, differing in its kind. The insert is given no device, so
    // the update below ties it to the pump; otherwise its survival would prove nothing about the
    // kind.
    db.drafts().insert(DraftsCompanion::insert(newUuid(), "other_kind", "{}", clock.now(), clock.now()));
    db.execute("UPDATE drafts SET device_id = ? WHERE kind = 'other_kind'", params(pump.id));

    saver.discardDraft(pump.id, "quick_entry", entryId);

    EXPECT_FALSE(drafts.find(pump.id));
    EXPECT_EQ(db.drafts().countWhere("kind = 'other_kind'"), 1);
    EXPECT_FALSE(fs::exists(store.stagingDir(entryId)));
    // No event exists for the id, which is what allows this discard, unlike the one after a
    // partial save.
    EXPECT_EQ(db.deviceEvents().countWhere(), 0);
}

TEST_F(EntrySaverTest, DiscardingWithAnIdOfAnotherFormDeletesTheDraftAndTouchesNoFolder) {
    // A draft written by another build or edited by hand may carry any text as its entry id.
    const StagedPhoto staged = stage("a.jpg", "first");
    // A folder beside the staging folder: joined to the staging path without a check, the id
    // "../keep" would lead here and the discard would delete it.
    const fs::path outside = dir / "data" / "keep";
    fs::create_directories(outside);
    for (const std::string id : {"../keep", "A1B2C3D4-0000-4000-8000-00000000000F", "", "staging"}) {
        SCOPED_TRACE(id);
        // Written anew in each pass because the discard removes it. The draft itself names the
        // real entry; only the id handed to the discard is odd.
        saveDraft({staged});
        EXPECT_NO_THROW(saver.discardDraft(pump.id, "quick_entry", id));
        EXPECT_FALSE(drafts.find(pump.id));
    }
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(store.resolve(staged.key))) << "another entry's staged photo stays";
}

TEST_F(EntrySaverTest, ACompleteSaveDeletesOnlyThePhotosItTook) {
    const std::vector<StagedPhoto> taken = {stage("a.jpg", "first")};
    saveDraft(taken);
    // Picked while the save was under way: the list the save was given does not hold it.
    const StagedPhoto later = stage("b.jpg", "second");

    EXPECT_EQ(save(taken), (EntrySaveResult{1, 1, std::nullopt}));

    // The save removes the files on its list one by one. The folder must outlive it here, as it
    // still holds the later photo.
    EXPECT_FALSE(fs::exists(store.resolve(taken[0].key)));
    EXPECT_TRUE(fs::exists(store.resolve(later.key)));
    EXPECT_FALSE(drafts.find(pump.id));

    // Nothing else left in the folder: it goes with the photo.
    entryId = newUuid();
    const std::vector<StagedPhoto> alone = {stage("c.jpg", "third")};
    EXPECT_EQ(save(alone), (EntrySaveResult{1, 1, std::nullopt}));
    EXPECT_FALSE(fs::exists(store.stagingDir(entryId)));
}

// A process ended between a complete save's deletion of the draft and its clean-up leaves the entry's
// staging folder; only a folder of an entry in the journal that no draft names is ever deleted.
class LeftStagingTest : public EntrySaverTest {
  protected:
    // One state a process can leave behind, with the outcome expected. The four rows cover each
    // combination of the two flags, and cleared is true only for inJournal without draftNamesIt.
    struct Folder {
        const char* name;
        bool inJournal;
        bool draftNamesIt;
        bool cleared;
    };
    // The order matters: the tests match the ids they collect to these rows by index.
    static std::vector<Folder> folders() {
        return {
            {"saved whole, the process ended before the clean-up", true, false, true},
            {"saved in part, its draft still there", true, true, false},
            {"never saved, its draft still there", false, true, false},
            {"never saved, no draft (the first draft write still to come)", false, false, false},
        };
    }
    // One folder per case, each entry on a device of its own; returns the entry ids.
    std::vector<std::string> prepare() {
        std::vector<std::string> ids;
        int index = 0;
        for (const Folder& folder : folders()) {
            const Device device = addDevice("Прибор " + std::to_string(++index));
            entryId = newUuid();
            ids.push_back(entryId);
            const StagedPhoto photo = stage("a.jpg", folder.name);
            // Goes round the saver on purpose: the entry gets into the journal but no clean-up
            // runs, as if the process had ended in between.
            if (folder.inJournal)
                ops.addEntry(device.id, entryId, false, QuickEntryKind::note, std::nullopt, "Осмотр");
            if (folder.draftNamesIt) {
                drafts.save(device.id,
                            Json{{"text", "Осмотр"}, {"event_id", entryId}, {"photos", {photo.toJson()}}});
            }
        }
        return ids;
    }
    void expectCleared(const std::vector<std::string>& ids) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            SCOPED_TRACE(folders()[i].name);
            // A folder is there exactly when its row says it isn't cleared, so this catches both a
            // left folder and one deleted too soon.
            EXPECT_EQ(fs::exists(store.stagingDir(ids[i])), !folders()[i].cleared);
        }
    }
};

TEST_F(LeftStagingTest, TheNextCompleteSaveClearsOnlyTheFoldersOfSavedEntriesNoDraftNames) {
    const std::vector<std::string> ids = prepare();
    // An entry of its own with no photos: its save is complete at once, so whatever disappears
    // below was left by the other entries.
    entryId = newUuid();
    EXPECT_EQ(save({}, "Другая запись"), (EntrySaveResult{0, 0, std::nullopt}));
    expectCleared(ids);
    EXPECT_EQ(saver.clearLeftStaging(), 0) << "a second sweep finds nothing more";
}

TEST_F(LeftStagingTest, TheNextStartClearsThemToo) {
    const fs::path folder = dir / "start";
    std::vector<std::string> ids;
    {
        // Owned by this block, so the register is closed at its end and the second opening stands
        // for a new start of the program. It uses its own folder, apart from the fixture's
        // database and store.
        auto opened = openRegister(folder);
        FileStore& files = *opened->fileStore;
        Operations operations(*opened->db);
        DraftRepository stored(*opened->db);
        int index = 0;
        for (const Folder& entry : folders()) {
            const Device device = operations.createDevice("Прибор " + std::to_string(++index), {},
                                                          std::nullopt, std::nullopt, ManufacturedDate());
            const std::string id = newUuid();
            ids.push_back(id);
            const fs::path source = dir / "picked.jpg";
            std::ofstream(source, std::ios::binary | std::ios::trunc) << entry.name;
            const std::string key = files.stage(source, id);
            if (entry.inJournal)
                operations.addEntry(device.id, id, false, QuickEntryKind::note, std::nullopt, "Осмотр");
            if (entry.draftNamesIt) {
                stored.save(device.id, Json{{"text", "Осмотр"},
                                            {"event_id", id},
                                            {"photos", {StagedPhoto{key, "a.jpg"}.toJson()}}});
            }
        }
    }
    // Nothing is saved after this, so the opening alone must have done the clean-up.
    auto reopened = openRegister(folder);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(folders()[i].name);
        EXPECT_EQ(fs::exists(reopened->fileStore->stagingDir(ids[i])), !folders()[i].cleared);
    }
}

}  // namespace
}  // namespace norvane
