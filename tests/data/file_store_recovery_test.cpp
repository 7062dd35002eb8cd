/*
 * Leaves the file store in the states an interrupted run can leave behind and checks that
 * recover() settles them. A save passes through a copy in incoming, a content file in blobs named
 * by its SHA-256 and a final database commit, with a journal row recording how far it got. Tests
 * write such rows and files by hand, or kill a real save, then start again on the same folder. The
 * rest covers staged photos, server files installed from downloads, and the refusal of keys that
 * lead out of the store. Disk failures are provoked with a file size limit or a second volume.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <locale>
#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/sha256.h"
#include "data/file_store.h"
#include "data/identifiers.h"
#include "file_store_fixture.h"
#include "support/file_size_limit.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using test::FileSizeLimit;
using test::kAbcSha256;
using test::kFoxSha256;

// 256 KiB against a source of 1 MiB: a copy gets through a quarter of the file before it hits the
// limit, so a partial file really exists at the moment of failure.
constexpr rlim_t kWriteLimit = 256u << 10;
const std::string kLargerThanTheLimit(1u << 20, 'x');

// Recovery is driven by the journal row together with the files on disk, so the helpers set up and
// read the rows directly.
class FileStoreRecoveryTest : public test::FileStoreFixture {
  protected:
    // A journal row as an earlier run left it.
    FileSaveJournalData leftRow(const std::string& state, std::optional<std::string> sha256,
                                std::optional<std::string> storageKey,
                                std::optional<fs::path> tempPath = {}) {
        const std::string id = newUuid();
        // By default the copy lies where a save puts it, in incoming under the id of its row. No
        // file is created here; a test that wants one writes it to tempPath.
        const fs::path temp = tempPath ? *tempPath : root / "incoming" / (id + ".part");
        auto row = FileSaveJournalCompanion::insert(id, state, temp.string(), clock.now(), clock.now());
        row.sha256 = sha256;
        row.storageKey = storageKey;
        // Three bytes is the length of "abc", the content behind kAbcSha256.
        row.sizeBytes = std::int64_t{3};
        row.eventId = std::string("evt-1");
        row.originalFilename = std::string("a.jpg");
        db->fileSaveJournal().insert(row);
        // Read back from the database, so tests hold the row as stored.
        return *db->fileSaveJournal().selectOne("id = ?", params(id));
    }
    // Reads the current row by id, as the passed copy still shows the state before recovery. The
    // row must exist.
    std::string stateOf(const FileSaveJournalData& row) {
        return db->fileSaveJournal().selectOne("id = ?", params(row.id))->state;
    }
    std::optional<std::string> errorOf(const FileSaveJournalData& row) {
        return db->fileSaveJournal().selectOne("id = ?", params(row.id))->lastError;
    }
};

TEST_F(FileStoreRecoveryTest, NothingToDoGivesAnEmptyReportAndMakesTheFolders) {
    const RecoveryReport report = store->recover();
    EXPECT_EQ(report.completed, 0);
    EXPECT_EQ(report.removed, 0);
    EXPECT_TRUE(report.attention.empty());
    EXPECT_TRUE(report.isEmpty());
    EXPECT_TRUE(fs::is_directory(root / "blobs"));
    EXPECT_TRUE(fs::is_directory(root / "incoming"));

    // A report with nothing but removals is not empty either.
    RecoveryReport removalsOnly;
    removalsOnly.removed = 1;
    EXPECT_FALSE(removalsOnly.isEmpty());
}

// One recovery meets every kind of row at once; a row that cannot be settled must not stop the
// others.
TEST_F(FileStoreRecoveryTest, EachRowIsSettledOnItsOwn) {
    store->prepare();
    const std::string blobKey = std::string("blobs/") + kAbcSha256;

    // Nothing was promised for a save that had only started: the row is abandoned and counted as
    // removed, although it has no file to delete.
    const auto neverCopied = leftRow("started", std::nullopt, std::nullopt);
    const auto noHash = leftRow("file_ready", std::nullopt, blobKey);
    const std::string lostSha(64, 'a');
    const auto lost = leftRow("file_ready", lostSha, "blobs/" + lostSha);
    // The file in blobs has the right name but other content, so it must be hashed and not trusted
    // by its name.
    const auto otherContent = leftRow("file_ready", kFoxSha256, std::string("blobs/") + kFoxSha256);
    writeFile(root / "blobs" / kFoxSha256, "not the fox");
    // A folder where the content file should be cannot be read as one.
    const std::string unreadableSha(64, 'e');
    const auto unreadable = leftRow("file_ready", unreadableSha, "blobs/" + unreadableSha);
    fs::create_directories(root / "blobs" / unreadableSha);
    // Its copy is complete but still in incoming, so recovery has to move it into blobs and then
    // commit.
    const auto good = leftRow("file_ready", kAbcSha256, blobKey);
    writeFile(good.tempPath, "abc");
    const auto finished = leftRow("done", kAbcSha256, blobKey);
    const auto abandoned = leftRow("abandoned", std::nullopt, std::nullopt);

    restart();
    const RecoveryReport report = store->recover();

    EXPECT_EQ(report.completed, 1);
    EXPECT_EQ(report.removed, 1);
    EXPECT_EQ(stateOf(neverCopied), "abandoned");
    EXPECT_EQ(stateOf(good), "done");
    EXPECT_EQ(readFile(root / blobKey), "abc");
    EXPECT_EQ(count("attachment_links"), 1);

    // Each row keeps its own reason, which tells apart a missing file, an unreadable one and one
    // with the wrong content.
    const std::pair<FileSaveJournalData, const char*> expected[] = {
        {noHash, "В журнале нет хэша или места хранения"},
        {otherContent, "Файл на устройстве не совпал с хэшем"},
        {unreadable, "Файл на устройстве недоступен"},
        {lost, "Готовый файл не найден на устройстве"},
    };
    for (const auto& [row, text] : expected) {
        EXPECT_EQ(stateOf(row), "needs_attention") << text;
        EXPECT_EQ(errorOf(row), text);
    }
    // The rows in the report are the updated ones, already in the new state.
    ASSERT_EQ(report.attention.size(), 4u);
    for (const auto& row : report.attention) EXPECT_EQ(row.state, "needs_attention");
    EXPECT_EQ(readFile(root / "blobs" / kFoxSha256), "not the fox") << "a mismatching file stays";

    EXPECT_EQ(stateOf(finished), "done");
    EXPECT_EQ(stateOf(abandoned), "abandoned");
    // Rows that need attention are reported once, by the recovery that marks them; later starts
    // leave them as they are.
    EXPECT_TRUE(store->recover().isEmpty());
}

// Without a file there must be no blob record either, or the database would promise content the
// device does not have.
TEST_F(FileStoreRecoveryTest, ReadyContentFoundNowhereNeedsAttention) {
    const auto row = leftRow("file_ready", kAbcSha256, std::string("blobs/") + kAbcSha256);
    const RecoveryReport report = store->recover();
    ASSERT_EQ(report.attention.size(), 1u);
    EXPECT_EQ(report.attention[0].id, row.id);
    EXPECT_EQ(report.attention[0].lastError, "Готовый файл не найден на устройстве");
    EXPECT_EQ(count("file_blobs"), 0);
}

// A failed commit is not the fault of the file, so the row must not be marked for attention but
// stay file_ready for another try.
TEST_F(FileStoreRecoveryTest, CommitRefusedByTheDatabaseLeavesTheRowForTheNextStart) {
    store->prepare();
    const auto ready = leftRow("file_ready", kAbcSha256, std::string("blobs/") + kAbcSha256);
    writeFile(ready.tempPath, "abc");
    const auto started = leftRow("started", std::nullopt, std::nullopt);
    writeFile(started.tempPath, "ab");
    // The trigger makes the outbox insert fail, and with it the commit of the whole save. It is
    // stored in the database file, so it survives the restart below.
    db->execute(
        "CREATE TRIGGER refuse_outbox BEFORE INSERT ON sync_outbox BEGIN SELECT RAISE(ABORT, 'refused'); "
        "END");

    restart();
    RecoveryReport report;
    ASSERT_NO_THROW(report = store->recover()) << "the start goes on";
    EXPECT_EQ(report.completed, 0);
    EXPECT_EQ(report.removed, 1) << "the other row is settled";
    EXPECT_TRUE(report.attention.empty());
    EXPECT_EQ(stateOf(ready), "file_ready");
    EXPECT_EQ(errorOf(ready), std::nullopt);
    EXPECT_EQ(stateOf(started), "abandoned");
    // All four tables are empty: the blob, link and audit rows written along with the outbox row
    // were rolled back together.
    EXPECT_EQ(count("file_blobs") + count("attachment_links") + count("audit_log") + count("sync_outbox"), 0);
    // The move into blobs happens before the commit and is not undone. The next recovery therefore
    // finds the content there, with no copy left in incoming.
    EXPECT_EQ(readFile(root / "blobs" / kAbcSha256), "abc");

    // Stands for a database that works again; nothing else changes before the next start.
    db->execute("DROP TRIGGER refuse_outbox");
    restart();
    report = store->recover();
    EXPECT_EQ(report.completed, 1) << "the next start commits it";
    EXPECT_TRUE(report.attention.empty());
    EXPECT_EQ(stateOf(ready), "done");
    EXPECT_EQ(count("attachment_links"), 1);
    EXPECT_EQ(count("sync_outbox"), 1);
    EXPECT_TRUE(entriesOf(root / "incoming").empty());
}

// A file in incoming is kept if a journal row names it; in blobs the form of the file name
// decides.
TEST_F(FileStoreRecoveryTest, StrayFilesAreDeletedAndNamedOnesKept) {
    store->prepare();
    // The row still needs attention, so its copy may be the last trace of the user's file and must
    // not be cleaned up.
    const auto kept = leftRow("needs_attention", std::nullopt, std::nullopt);
    writeFile(kept.tempPath, "short");
    writeFile(root / "incoming" / "stray.part", "x");
    writeFile(root / "incoming" / "другой", "y");
    fs::create_directories(root / "incoming" / "folder");
    writeFile(root / "incoming" / "folder" / "inner", "z");
    // In blobs only the temporary copies of a move across volumes are stray; content files stay.
    const std::string abc = kAbcSha256;
    const std::string uuid = newUuid();
    writeFile(root / "blobs" / abc, "abc");
    writeFile(root / "blobs" / (abc + "." + uuid + ".tmp"), "ab");
    writeFile(root / "blobs" / (std::string(kFoxSha256) + "." + newUuid() + ".tmp"), "The quick");
    // Each name misses the form <sha256>.<uuid>.tmp in one way: no UUID, no .tmp, no hash in
    // front, or 36 characters that are not a UUID because the first was cut off and an x added.
    const std::vector<std::string> others = {abc + ".tmp", abc + "." + uuid, "notes." + uuid + ".tmp",
                                             abc + "." + uuid.substr(1) + "x.tmp"};
    for (const auto& name : others) writeFile(root / "blobs" / name, "keep");
    fs::create_directories(root / "blobs" / (abc + "." + newUuid() + ".tmp"));

    const RecoveryReport report = store->recover();
    // Two stray files in incoming and two temporary copies in blobs; files inside a subfolder are
    // not searched.
    EXPECT_EQ(report.removed, 4);
    EXPECT_EQ(report.completed, 0);
    EXPECT_EQ(entriesOf(root / "incoming"), (std::vector<std::string>{kept.id + ".part", "folder"}));
    EXPECT_EQ(entriesOf(root / "incoming" / "folder"), std::vector<std::string>{"inner"});
    EXPECT_EQ(stateOf(kept), "needs_attention");
    std::vector<std::string> left = others;
    left.push_back(abc);
    for (const auto& name : entriesOf(root / "blobs")) {
        if (fs::is_directory(root / "blobs" / name)) left.push_back(name);
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(entriesOf(root / "blobs"), left);
}

// A save whose move from incoming to blobs crosses volumes, killed part way through the copy: the next start
// finishes the save and deletes the partial copy. Runs as root in a child with a private mount namespace, in
// which incoming and blobs are two tmpfs mounts; the saving grandchild is killed by SIGXFSZ on its first
// write beyond a limit it sets just before the move.
TEST_F(FileStoreRecoveryTest, CopyKilledBetweenVolumesLeavesNoTemporaryCopyAfterTheNextStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    const fs::path source = writeSource("большой.bin", kLargerThanTheLimit);
    // Taken before the fork, so both child processes know the name the content must get.
    const std::string sha = sha256OfFile(source);
    store->prepare();
    store.reset();
    db.reset();  // no connection may cross the fork

    // A gtest failure recorded in the child would be lost with it, so the child sends its reason
    // through this pipe and tells the outcome by its exit code.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        // _exit ends the child without running destructors, so its copy of the fixture does not
        // remove the temporary folder the parent still uses. Exit code 77 stands for mounts that
        // are not possible here and becomes a skip.
        const auto fail = [&](const std::string& text, int code = 1) {
            [[maybe_unused]] const auto written = ::write(report[1], text.data(), text.size());
            ::_exit(code);
        };
        // Making the mount tree private keeps the two mounts invisible outside this child, and
        // they vanish with it. Two separate tmpfs mounts cannot be joined by a rename, which
        // forces the move to copy.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("norvane", (root / "incoming").c_str(), "tmpfs", 0, "size=8m") != 0 ||
            ::mount("norvane", (root / "blobs").c_str(), "tmpfs", 0, "size=8m") != 0) {
            fail(std::string("no private mounts: ") + std::strerror(errno), 77);
        }
        try {
            // The save needs a process of its own: the signal ends that process, and this child
            // lives on to play the next start.
            const pid_t saver = ::fork();
            if (saver == 0) {
                AppDatabase saverDb(databaseFile);
                FileStore saverStore(saverDb, root, systemClock());
                saverStore.setCheckpoint([](SaveStage stage) {
                    // By this stage the copy in incoming is complete. A limit set earlier would
                    // stop that first copy and not the move.
                    if (stage != SaveStage::afterHash) return;
                    // If the signal were ignored, the write would fail with an error the store
                    // could clean up after. The default action ends the process at once, leaving
                    // the partial copy behind.
                    std::signal(SIGXFSZ, SIG_DFL);
                    // The default action of SIGXFSZ also writes a core dump, which this prevents.
                    const rlimit noCore{0, 0};
                    ::setrlimit(RLIMIT_CORE, &noCore);
                    // The current limits are read first so that the hard limit stays as it is and
                    // only the soft one is lowered.
                    rlimit limit{};
                    ::getrlimit(RLIMIT_FSIZE, &limit);
                    limit.rlim_cur = kWriteLimit;
                    ::setrlimit(RLIMIT_FSIZE, &limit);
                });
                // An error is swallowed on purpose: the process then exits normally, and the check
                // of its status below reports that the copy was not killed.
                try {
                    saverStore.attach("evt-1", "большой.bin", source);
                } catch (...) {
                }
                ::_exit(0);
            }
            int status = 0;
            ::waitpid(saver, &status, 0);
            if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGXFSZ) fail("the copy was not killed");
            const auto left = entriesOf(root / "blobs");
            // The write that crosses the limit is cut short at it, and the next one brings the
            // signal, so the partial copy is exactly 262144 bytes. Its name is the hash, a dot, a
            // unique part and .tmp.
            if (left.size() != 1 || !left[0].starts_with(sha + ".") || !left[0].ends_with(".tmp") ||
                fs::file_size(root / "blobs" / left[0]) != kWriteLimit) {
                fail("no partial copy in blobs: " + (left.empty() ? std::string("none") : left[0]));
            }

            // A new connection and a new store, as after a real restart, still within the same
            // mounts so that the leftovers are visible.
            AppDatabase nextDb(databaseFile);
            FileStore next(nextDb, root, systemClock());
            const RecoveryReport recovered = next.recover();
            // Completed is the interrupted save, finished from the whole copy in incoming; removed
            // is the partial copy in blobs.
            if (recovered.completed != 1 || recovered.removed != 1 || !recovered.attention.empty()) {
                fail("recovery completed " + std::to_string(recovered.completed) + ", removed " +
                     std::to_string(recovered.removed));
            }
            if (entriesOf(root / "blobs") != std::vector<std::string>{sha})
                fail("blobs holds more than the content");
            if (sha256OfFile(root / "blobs" / sha) != sha) fail("the content is not the saved file");
            if (!entriesOf(root / "incoming").empty()) fail("incoming is not empty");
        } catch (const std::exception& error) {
            fail(error.what());
        }
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[256];
    // The read returns 0 once no process holds the write end, which is why the parent closed its
    // own end first.
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(got));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was killed";
    // The skip comes after the child was waited for, so no process is left behind.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << text;
    ASSERT_EQ(WEXITSTATUS(status), 0) << text;

    // The database file lies beside the data folder and not under the mounts, so the parent sees
    // the result there. The content itself went away with the mounts and was checked in the child.
    restart();
    const auto rows = journal();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, "done");
    EXPECT_EQ(count("file_blobs"), 1);
    EXPECT_EQ(count("attachment_links"), 1);
}

// Comparing paths as text would find no match between the files and their rows: the copy of the
// kept row would look stray and be deleted.
TEST_F(FileStoreRecoveryTest, DataFolderReachedUnderAnotherPathKeepsItsCopies) {
    // The rows name their copies under the folder's own path; this start reaches the folder through a link.
    store->prepare();
    const auto ready = leftRow("file_ready", kAbcSha256, std::string("blobs/") + kAbcSha256);
    writeFile(ready.tempPath, "abc");
    const auto kept = leftRow("needs_attention", std::nullopt, std::nullopt);
    writeFile(kept.tempPath, "short");
    const auto started = leftRow("started", std::nullopt, std::nullopt);
    writeFile(started.tempPath, "ab");
    const fs::path link = dir / "link";
    fs::create_directory_symlink(root, link);

    restart();
    // Only the root differs from the fixture's store; the connection and journal rows are the
    // same.
    FileStore linked(*db, link, clock.clock());
    const RecoveryReport report = linked.recover();
    EXPECT_EQ(report.completed, 1);
    // The copy of the started row is deleted together with its row and not counted a second time
    // as a stray file.
    EXPECT_EQ(report.removed, 1) << "only the abandoned row";
    EXPECT_TRUE(report.attention.empty());
    EXPECT_EQ(stateOf(ready), "done");
    EXPECT_EQ(stateOf(started), "abandoned");
    EXPECT_EQ(readFile(root / "blobs" / kAbcSha256), "abc");
    EXPECT_EQ(entriesOf(root / "incoming"), std::vector<std::string>{kept.id + ".part"});
    EXPECT_EQ(readFile(kept.tempPath), "short");
}

// The paths in the journal are data, so recovery has to check that they lie in the store before it
// deletes or moves anything.
TEST_F(FileStoreRecoveryTest, PathsOutsideTheStoreAreNeverTouched) {
    fs::create_directories(dir / "outside");
    const auto victim = dir / "outside" / "victim.part";
    writeFile(victim, "abc");
    // Abandoning a row normally deletes its copy, but this one names a file outside incoming.
    const auto started = leftRow("started", std::nullopt, std::nullopt, victim);
    // A ready row whose key points out of blobs, at a file whose content would even match.
    const auto escaping = leftRow("file_ready", kAbcSha256, "../outside/victim.part", victim);

    const RecoveryReport report = store->recover();
    EXPECT_EQ(stateOf(started), "abandoned");
    EXPECT_EQ(stateOf(escaping), "needs_attention");
    EXPECT_EQ(errorOf(escaping), "Готовый файл не найден на устройстве");
    // Two rows named this file, one for deletion and one for a move, and it is still in place.
    EXPECT_EQ(readFile(victim), "abc");
    EXPECT_EQ(count("file_blobs"), 0);
    EXPECT_TRUE(entriesOf(root / "blobs").empty());
}

// The key is staging/<entry>/<uuid> plus the extension of the picked file. A new UUID for each
// copy keeps photos of the same name apart within one entry.
TEST_F(FileStoreRecoveryTest, StagedPhotosArePickedCopiesUnderNewNames) {
    const std::string entry = newUuid();
    const auto picked = writeSource("Щит 3.JPG", "abc");
    const std::string key = store->stage(picked, entry);
    const std::string prefix = "staging/" + entry + "/";
    ASSERT_TRUE(key.starts_with(prefix)) << key;
    const std::string name = key.substr(prefix.size());
    // A UUID of 36 characters and the 4 of ".JPG"; the original name does not appear in the key.
    EXPECT_EQ(name.size(), 36u + 4u);
    EXPECT_TRUE(name.ends_with(".JPG")) << "the extension keeps its case";
    EXPECT_EQ(store->resolve(key), store->stagingDir(entry) / name);
    EXPECT_EQ(readFile(store->resolve(key)), "abc");
    EXPECT_TRUE(fs::exists(picked)) << "the picked file stays";

    const std::string bare1 = store->stage(writeSource("README", "x"), entry);
    const std::string bare2 = store->stage(writeSource("README", "x"), entry);
    EXPECT_NE(bare1, bare2);
    EXPECT_EQ(bare1.size(), prefix.size() + 36u) << "no extension: the name is the UUID alone";
    // The first photo and the two README copies.
    EXPECT_EQ(entriesOf(store->stagingDir(entry)).size(), 3u);

    const auto missing = dir / "picked" / "gone.jpg";
    try {
        store->stage(missing, entry);
        FAIL();
    } catch (const FileStoreError& error) {
        EXPECT_EQ(error.message(), "Исходный файл не найден: " + missing.string());
    }

    const std::string other = newUuid();
    store->stage(picked, other);
    store->clearStaging(entry);
    EXPECT_FALSE(fs::exists(store->stagingDir(entry)));
    EXPECT_EQ(entriesOf(store->stagingDir(other)).size(), 1u) << "other entries stay";
    // Clearing may be repeated: an entry without a staging folder is not an error.
    EXPECT_NO_THROW(store->clearStaging(entry)) << "no folder: nothing to do";
}

TEST_F(FileStoreRecoveryTest, StagingThatFailsPartWayLeavesNoPartialPhoto) {
    const std::string entry = newUuid();
    const auto picked = writeSource("большой снимок.jpg", kLargerThanTheLimit);
    {
        // The limit is meant for this block alone and stands in for a full disk. Here the write
        // must fail with an error the store can handle, not with a signal that ends the process.
        FileSizeLimit limit(kWriteLimit);
        EXPECT_THROW(store->stage(picked, entry), FileStoreError);
    }
    // The journal does not know staged photos, so the failed call has to remove its partial file
    // itself.
    EXPECT_TRUE(entriesOf(store->stagingDir(entry)).empty());
    EXPECT_EQ(fs::file_size(picked), kLargerThanTheLimit.size()) << "the picked file stays";
}

// A full disk while copying reaches the caller as the store's own error, in Russian, naming the file.
TEST_F(FileStoreRecoveryTest, FileSystemFailuresLeaveTheStoreAsRussianErrors) {
    const auto picked = writeSource("снимок.jpg", kLargerThanTheLimit);
    // Both calls copy the same large file, but each has its own message, so the user learns which
    // step failed.
    const struct {
        const char* name;
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {"stage", [&] { store->stage(picked, newUuid()); }, "Не удалось скопировать выбранный файл «"},
        {"attach", [&] { store->attach(newUuid(), "снимок.jpg", picked); }, "Не удалось сохранить файл «"},
    };
    for (const auto& c : cases) {
        // Stays empty when nothing is thrown, and the check of the beginning then fails with the
        // name of the case.
        std::string message;
        try {
            FileSizeLimit limit(kWriteLimit);
            c.call();
        } catch (const FileStoreError& error) {
            message = error.message();
        }
        EXPECT_TRUE(message.starts_with(c.message)) << c.name << ": " << message;
        // The reason after the file's name is the system's, told in Russian: no English word in it.
        const size_t reasonAt = message.rfind("»: ");
        ASSERT_NE(reasonAt, std::string::npos) << c.name << ": " << message;
        // The closing quote takes two bytes in UTF-8, and with the colon and the space the
        // separator is 4 bytes long.
        const std::string reason = message.substr(reasonAt + 4);
        EXPECT_FALSE(reason.empty()) << c.name;
        // In the classic locale only ASCII letters count as letters, so the bytes of Cyrillic text
        // pass and any Latin letter fails.
        EXPECT_TRUE(std::none_of(reason.begin(), reason.end(),
                                 [](char ch) { return std::isalpha(ch, std::locale::classic()); }))
            << c.name << ": " << message;
    }
}

// This form is what a draft keeps, so reading must cope with values that are damaged or of another
// shape.
TEST_F(FileStoreRecoveryTest, StagedPhotoJsonForm) {
    EXPECT_EQ(dumpJson(StagedPhoto{"staging/e/p.jpg", "Фото.jpg"}.toJson()),
              R"({"key":"staging/e/p.jpg","name":"Фото.jpg"})");

    // The key is essential: if it is missing, empty or not a text, there is no photo. A missing or
    // non-text name is replaced by "файл", and unknown members are ignored.
    const struct {
        const char* json;
        std::optional<StagedPhoto> photo;
    } cases[] = {
        {R"({"key":"k","name":"n"})", StagedPhoto{"k", "n"}},
        {R"({"name":"n","key":"k","extra":1})", StagedPhoto{"k", "n"}},
        {R"({"key":"k"})", StagedPhoto{"k", "файл"}},
        {R"({"key":"k","name":7})", StagedPhoto{"k", "файл"}},
        {R"({"key":"","name":"n"})", std::nullopt},
        {R"({"key":5,"name":"n"})", std::nullopt},
        {R"({"name":"n"})", std::nullopt},
        {R"(["k","n"])", std::nullopt},
        {R"("k")", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StagedPhoto::fromJson(nlohmann::ordered_json::parse(c.json)), c.photo) << c.json;
}

TEST_F(FileStoreRecoveryTest, FileOfARecordIsItsStorageKeyBelowTheRoot) {
    FileBlob blob;
    blob.id = "b1";
    blob.sha256 = kAbcSha256;
    try {
        // Without a storage key the record is known, but its content is not on this device.
        store->fileOf(blob);
        FAIL();
    } catch (const FileStoreError& error) {
        EXPECT_EQ(error.message(), "У файла нет содержимого на устройстве");
    }
    blob.storageKey = std::string("blobs/") + kAbcSha256;
    EXPECT_EQ(store->fileOf(blob), root / "blobs" / kAbcSha256);
    EXPECT_FALSE(fs::exists(store->fileOf(blob))) << "the caller checks";
    // The backslash is read as a separator, so the key leads to the same file as the one above.
    blob.storageKey = std::string("blobs\\") + kAbcSha256;
    EXPECT_EQ(store->fileOf(blob), root / "blobs" / kAbcSha256) << "a key written on Windows";
}

// These tests install content for records that came from the server, a path that bypasses the save
// journal.
class DownloadTest : public FileStoreRecoveryTest {
  protected:
    // A record without a storage key: hash and size are known, the content is not here yet. The 3
    // bytes and the hash match "abc", which the tests write as the download.
    FileBlob serverRecord() {
        auto record = FileBlobsCompanion::insert("srv-1", kAbcSha256, 3, makeUtcInstant(2023, 1, 1));
        record.originalFilename = std::string("a.jpg");
        db->fileBlobs().insert(record);
        return *db->fileBlobs().selectOne("id = 'srv-1'");
    }
    // Checks the record and the disk together: the content is in blobs under its hash, the part is
    // gone and the record says available.
    void expectInstalled() {
        const FileBlob after = *db->fileBlobs().selectOne("id = 'srv-1'");
        EXPECT_EQ(after.storageKey, std::string("blobs/") + kAbcSha256);
        EXPECT_EQ(after.verifiedAt, wholeSeconds(clock.now()));
        EXPECT_EQ(after.availabilityStatus, "available");
        EXPECT_EQ(readFile(root / "blobs" / kAbcSha256), "abc");
        EXPECT_FALSE(fs::exists(store->downloadPart("srv-1")));
        EXPECT_EQ(entriesOf(root / "blobs"), std::vector<std::string>{kAbcSha256})
            << "no temporary copy left";
        // Fetching content is no change by the user, so there is nothing to audit or to send to
        // the server.
        EXPECT_EQ(count("audit_log") + count("sync_outbox"), 0);
    }
};

TEST_F(DownloadTest, FinishedPartBecomesTheRecordsContent) {
    const FileBlob blob = serverRecord();
    // Asking for these paths must not touch the disk; the downloader makes the folder when it
    // needs it.
    EXPECT_EQ(store->downloadsDir(), root / "downloads");
    EXPECT_EQ(store->downloadPart("srv-1"), root / "downloads" / "srv-1.part");
    EXPECT_FALSE(fs::exists(store->downloadsDir())) << "nothing is created";

    store->prepare();
    fs::create_directories(store->downloadsDir());
    writeFile(store->downloadPart("srv-1"), "abc");
    store->installDownloaded(store->downloadPart("srv-1"), blob);
    expectInstalled();
}

TEST_F(DownloadTest, ExistingContentIsKeptOnlyWhenItIsThatContent) {
    const FileBlob blob = serverRecord();
    fs::create_directories(root / "blobs");
    fs::create_directories(store->downloadsDir());

    writeFile(root / "blobs" / kAbcSha256, "abc");
    // The modification time shows later whether the existing file was left in place or written
    // again with the same bytes.
    const auto before = fs::last_write_time(root / "blobs" / kAbcSha256);
    writeFile(store->downloadPart("srv-1"), "abc");
    store->installDownloaded(store->downloadPart("srv-1"), blob);
    EXPECT_EQ(fs::last_write_time(root / "blobs" / kAbcSha256), before);
    expectInstalled();

    // A truncated or damaged content file is no copy of the content and must not be kept as one.
    for (const char* damaged : {"ab", "abd"}) {
        SCOPED_TRACE(damaged);
        writeFile(root / "blobs" / kAbcSha256, damaged);
        writeFile(store->downloadPart("srv-1"), "abc");
        store->installDownloaded(store->downloadPart("srv-1"), blob);
        expectInstalled();
    }
}

TEST_F(DownloadTest, PartOnAnotherVolumeIsCopiedIntoPlace) {
    // The test needs a file system other than the temporary folder's, and /dev/shm usually is one.
    if (!fs::is_directory("/dev/shm") || fs::space("/dev/shm").available < (1u << 20)) {
        GTEST_SKIP() << "no second volume";
    }
    test::TempDir otherVolume;  // below the temporary folder; the downloads folder links to /dev/shm
    const fs::path shm = fs::path("/dev/shm") / ("norvane-" + newUuid());
    fs::create_directories(shm);
    // The data folder has to exist before the link can be made in it.
    fs::create_directories(root);
    fs::create_directory_symlink(shm, store->downloadsDir());
    const FileBlob blob = serverRecord();
    writeFile(store->downloadPart("srv-1"), "abc");

    // The part is reached through the link but lies on the other volume, where a plain rename into
    // blobs would fail.
    store->installDownloaded(store->downloadPart("srv-1"), blob);
    expectInstalled();
    EXPECT_TRUE(entriesOf(shm).empty());
    fs::remove_all(shm);
}

TEST_F(DownloadTest, FailedCopyFromAnotherVolumeLeavesNoTemporaryFile) {
    if (!fs::is_directory("/dev/shm") || fs::space("/dev/shm").available < (4u << 20)) {
        GTEST_SKIP() << "no second volume";
    }
    // Removes the folder on every way out, an early return by an assertion included. Errors are
    // ignored because a destructor must not throw.
    struct RemovedAtEnd {
        fs::path path;
        ~RemovedAtEnd() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } shm{fs::path("/dev/shm") / ("norvane-" + newUuid())};
    fs::create_directories(shm.path);
    fs::create_directories(root);
    fs::create_directory_symlink(shm.path, store->downloadsDir());
    const auto part = store->downloadPart("srv-2");
    writeFile(part, kLargerThanTheLimit);
    const std::string sha = sha256OfFile(part);
    // The record gets the real hash and size of the large file, so the limit remains the only
    // reason for the install to fail.
    db->fileBlobs().insert(FileBlobsCompanion::insert(
        "srv-2", sha, static_cast<std::int64_t>(kLargerThanTheLimit.size()), makeUtcInstant(2023, 1, 1)));
    const FileBlob blob = *db->fileBlobs().selectOne("id = 'srv-2'");

    {
        // The part was written before the limit applies, so it is the copy into blobs that breaks
        // off.
        FileSizeLimit limit(kWriteLimit);
        EXPECT_THROW(store->installDownloaded(part, blob), FileStoreError);
    }
    EXPECT_TRUE(entriesOf(root / "blobs").empty()) << "no temporary copy left";
    EXPECT_EQ(fs::file_size(part), kLargerThanTheLimit.size()) << "the download stays for another try";
    // The record is compared as a whole: after the failure it must not claim any content.
    EXPECT_EQ(*db->fileBlobs().selectOne("id = 'srv-2'"), blob);

    // The same part and record succeed once the limit is gone, so the failed try left nothing in
    // the way.
    store->installDownloaded(part, blob);
    EXPECT_EQ(entriesOf(root / "blobs"), std::vector<std::string>{sha});
    EXPECT_EQ(sha256OfFile(root / "blobs" / sha), sha);
    EXPECT_EQ(db->fileBlobs().selectOne("id = 'srv-2'")->availabilityStatus, "available");
}

TEST_F(FileStoreRecoveryTest, BadKeysAndIdsAreRefusedEverywhere) {
    // Something to lose on each side of the data folder.
    fs::create_directories(dir / "outside");
    writeFile(dir / "outside" / "x", "keep");
    // This is where "../x", "a/../../x" and "blobs/../../x" lead when counted from the data
    // folder.
    writeFile(dir / "x", "keep");
    const std::string entry = newUuid();
    const std::string staged = store->stage(writeSource("p.jpg", "abc"), entry);
    fs::create_directories(store->downloadsDir());
    const auto part = store->downloadsDir() / "good.part";
    writeFile(part, "abc");
    const auto picked = writeSource("q.jpg", "abc");

    // Besides climbing paths the list holds an absolute path, a drive path, a device name reserved
    // on Windows and backslashes, all refused on this platform too. The empty key and "." would
    // name a folder itself.
    const char* bad[] = {"",
                         ".",
                         "..",
                         "../x",
                         "a/../../x",
                         "/etc/hosts",
                         "C:\\x",
                         "CON",
                         "blobs/../../x",
                         "staging/../../outside/x",
                         "blobs/",
                         "x\\..\\..\\outside"};
    for (const char* key : bad) {
        SCOPED_TRACE(std::string("key: \"") + key + "\"");
        EXPECT_THROW(store->resolve(key), FileStoreError);
        EXPECT_THROW(store->stagingDir(key), FileStoreError);
        EXPECT_THROW(store->stage(picked, key), FileStoreError);
        // Clearing deletes a whole folder: with an empty entry id that could be the staging folder
        // of all entries, and with ".." the data folder.
        EXPECT_THROW(store->clearStaging(key), FileStoreError);
        EXPECT_THROW(store->downloadPart(key), FileStoreError);
        FileBlob blob;
        // The bad text is put in each field that could become part of a path: the id, the hash and
        // the storage key.
        blob.id = key;
        blob.sha256 = key;
        blob.storageKey = std::string(key);
        EXPECT_THROW(store->fileOf(blob), FileStoreError);
        EXPECT_THROW(store->installDownloaded(part, blob), FileStoreError);
    }
    // Plain names, but not a file in one of the store's folders.
    for (const char* key : {"staging", "blobs", "staging/not-an-entry/p.jpg", "blobs/a/b", "elsewhere/x"}) {
        EXPECT_THROW(store->resolve(key), FileStoreError) << key;
    }
    FileBlob blob;
    blob.id = "b";
    blob.sha256 = kAbcSha256;
    // The record is valid here, so the refusal comes from the place of the part alone.
    EXPECT_THROW(store->installDownloaded(dir / "outside" / "x", blob), FileStoreError)
        << "only a part in downloads is installed";

    EXPECT_EQ(readFile(dir / "outside" / "x"), "keep");
    EXPECT_EQ(readFile(dir / "x"), "keep");
    EXPECT_EQ(readFile(store->resolve(staged)), "abc") << "the staging folder survived";
    EXPECT_EQ(readFile(part), "abc");
    // The blobs and incoming folders are missing because nothing here prepared the store, and the
    // refused calls created no folder either.
    EXPECT_EQ(entriesOf(root), (std::vector<std::string>{"downloads", "staging"}));
    EXPECT_EQ(entriesOf(root / "staging"), std::vector<std::string>{entry});
}

}  // namespace
}  // namespace norvane
