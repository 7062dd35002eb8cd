/*
 * Runs the real service, installer and script against a local HTTP server, with shell scripts
 * playing the old and the new build. The fixture lays out an installation, starts build 37 from
 * it, packs build 38 and serves it; checkAndInstall() then takes the update through the
 * controller. The script goes on working after the controller reports its end, so the tests wait
 * for the marker and the log before they compare files. Each build adds its number to the marker,
 * which shows what was started and in which order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "support/http_server.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"
#include "update/installer.h"
#include "update/stand_in.h"
#include "update/update_controller.h"
#include "update/update_service.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The whole road on Linux: a check finds build 38 on a fake endpoint, the installation downloads and verifies
// its .tar.gz, writes and starts the script, the running stand-in exits, and the script puts the new build in
// its place and starts it.
class UpdateRoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::ensureQtApplication();
        std::filesystem::create_directories(install);
        std::filesystem::create_directories(folder / "tmp");
        // The script's staging folder goes below TMPDIR, which it inherits through the launch.
        ::setenv("TMPDIR", (folder / "tmp").c_str(), 1);
        test::writeStandIn(install / "norvane_app", 37);
        // Not part of the archive, so it shows what happens to files that only the installation
        // has.
        test::writeFile(install / "settings.ini", "kept");
        std::filesystem::permissions(install, mode(0755));
        std::filesystem::permissions(install / "settings.ini", mode(0600));
        application.emplace(install / "norvane_app");
        // Build 37 must have written its line before the update begins; otherwise the order of
        // lines in the marker would be open.
        ASSERT_TRUE(test::waitForText(install / "marker", "37"));

        std::filesystem::create_directories(folder / "pack" / "lib");
        test::writeStandIn(folder / "pack" / "norvane_app", 38);
        test::writeFile(folder / "pack" / "lib" / "data.txt", "new data");
        test::writeFile(folder / "pack" / ".build", "38");
        // Differs from the installation's 0755 on purpose: if the mode of the archive's top folder
        // were carried over, the test would see 0700.
        std::filesystem::permissions(folder / "pack", mode(0700));
        std::filesystem::permissions(folder / "pack" / "norvane_app", mode(0755));
        std::filesystem::permissions(folder / "pack" / "lib", mode(0750));
        std::filesystem::permissions(folder / "pack" / "lib" / "data.txt", mode(0644));
        std::filesystem::permissions(folder / "pack" / ".build", mode(0640));
        test::packTarGz(folder / "pack", folder / "norvane-38.tar.gz");
        archiveBytes = test::readFile(folder / "norvane-38.tar.gz");
        // The manifest is computed from archiveBytes and the download is answered from served, so
        // changing served alone gives a body that doesn't match its manifest.
        served = archiveBytes;

        server.server().Get(
            "/stage/manifest.json", [this](const httplib::Request&, httplib::Response& response) {
                const std::string manifest = R"({"platforms":{"linux":{"build":38,"version":"0.23.0",)"
                                             R"("file":"builds/norvane-38.tar.gz","sha256":")" +
                                             test::sha256Hex(archiveBytes) + R"(","size":)" +
                                             std::to_string(archiveBytes.size()) + "}}}";
                response.set_content(manifest, "application/json");
            });
        server.server().Get("/stage/builds/norvane-38.tar.gz",
                            [this](const httplib::Request&, httplib::Response& response) {
                                response.set_content(served, "application/gzip");
                            });
        server.start();
    }

    // The environment belongs to the whole process; left set, later tests would use a folder of
    // this one.
    void TearDown() override { ::unsetenv("TMPDIR"); }

    static std::filesystem::perms mode(unsigned bits) { return static_cast<std::filesystem::perms>(bits); }

    // The mode of a file as a number, for readable failures.
    static unsigned modeOf(const std::filesystem::path& path) {
        return static_cast<unsigned>(std::filesystem::status(path).permissions() &
                                     std::filesystem::perms::mask);
    }

    // What an unprivileged tar leaves of the archive's modes: the process's file mode mask is cleared.
    static unsigned extracted(unsigned bits) {
        std::ifstream status("/proc/self/status");
        // Used if the status file has no "Umask:" line; otherwise the octal number from that line
        // replaces it.
        unsigned mask = 022;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Umask:", 0) == 0)
                mask = static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
        }
        // With a mask of 022, 0755 stays 0755; with 027 it becomes 0750.
        return bits & ~mask;
    }

    // Runs check and install through the controller, as the banner does.
    void checkAndInstall() {
        auto service = std::make_shared<UpdateService>(AppInfo{"0.22.0", 37, "linux", "stage"}, updates,
                                                       server.baseUrl(), 2s);
        auto installer = std::make_shared<ScriptInstaller>(
            folder / "data" / "update",
            [this] {
                ++exits;
                // stop() also waits for the child. Without that the ended process would keep its
                // pid as a zombie, and the script waits for this pid to go.
                application->stop();
            },
            RunningApplication{application->pid(), install / "norvane_app"}, 10);
        // The first callback reports that no synchronisation runs, so install() is not refused on
        // that ground.
        UpdateController controller([] { return false; }, service->info(), installer, service);
        bool checked = false;
        bool installed = false;
        QObject::connect(&controller, &UpdateController::checkFinished, [&] { checked = true; });
        QObject::connect(&controller, &UpdateController::installFinished, [&] { installed = true; });
        ASSERT_TRUE(controller.check(true));
        ASSERT_TRUE(test::processEventsUntil([&] { return checked; }));
        ASSERT_EQ(controller.state(), UpdateState::available);
        ASSERT_EQ(controller.offer()->title(), "версия 0.23.0 (сборка 38)");
        ASSERT_TRUE(controller.install());
        ASSERT_TRUE(test::processEventsUntil([&] { return installed; }));
        // Copied out because the controller ends with this function.
        state = controller.state();
        text = controller.text().value_or("");
    }

    test::TempDir folder;
    // The space makes the script handle a path that needs quoting.
    const std::filesystem::path install = folder / "Norvane app";
    const std::filesystem::path updates = folder / "cache" / "updates";
    const std::filesystem::path log = folder / "data" / "update" / "update.log";
    test::HttpServerThread server;
    std::string archiveBytes;
    std::string served;
    std::optional<test::RunningStandIn> application;
    // Atomic, so the count holds whichever thread calls the exit callback.
    std::atomic<int> exits{0};
    // Both tests expect available, so an ASSERT that leaves checkAndInstall() early also shows up
    // here.
    UpdateState state = UpdateState::idle;
    std::string text;
};

TEST_F(UpdateRoadTest, TheNewBuildReplacesTheInstallationAndStarts) {
    ASSERT_TRUE(application->running());
    checkAndInstall();
    EXPECT_EQ(state, UpdateState::available);
    EXPECT_EQ(text, "Установка запущена");
    EXPECT_EQ(exits.load(), 1);
    EXPECT_TRUE(std::filesystem::exists(folder / "data" / "update" / "apply-update.sh"));

    ASSERT_TRUE(test::waitForText(install / "marker", "38"));
    // The exact text proves that the old build was not started again and the new one started once.
    EXPECT_EQ(test::readFile(install / "marker"), "37\n38\n");
    EXPECT_EQ(test::readFile(install / "norvane_app"), test::readFile(folder / "pack" / "norvane_app"));
    EXPECT_EQ(test::readFile(install / "lib" / "data.txt"), "new data");
    EXPECT_EQ(test::readFile(install / ".build"), "38");
    // The folder and what the archive does not hold keep their modes; what it holds takes the archive's.
    // None takes the staging folder's, nor the packed folder's own.
    EXPECT_EQ(modeOf(install), 0755u);
    EXPECT_EQ(modeOf(install / "settings.ini"), 0600u);
    EXPECT_EQ(test::readFile(install / "settings.ini"), "kept");
    EXPECT_EQ(modeOf(install / "norvane_app"), extracted(0755));
    EXPECT_EQ(modeOf(install / "lib"), extracted(0750));
    EXPECT_EQ(modeOf(install / "lib" / "data.txt"), extracted(0644));
    EXPECT_EQ(modeOf(install / ".build"), extracted(0640));
    // The new build's marker need not mean that the script is done, so its log entry is awaited
    // before the log and the staging folder are examined.
    ASSERT_TRUE(test::waitForText(log, "обновление применено"));
    const std::string logged = test::readFile(log);
    // pid() still gives the number after stop(), so it can be compared with the log.
    EXPECT_THAT(logged,
                HasSubstr(" ожидание завершения процесса " + std::to_string(application->pid()) + "\n"));
    EXPECT_THAT(logged, ::testing::Not(HasSubstr("ошибка обновления")));
    EXPECT_TRUE(std::filesystem::is_empty(folder / "tmp"));  // the staging folder is gone
    EXPECT_EQ(test::readFile(updates / "norvane-38.tar.gz"), archiveBytes);
}

TEST_F(UpdateRoadTest, OtherBytesAreRefusedAndNothingIsLaunched) {
    served = archiveBytes;
    // Changes one byte and keeps the length, so the size still agrees and only the digest can tell
    // the difference.
    served[served.size() / 2] ^= 0x55;
    checkAndInstall();
    EXPECT_EQ(state, UpdateState::available);
    EXPECT_EQ(text, "Файл не прошёл проверку (размер или контрольная сумма): загрузка отменена");
    EXPECT_EQ(exits.load(), 0);
    EXPECT_TRUE(application->running());
    EXPECT_FALSE(std::filesystem::exists(updates / "norvane-38.tar.gz.part"));
    EXPECT_FALSE(std::filesystem::exists(updates / "norvane-38.tar.gz"));
    // This folder is where the script and its log would be, so its absence shows that the
    // installer wrote nothing.
    EXPECT_FALSE(std::filesystem::exists(folder / "data" / "update"));
    // There is no event to wait for when nothing should happen; the pause gives a script started
    // by mistake time to leave a trace.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(test::readFile(install / "marker"), "37\n");
    EXPECT_EQ(test::readFile(install / "norvane_app").find(" 38 "), std::string::npos);
}

}  // namespace
}  // namespace norvane
