/*
 * Drives a content-addressed file store against real folders and real SQLite databases, then
 * compares what is left on disk with what is left in the tables. A save runs in a fixed order: a
 * journal row is written, the source is copied into incoming, the copy is hashed and moved to
 * blobs under its SHA-256, and then the blob record, link, audit entry and outbox operation are
 * committed together. The checkpoint hook runs between those steps, so tests can stop, disturb or
 * kill a save at a known point. A restart followed by recover() must then settle whatever the
 * journal row describes, and a second recovery must change nothing.
 */
#include "data/file_store.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/errors.h"
#include "common/sha256.h"
#include "data/actor_setting.h"
#include "data/identifiers.h"
#include "file_store_fixture.h"
#include "support/small_disk.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::kAbcSha256;
using test::kFoxSha256;

// The fixture supplies db, store, clock, root and the journal(), count() and restart() helpers.
// Tests that loop over cases either build a store in their own folder or wipe root and the
// database file first, because their checks count whole tables.
class FileStoreTest : public test::FileStoreFixture {};

// Only the text after the last dot counts, so "photo.jpg.txt" gets no type although it contains
// ".jpg". A name that is nothing but a leading dot and letters, such as ".jpg", has no extension
// at all.
TEST_F(FileStoreTest, MimeTypeFollowsTheLastExtensionInAnyCase) {
    const struct {
        const char* name;
        std::optional<std::string> type;
    } cases[] = {
        {"photo.jpg", "image/jpeg"},        {"Фото щита.JPG", "image/jpeg"}, {"scan.Jpeg", "image/jpeg"},
        {"plan.PNG", "image/png"},          {"IMG_0001.heic", "image/heic"}, {"x.webp", "image/webp"},
        {"паспорт.pdf", "application/pdf"}, {"logs.tar.gz", std::nullopt},   {"photo.jpg.txt", std::nullopt},
        {"README", std::nullopt},           {".jpg", std::nullopt},          {"file.", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(mimeTypeOf(c.name), c.type) << c.name;
}

TEST_F(FileStoreTest, AttachStoresContentAndCommitsRecordLinkAuditAndOperation) {
    // The padding is deliberate: the payload and the audit entry below must carry the name without
    // the surrounding spaces.
    db->transaction([&] { ActorSetting(*db).write("  Иванов И.  "); });
    const std::string eventId = newUuid();
    const auto source = writeSource("IMG 1.jpg", "abc");
    // Stored times are compared at whole-second precision. The fixture's clock is not moved during
    // the test, so one value of t fits each timestamp of the save.
    const Instant t = wholeSeconds(clock.now());

    store->attach(eventId, "Фото щита.JPG", source);

    const std::string key = std::string("blobs/") + kAbcSha256;
    EXPECT_EQ(entriesOf(root / "blobs"), std::vector<std::string>{kAbcSha256});
    EXPECT_EQ(readFile(root / key), "abc");
    EXPECT_TRUE(entriesOf(root / "incoming").empty());
    EXPECT_EQ(readFile(source), "abc") << "the source stays";

    const auto blobs = db->fileBlobs().select();
    ASSERT_EQ(blobs.size(), 1u);
    const FileBlob& blob = blobs[0];
    EXPECT_EQ(blob.sha256, kAbcSha256);
    EXPECT_EQ(blob.sizeBytes, 3);
    EXPECT_EQ(blob.mimeType, "image/jpeg");
    EXPECT_EQ(blob.storageKey, key);
    EXPECT_EQ(blob.originalFilename, "Фото щита.JPG");
    EXPECT_EQ(blob.createdAt, t);
    EXPECT_EQ(blob.verifiedAt, t);
    EXPECT_EQ(blob.availabilityStatus, "available");
    // A local save marks the content available here but not uploaded; the pending outbox operation
    // stands for that remaining work.
    EXPECT_EQ(blob.uploadedAt, std::nullopt);

    const auto links = db->attachmentLinks().select();
    ASSERT_EQ(links.size(), 1u);
    const AttachmentLink& link = links[0];
    EXPECT_EQ(link.blobId, blob.id);
    EXPECT_EQ(link.eventId, eventId);
    EXPECT_EQ(link.deviceId, std::nullopt);
    EXPECT_EQ(link.caption, std::nullopt);
    EXPECT_EQ(link.createdAt, t);
    EXPECT_EQ(link.removedAt, std::nullopt);

    const auto operations = db->syncOutbox().select();
    ASSERT_EQ(operations.size(), 1u);
    const SyncOutboxData& operation = operations[0];
    EXPECT_EQ(operation.kind, "attachment");
    EXPECT_EQ(operation.status, "pending");
    EXPECT_EQ(operation.createdAt, t);
    // The payload is compared as text, so key order, the absence of spaces, explicit nulls and
    // unescaped UTF-8 in names are all part of the expected format. Adding or reordering a key
    // breaks this check even when the JSON means the same.
    EXPECT_EQ(operation.payload,
              "{\"blob_id\":\"" + blob.id + "\",\"link_id\":\"" + link.id + "\",\"sha256\":\"" + kAbcSha256 +
                  "\",\"size_bytes\":3,\"device_id\":null,\"event_id\":\"" + eventId +
                  "\",\"caption\":null,\"file_name\":\"Фото щита.JPG\",\"mime_type\":\"image/jpeg\","
                  "\"actor_text\":\"Иванов И.\"}");
    // The identifiers are random, so their order differs from run to run. Sorting them here
    // matches the rule that entityIds lists them in ascending text order, not in the order blob,
    // link, event.
    std::vector<std::string> ids = {blob.id, link.id, eventId};
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(operation.entityIds, "[\"" + ids[0] + "\",\"" + ids[1] + "\",\"" + ids[2] + "\"]");

    const auto audits = db->auditLog().select();
    ASSERT_EQ(audits.size(), 1u);
    const AuditLogData& audit = audits[0];
    EXPECT_EQ(audit.entityKind, "attachment_links");
    EXPECT_EQ(audit.entityId, link.id);
    EXPECT_EQ(audit.operation, "insert");
    // device_id is listed although its value is null, while the equally null caption is left out.
    // The new values below follow the same choice of fields.
    EXPECT_EQ(audit.changedFields, R"(["blob_id","device_id","event_id"])");
    EXPECT_EQ(audit.newValues,
              "{\"blob_id\":\"" + blob.id + "\",\"device_id\":null,\"event_id\":\"" + eventId + "\"}");
    EXPECT_EQ(audit.actorText, "Иванов И.");
    // The shared operation id is what ties an audit entry to the outbox operation written in the
    // same commit.
    EXPECT_EQ(audit.operationId, operation.operationId);
    EXPECT_EQ(audit.baseVersion, std::nullopt);
    EXPECT_EQ(audit.recordedAt, t);

    const auto rows = journal();
    ASSERT_EQ(rows.size(), 1u);
    const FileSaveJournalData& row = rows[0];
    EXPECT_EQ(row.state, "done");
    // The temporary file is named after the journal row's own id, which lets recovery find the
    // copy from the row alone. The path stays in the row after the file has moved away, and it
    // includes root, whereas storageKey is relative to root.
    EXPECT_EQ(row.tempPath, (root / "incoming" / (row.id + ".part")).string());
    EXPECT_EQ(row.storageKey, key);
    EXPECT_EQ(row.sha256, kAbcSha256);
    EXPECT_EQ(row.sizeBytes, 3);
    EXPECT_EQ(row.mimeType, "image/jpeg");
    EXPECT_EQ(row.originalFilename, "Фото щита.JPG");
    EXPECT_EQ(row.eventId, eventId);
    EXPECT_EQ(row.deviceId, std::nullopt);
    EXPECT_EQ(row.caption, std::nullopt);
    EXPECT_EQ(row.lastError, std::nullopt);
    EXPECT_EQ(row.createdAt, t);
    EXPECT_EQ(row.updatedAt, t);
}

TEST_F(FileStoreTest, WithoutSignatureActorIsNullEverywhere) {
    store->attach("evt-1", "scan", writeSource("scan", "abc"));
    const auto operation = db->syncOutbox().select().at(0);
    // ordered_json keeps keys in the order they were written; plain nlohmann::json would sort
    // them, and back() would then say nothing about the last key in the text.
    const auto payload = nlohmann::ordered_json::parse(operation.payload);
    EXPECT_TRUE(payload.at("actor_text").is_null());
    EXPECT_TRUE(payload.at("mime_type").is_null());
    EXPECT_EQ(payload.back(), nullptr) << "actor_text is the last key";
    EXPECT_EQ(db->auditLog().select().at(0).actorText, std::nullopt);
}

// One row of the deduplication table. A link is unique per content and event, so the events evt-1,
// evt-1, evt-2 mean three saves but two links.
struct DedupCase {
    const char* name;
    bool serverRecord;     // a metadata-only record of this content exists
    bool availableRecord;  // an available record of this content exists
    // One attach() call is made per entry, in order; a repeated entry is a repeated save on the
    // same event.
    std::vector<std::string> events;
    int links;  // links, audit records and outbox operations expected, one each per new link
};

TEST_F(FileStoreTest, SameContentIsStoredOnceAndLinkedOncePerTarget) {
    const DedupCase cases[] = {
        {"same photo twice on one event", false, false, {"evt-1", "evt-1"}, 1},
        {"one content on two events", false, false, {"evt-1", "evt-2"}, 2},
        {"content known only from the server", true, false, {"evt-1"}, 1},
        {"content available already", false, true, {"evt-1", "evt-1", "evt-2"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir caseDir;
        AppDatabase caseDb(caseDir / "norvane.db");
        FileStore caseStore(caseDb, caseDir / "data", clock.clock());
        // A date far from the test clock makes it visible whether a timestamp was kept from the
        // known record or written by this save.
        const Instant earlier = makeUtcInstant(2023, 1, 2, 3, 4, 5);
        if (c.serverRecord || c.availableRecord) {
            // The fox sentence is 43 bytes long, so this record matches the source in both hash
            // and size. The companion record below has the same hash with size 44 and must stay
            // untouched.
            auto record = FileBlobsCompanion::insert("blob-known", kFoxSha256, 43, earlier);
            record.mimeType = std::string("image/png");
            record.originalFilename = std::string("с сервера.png");
            // Only the record claims the content is available; no file is put into blobs here. The
            // folder check at the end therefore also requires attach() to place the content when
            // the record exists but the file does not.
            if (c.availableRecord) {
                record.storageKey = std::string("blobs/") + kFoxSha256;
                record.verifiedAt = earlier;
                record.availabilityStatus = std::string("available");
            }
            caseDb.fileBlobs().insert(record);
            // Another content of the same hash text but another size is never taken for it.
            caseDb.fileBlobs().insert(FileBlobsCompanion::insert("blob-other-size", kFoxSha256, 44, earlier));
        }
        const auto source = caseDir / "photo.jpg";
        writeFile(source, "The quick brown fox jumps over the lazy dog");
        for (const auto& event : c.events) caseStore.attach(event, "снимок.jpg", source);

        // Filtering by size leaves out the 44-byte record, so exactly one match shows that the
        // known record was reused and not duplicated.
        const auto records = caseDb.fileBlobs().select("size_bytes = 43");
        ASSERT_EQ(records.size(), 1u);
        const FileBlob& record = records[0];
        EXPECT_EQ(record.storageKey, std::string("blobs/") + kFoxSha256);
        EXPECT_EQ(record.availabilityStatus, "available");
        if (c.serverRecord || c.availableRecord) {
            EXPECT_EQ(record.id, "blob-known");
            EXPECT_EQ(record.mimeType, "image/png");
            EXPECT_EQ(record.originalFilename, "с сервера.png");
            EXPECT_EQ(record.createdAt, earlier);
        }
        // A record that was already available keeps its old verification time. One known only as
        // metadata is verified now, when its content first arrives on this disk.
        EXPECT_EQ(record.verifiedAt, c.availableRecord ? earlier : wholeSeconds(clock.now()));

        // Links, audit entries and operations must agree in number: saving again on an event that
        // already has the link adds none of the three.
        EXPECT_EQ(caseDb.attachmentLinks().countWhere("blob_id = ?", params(record.id)), c.links);
        EXPECT_EQ(caseDb.auditLog().countWhere(), c.links);
        EXPECT_EQ(caseDb.syncOutbox().countWhere(), c.links);
        for (const auto& operation : caseDb.syncOutbox().select()) {
            const auto payload = nlohmann::ordered_json::parse(operation.payload);
            EXPECT_EQ(payload.at("blob_id"), record.id);
            // The payload describes this particular save, so its name and type come from the
            // attach() call. The known record still says "image/png" and keeps its own file name.
            EXPECT_EQ(payload.at("file_name"), "снимок.jpg");
            EXPECT_EQ(payload.at("mime_type"), "image/jpeg");
        }

        const auto rows = caseDb.fileSaveJournal().select();
        // The journal counts saves, not links. The first case leaves two finished rows for a
        // single link.
        EXPECT_EQ(rows.size(), c.events.size());
        for (const auto& row : rows) EXPECT_EQ(row.state, "done");
        EXPECT_EQ(entriesOf(caseDir / "data" / "blobs"), std::vector<std::string>{kFoxSha256});
        EXPECT_TRUE(entriesOf(caseDir / "data" / "incoming").empty()) << "later copies are deleted";
    }
}

TEST_F(FileStoreTest, ExistingContentFileIsKeptOnlyWhenItHoldsThatContent) {
    // What a power cut or a damaged disk can leave under the content's name before the same content is saved.
    const struct {
        const char* name;
        // "abd" has the same three bytes of length as "abc", so comparing sizes cannot settle this
        // case; the bytes already on disk have to be read.
        const char* existing;
        bool kept;
    } cases[] = {
        {"the same content", "abc", true}, {"damaged, same length", "abd", false},
        {"cut short", "ab", false},        {"empty", "", false},
        {"longer", "abcd", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir caseDir;
        AppDatabase caseDb(caseDir / "norvane.db");
        FileStore caseStore(caseDb, caseDir / "data", clock.clock());
        caseStore.prepare();
        const auto content = caseDir / "data" / "blobs" / kAbcSha256;
        writeFile(content, c.existing);
        // The inode is noted before the save because the final bytes are "abc" in all cases and
        // cannot tell a kept file from a replaced one.
        struct stat existingStat {};
        ASSERT_EQ(::stat(content.c_str(), &existingStat), 0);
        const auto source = caseDir / "photo.jpg";
        writeFile(source, "abc");

        caseStore.attach("evt-1", "photo.jpg", source);

        EXPECT_EQ(readFile(content), "abc");
        struct stat afterStat {};
        ASSERT_EQ(::stat(content.c_str(), &afterStat), 0);
        // A file moved over the old one brings its own inode, so an equal number means the
        // existing file stayed in place. Only the first case expects that.
        EXPECT_EQ(afterStat.st_ino == existingStat.st_ino, c.kept) << "kept means not written again";
        EXPECT_EQ(entriesOf(caseDir / "data" / "blobs"), std::vector<std::string>{kAbcSha256});
        EXPECT_TRUE(entriesOf(caseDir / "data" / "incoming").empty());
        const auto record = caseDb.fileBlobs().selectOne("sha256 = ?", params(kAbcSha256));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->availabilityStatus, "available");
        EXPECT_EQ(caseDb.fileSaveJournal().select().at(0).state, "done");
    }
}

TEST_F(FileStoreTest, RefusedSourcesWriteNothing) {
    // The folder and the name are spelled out because the error message must quote the full path
    // of the missing file.
    const auto missing = dir / "picked" / "нет такого.jpg";
    try {
        store->attach("evt-1", "a.jpg", missing);
        FAIL() << "a missing source was accepted";
    } catch (const FileStoreError& error) {
        EXPECT_EQ(error.message(), "Исходный файл не найден: " + missing.string());
    }
    try {
        store->attach("evt-1", "a.jpg", writeSource("empty.jpg", ""));
        FAIL() << "an empty source was accepted";
    } catch (const FileStoreError& error) {
        EXPECT_EQ(error.message(), "Пустой файл не сохраняется");
    }
    // Both refusals happen before the journal row is written, so recovery has nothing to settle
    // afterwards.
    EXPECT_EQ(count("file_save_journal"), 0);
    EXPECT_TRUE(entriesOf(root / "incoming").empty());
}

TEST_F(FileStoreTest, ShortCopyNeedsAttentionAndKeepsItsCopy) {
    const auto source = writeSource("a.jpg", "The quick brown fox jumps over the lazy dog");
    // The source shrinks after its length was read, so the copy comes out shorter.
    store->setCheckpoint([&](SaveStage stage) {
        // The hook runs inside attach(), after 43 bytes were counted and before copying starts.
        // Ten bytes are left to copy, and 10 against 43 is the mismatch the save must notice.
        if (stage == SaveStage::afterJournal) fs::resize_file(source, 10);
    });
    try {
        store->attach("evt-1", "a.jpg", source);
        FAIL() << "a short copy was accepted";
    } catch (const FileStoreError& error) {
        EXPECT_EQ(error.message(), "Файл скопирован не полностью");
    }
    const auto rows = journal();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, "needs_attention");
    EXPECT_EQ(rows[0].lastError, "Размер копии не совпал с исходным файлом");
    // The size check comes before hashing, so a short copy never gets a hash and cannot reach the
    // file_ready state.
    EXPECT_EQ(rows[0].sha256, std::nullopt);
    EXPECT_EQ(entriesOf(root / "incoming"), std::vector<std::string>{rows[0].id + ".part"});
    EXPECT_EQ(count("file_blobs"), 0);

    restart();
    const RecoveryReport report = store->recover();
    // needs_attention is a resting state: recovery neither retries the row nor reports it again,
    // and it leaves the partial copy alone.
    EXPECT_TRUE(report.isEmpty());
    EXPECT_EQ(entriesOf(root / "incoming"), std::vector<std::string>{rows[0].id + ".part"})
        << "its row names it";
    EXPECT_EQ(journal()[0], rows[0]);
}

// One interruption point and what it leaves. The dividing line is the file_ready state: before it
// the copy is not yet known to be whole and recovery discards it, from it on the hash is recorded
// and recovery finishes the save. "after hash" leaves one file in incoming and none in blobs, then
// ends as completed 1, removed 0.
struct CrashCase {
    const char* name;
    std::optional<SaveStage> stage;  // none: the commit transaction fails
    // State of the journal row right after the interruption; stateAfter is the state once recovery
    // has run.
    const char* stateLeft;
    size_t incomingLeft;
    size_t blobsLeft;
    std::int64_t completed;
    std::int64_t removed;
    const char* stateAfter;
};

TEST_F(FileStoreTest, InterruptedSaveIsSettledByRecoveryExactlyOnce) {
    // A type of its own proves that the exception came from the checkpoint and passed through
    // attach() unchanged.
    struct Crash {};
    const CrashCase cases[] = {
        {"after journal", SaveStage::afterJournal, "started", 0, 0, 0, 1, "abandoned"},
        {"after copy", SaveStage::afterCopy, "started", 1, 0, 0, 1, "abandoned"},
        {"after hash", SaveStage::afterHash, "file_ready", 1, 0, 1, 0, "done"},
        {"after move", SaveStage::afterMove, "file_ready", 0, 1, 1, 0, "done"},
        {"commit fails", std::nullopt, "file_ready", 0, 1, 1, 0, "done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store works on the database, so it is released first. Both must be gone before their
        // files are deleted, and restart() then builds a fresh pair for this case.
        store.reset();
        db.reset();
        fs::remove_all(root);
        fs::remove(databaseFile);
        restart();
        const auto source = writeSource("photo.jpg", "abc");

        if (c.stage) {
            store->setCheckpoint([&](SaveStage stage) {
                if (stage == *c.stage) throw Crash{};
            });
            EXPECT_THROW(store->attach("evt-1", "photo.jpg", source), Crash);
        } else {
            // The trigger makes the outbox insert fail inside the commit, after the content was
            // already moved. The blob, link and audit rows must roll back with it, which leaves a
            // file in blobs that no record mentions.
            db->execute(
                "CREATE TRIGGER refuse_outbox BEFORE INSERT ON sync_outbox BEGIN SELECT RAISE(ABORT, "
                "'refused'); "
                "END");
            EXPECT_THROW(store->attach("evt-1", "photo.jpg", source), DatabaseError);
            // Recovery repeats the same commit, so it could not succeed while the trigger was in
            // place.
            db->execute("DROP TRIGGER refuse_outbox");
        }
        ASSERT_EQ(journal().size(), 1u);
        EXPECT_EQ(journal()[0].state, c.stateLeft);
        EXPECT_EQ(entriesOf(root / "incoming").size(), c.incomingLeft);
        EXPECT_EQ(entriesOf(root / "blobs").size(), c.blobsLeft);
        // Counts cannot be negative, so a sum of zero proves each of the four tables empty.
        EXPECT_EQ(count("file_blobs") + count("attachment_links") + count("audit_log") + count("sync_outbox"),
                  0)
            << "nothing of the commit is written";

        restart();
        const RecoveryReport report = store->recover();
        EXPECT_EQ(report.completed, c.completed);
        EXPECT_EQ(report.removed, c.removed);
        EXPECT_TRUE(report.attention.empty());
        EXPECT_EQ(journal().at(0).state, c.stateAfter);
        EXPECT_TRUE(entriesOf(root / "incoming").empty());
        // A case has one save, so completed is 0 or 1 and doubles as the expected number of rows
        // in each table.
        const std::int64_t committed = c.completed;
        EXPECT_EQ(entriesOf(root / "blobs").size(), static_cast<size_t>(committed));
        EXPECT_EQ(count("file_blobs"), committed);
        EXPECT_EQ(count("attachment_links"), committed);
        EXPECT_EQ(count("audit_log"), committed);
        EXPECT_EQ(count("sync_outbox"), committed);
        if (committed) {
            EXPECT_EQ(readFile(root / "blobs" / kAbcSha256), "abc");
            EXPECT_EQ(db->fileBlobs().select().at(0).availabilityStatus, "available");
        }

        const auto rowsBefore = journal();
        restart();
        EXPECT_TRUE(store->recover().isEmpty()) << "a second recovery finds nothing to do";
        EXPECT_EQ(journal(), rowsBefore);
        // Four tables with one row each give 4 after a completed save and 0 after an abandoned
        // one; a repeated commit would push the sum higher.
        EXPECT_EQ(count("file_blobs") + count("attachment_links") + count("audit_log") + count("sync_outbox"),
                  4 * committed);
    }
}

TEST_F(FileStoreTest, SaveKilledMidwayIsSettledAtNextStart) {
    // The child saves a large file; the parent kills it as soon as the copy has begun.
    constexpr std::uintmax_t size = 256u << 20;
    const auto source = dir / "picked" / "большой.bin";
    fs::create_directories(source.parent_path());
    {
        // The inner block closes the stream, so all bytes are written out before the child process
        // reads the file.
        std::ofstream out(source, std::ios::binary);
        std::string chunk(1 << 20, '\0');
        for (std::uintmax_t i = 0; i < size >> 20; ++i) {
            // j is a multiple of 4096, so the cast to char keeps only the low byte of i. Chunk 5
            // carries the value 5 at the start of each 4096-byte block, and the 256 chunks all
            // differ, so a lost or misplaced chunk changes the hash.
            for (size_t j = 0; j < chunk.size(); j += 4096) chunk[j] = static_cast<char>(i + j);
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }
    store.reset();
    db.reset();  // no connection may cross the fork

    // The child says when its save has begun and when its copy is whole; there it waits to be killed, so a
    // copy faster than the parent can look is still killed before it is hashed.
    int said[2];
    // Nothing is ever written to this pipe. Its write end stays open in the child as well, so a
    // read from it blocks instead of reporting end of file.
    int never[2];
    ASSERT_EQ(::pipe(said), 0);
    ASSERT_EQ(::pipe(never), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit on each path. Returning would run the fixture's teardown
    // and the remaining tests a second time in the copied process.
    if (child == 0) {
        AppDatabase childDb(databaseFile);
        FileStore childStore(childDb, root, systemClock());
        childStore.setCheckpoint([&](SaveStage stage) {
            // The byte "j" is sent once the journal row exists, so from then on the parent can
            // count on a row to recover.
            if (stage == SaveStage::afterJournal && ::write(said[1], "j", 1) != 1) ::_exit(3);
            if (stage == SaveStage::afterCopy) {
                char byte = 0;
                if (::write(said[1], "c", 1) != 1 || ::read(never[0], &byte, 1) < 0) ::_exit(3);
            }
        });
        try {
            childStore.attach("evt-1", "большой.bin", source);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }

    char stage = 0;
    // This read blocks until the child reports, and it takes the "j" out of the pipe. The next
    // byte to arrive can only be the "c" of a whole copy.
    ASSERT_EQ(::read(said[0], &stage, 1), 1);
    ASSERT_EQ(stage, 'j') << "the save never began";
    // Killed as soon as the copy has bytes, or at the latest once it is whole.
    std::uintmax_t seen = 0;
    // The loop looks at the folder while the child is changing it, so it uses the error_code
    // forms, which end a pass where the others would throw.
    for (bool whole = false; seen == 0 && !whole;) {
        std::error_code error;
        for (fs::directory_iterator it(root / "incoming", error), end; !error && it != end;
             it.increment(error)) {
            seen = std::max<std::uintmax_t>(seen, fs::file_size(it->path(), error));
        }
        // A timeout of 0 makes poll a quick look that does not wait, so the parent keeps watching
        // the file grow.
        pollfd copied{said[0], POLLIN, 0};
        whole = ::poll(&copied, 1, 0) == 1;
        if (whole) seen = fs::file_size(source);
    }
    ::kill(child, SIGKILL);
    // waitpid returns only when the child is gone, so restart() below opens the database with no
    // other process using it.
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {said[0], said[1], never[0], never[1]}) ::close(fd);
    // The child's own exits, with codes 0, 2 or 3, are not signals. Any of them fails here, before
    // recovery is judged on a save that was not killed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the save ended before it was killed";

    restart();
    const RecoveryReport report = store->recover();
    EXPECT_TRUE(report.attention.empty());
    const auto rows = journal();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(entriesOf(root / "incoming").empty());
    if (report.completed == 1) {
        // Killed after the copy was hashed: recovery finished the save.
        EXPECT_EQ(rows[0].state, "done");
        const auto blob = db->fileBlobs().select().at(0);
        EXPECT_EQ(blob.sizeBytes, static_cast<std::int64_t>(size));
        EXPECT_EQ(sha256OfFile(store->fileOf(blob)), sha256OfFile(source));
        EXPECT_EQ(count("attachment_links"), 1);
        EXPECT_EQ(count("sync_outbox"), 1);
    } else {
        // Killed during the copy or the hashing: the save is abandoned and its copy deleted.
        EXPECT_EQ(report.removed, 1);
        EXPECT_EQ(rows[0].state, "abandoned");
        EXPECT_TRUE(entriesOf(root / "blobs").empty());
        EXPECT_EQ(count("file_blobs") + count("attachment_links") + count("sync_outbox"), 0);
    }
    // Where the kill lands depends on timing, so these values go into the test report and are not
    // asserted.
    RecordProperty("bytes_copied_when_killed", std::to_string(seen));
    RecordProperty("state_after_recovery", rows[0].state);

    const auto settled = journal();
    restart();
    EXPECT_TRUE(store->recover().isEmpty());
    EXPECT_EQ(journal(), settled);
}

// The fixture's file helpers, for a test with a store of its own.
struct DiskFiles : test::FileStoreFixture {
    using FileStoreFixture::entriesOf;
    using FileStoreFixture::readFile;
    using FileStoreFixture::writeFile;
};

// The data folder on a small disk with room for the database's writes and not for the photo: the save says
// the disk is full, leaves nothing partial behind and keeps the staged photo; once there is room it
// completes.
TEST(FileStoreFullDiskTest, APhotoOnAFullDiskIsToldAsSuchAndSavedOnceThereIsRoom) {
    // Declaration order matters: destruction runs backwards, so the store and the database close
    // before the disk goes away, and the disk goes before the folder that holds it.
    test::TempDir dir;
    test::SmallDisk disk(dir / "profile", 16 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
    const fs::path root = disk.path() / "data";
    AppDatabase db(disk.path() / "norvane.db");
    FileStore store(db, root);
    store.prepare();
    std::string photo(3 << 20, '\0');
    // The pattern runs 0, 131, 11 and so on, and repeats every 251 bytes. That does not line up
    // with power-of-two blocks, so a missing or swapped block would show in the comparison.
    for (size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<char>((i * 131) % 251);
    // The picked file lies outside the small disk and only its staged copy is on it, so filling
    // the disk does not touch the source.
    const fs::path picked = dir / "щиток.jpg";
    DiskFiles::writeFile(picked, photo);
    const std::string entry = newUuid();
    // Staging comes before the disk is filled, as the staged copy itself needs 3 MiB. It returns a
    // string that resolve() turns into a path.
    const std::string staged = store.stage(picked, entry);
    EXPECT_EQ(db.fileBlobs().countWhere(), 0);

    // 1 MiB is too little for another 3 MiB copy but leaves room for the database, whose journal
    // row is written before the copy starts.
    disk.leaveFree(1 << 20);
    // Turns a step into its error text. A step that succeeds yields "no failure", which then shows
    // up as a mismatch; an exception of another type is not caught and fails the test.
    const auto messageOf = [](auto&& step) {
        try {
            step();
        } catch (const FileStoreError& error) {
            return error.message();
        }
        return std::string("no failure");
    };
    EXPECT_EQ(messageOf([&] { store.stage(picked, entry); }),
              "Не удалось скопировать выбранный файл «" + picked.string() + "»: на диске нет места");
    // The staged file is on the same disk, yet attach() still needs a second copy of it, so this
    // save runs out of room too.
    EXPECT_EQ(messageOf([&] { store.attach("evt-1", "щиток.jpg", store.resolve(staged)); }),
              "Не удалось сохранить файл «" + store.resolve(staged).string() + "»: на диске нет места");
    EXPECT_TRUE(DiskFiles::entriesOf(root / "blobs").empty());
    EXPECT_TRUE(DiskFiles::entriesOf(root / "incoming").empty());
    // The first staged copy is the single file expected here. The second stage() call used the
    // same entry, and it must neither leave a partial file nor damage the earlier one.
    EXPECT_EQ(DiskFiles::entriesOf(store.stagingDir(entry)).size(), 1u);
    EXPECT_EQ(DiskFiles::readFile(store.resolve(staged)), photo);
    EXPECT_EQ(db.fileBlobs().countWhere(), 0);
    EXPECT_EQ(db.attachmentLinks().countWhere(), 0);
    EXPECT_EQ(db.syncOutbox().countWhere(), 0);

    disk.makeRoom();
    // The same staged path is used again without a new stage() call, so the earlier failure must
    // have left it usable.
    store.attach("evt-1", "щиток.jpg", store.resolve(staged));
    const auto blobs = db.fileBlobs().select();
    ASSERT_EQ(blobs.size(), 1u);
    // The file is read back and hashed, so the recorded hash is checked against the bytes that
    // actually reached the disk.
    EXPECT_EQ(sha256OfFile(store.fileOf(blobs[0])), blobs[0].sha256);
    EXPECT_EQ(DiskFiles::readFile(store.fileOf(blobs[0])), photo);
    EXPECT_EQ(db.attachmentLinks().countWhere(), 1);
    EXPECT_EQ(db.syncOutbox().countWhere(), 1);
}

}  // namespace
}  // namespace norvane
