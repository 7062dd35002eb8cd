/*
 * Runs UpdateService against a local HTTP server and checks what its check() and download()
 * return, report, leave on disk and throw. The fixture registers its routes once and lets them
 * call replaceable functions, so a test assigns manifestRoute or archiveRoute first and then calls
 * the service, which sends its requests to those routes. Failures are compared by the exact
 * Russian text of the exception, apart from the connection failure, whose tail varies. Counters
 * raised in the handlers show whether a request was made at all. The certificate test stands apart
 * from the fixture and brings its own HTTPS server.
 */
#include "update/update_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/http_server.h"
#include "support/temp_dir.h"
#ifndef _WIN32
#include "support/test_certificate.h"
#endif
#include "update/update_endpoint.h"
#include "update/update_fixture.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;
using test::HttpServerThread;
using ::testing::StartsWith;

using test::corrupt;
// These texts must match the service's messages byte for byte. noConnection is only the start of a
// message: the service appends a detail to it, so it is matched as a prefix.
const std::string noAnswer = "Сервер обновлений не ответил вовремя";
const std::string noConnection = "Нет связи с сервером обновлений: ";
const std::string tls = "Не удалось установить защищённое соединение";
const std::string interrupted = "Загрузка прервалась: нет связи с сервером";
const std::string unverified = "Файл не прошёл проверку (размер или контрольная сумма): загрузка отменена";

// The service's time-out in these tests instead of 20 s: a long one where nothing should time out, a short
// one where the server stalls on purpose (three times as long).
constexpr std::chrono::milliseconds longTimeout = 5s;
constexpr std::chrono::milliseconds timeout = 500ms;

using test::running;

// Turns the outcome of a call into a string that one EXPECT_EQ can compare. A call that succeeds
// gives "no failure", which matches none of the expected texts. An exception of another type is
// not caught here and so fails the test.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const UpdateCheckFailed& failure) {
        return failure.message();
    } catch (const UpdateDownloadFailed& failure) {
        return failure.message();
    }
    return "no failure";
}

// Holds the server, a temporary folder and the state shared between the handlers and the test
// body. Each call of service() builds a new UpdateService on the same "updates" folder, so files
// left by one call are found by the next.
class UpdateServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& s = server.server();
        // The handlers capture this and look up the route function at the time of the request.
        // That is why a test can assign a route after the server has started, and change it
        // between requests.
        s.Get("/stage/manifest.json", [this](const httplib::Request& request, httplib::Response& response) {
            acceptHeader = request.get_header_value("Accept");
            manifestRoute(response);
        });
        s.Get("/stage/builds/archive.tar.gz", [this](const httplib::Request&, httplib::Response& response) {
            ++archiveRequests;
            archiveRoute(response);
        });
        // Target of the redirect cases. A service that followed a 302 would raise this counter, so
        // the tests expect it to stay at 0.
        s.Get("/elsewhere", [this](const httplib::Request&, httplib::Response& response) {
            ++redirectTargetHits;
            response.set_content("{}", "application/json");
        });
        server.start();
    }

    // An empty base stands for the fixture's own server. The base is passed explicitly to test a
    // trailing slash, a closed port or a refused channel.
    UpdateService service(const std::string& base = {}, std::chrono::milliseconds limit = longTimeout) const {
        return UpdateService(running(), folder / "updates", base.empty() ? server.baseUrl() : base, limit);
    }

    // The checksum is computed from the given bytes, while the size is passed separately. A test
    // can therefore announce 0, meaning no size is known, or serve a body that contradicts the
    // offer.
    UpdateOffer offerFor(const std::string& bytes, std::int64_t size) const {
        return UpdateOffer{"0.23.0",
                           38,
                           server.baseUrl() + "/stage/builds/archive.tar.gz",
                           test::sha256Hex(bytes),
                           size,
                           "",
                           "archive.tar.gz"};
    }

    // Serves the bytes in chunks of 100 with a Content-Length.
    void serveArchive(const std::string& bytes) {
        archiveRoute = [bytes](httplib::Response& response) {
            // The library calls the provider with a growing offset until the announced length is
            // written: 1050 bytes take ten chunks of 100 and one of 50. Both lambdas hold their
            // own copy of the bytes because they run after serveArchive has returned.
            response.set_content_provider(
                bytes.size(), "application/gzip", [bytes](size_t offset, size_t, httplib::DataSink& sink) {
                    // The pause spreads the body over time, so that the client has a chance to
                    // report progress in several steps.
                    std::this_thread::sleep_for(2ms);
                    return sink.write(bytes.data() + offset, std::min<size_t>(100, bytes.size() - offset));
                });
        };
    }

    test::TempDir folder;
    HttpServerThread server;
    std::function<void(httplib::Response&)> manifestRoute = [](httplib::Response& response) {
        response.status = 404;
    };
    // Has no default, unlike manifestRoute: calling it unset throws std::bad_function_call. A test
    // that lets the archive be requested must assign it first.
    std::function<void(httplib::Response&)> archiveRoute;
    std::string acceptHeader;
    // Atomic because the server's handlers write it while the test's thread reads it.
    std::atomic<int> archiveRequests{0};
    std::atomic<int> redirectTargetHits{0};
};

TEST_F(UpdateServiceTest, CheckReadsTheChannelManifestAndOffersTheNewerBuild) {
    // The windows entry has the higher build, 99, so choosing the wrong platform would show in the
    // build number. The checksum is 64 upper-case letters, which must be accepted as well.
    manifestRoute = [](httplib::Response& response) {
        response.set_content(R"({"platforms":{"windows":{"build":99,"file":"win.zip","sha256":"00"},)"
                             R"("linux":{"build":38,"file":"builds/archive.tar.gz","sha256":")" +
                                 std::string(64, 'A') + R"(","size":5,"version":"0.23.0"}}})",
                             "application/json");
    };
    // The base ends in a slash here, and the expected URL still has a single one. The manifest's
    // file is relative to the channel folder /stage/, and fileName is its last path component.
    const auto offer = service(server.baseUrl() + "/").check();
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->build, 38);
    EXPECT_EQ(offer->url, server.baseUrl() + "/stage/builds/archive.tar.gz");
    EXPECT_EQ(offer->fileName, "archive.tar.gz");
    EXPECT_EQ(acceptHeader, "application/json");
}

TEST_F(UpdateServiceTest, CheckAnswersOfTheEndpointBecomeNothingOrAStatedFailure) {
    struct Case {
        const char* name;
        std::function<void(httplib::Response&)> route;
        std::string want;  // "none" for no offer
        std::chrono::milliseconds limit = longTimeout;
    };
    // In the malformed UTF-8 case the byte C3 opens a two-byte sequence that 28 cannot continue;
    // the JSON around it is well formed, so the encoding alone is at fault.
    const Case cases[] = {
        {"not published", [](httplib::Response& r) { r.status = 404; }, "none"},
        {"server error", [](httplib::Response& r) { r.status = 500; }, "Сервер обновлений ответил 500"},
        {"redirect", [](httplib::Response& r) { r.set_redirect("/elsewhere", 302); },
         "Сервер обновлений ответил 302"},
        {"broken JSON", [](httplib::Response& r) { r.set_content("{\"platforms\":", "application/json"); },
         corrupt},
        {"not an object", [](httplib::Response& r) { r.set_content("[1,2]", "application/json"); }, corrupt},
        {"malformed UTF-8",
         [](httplib::Response& r) { r.set_content("{\"platforms\":\"\xC3\x28\"}", "application/json"); },
         corrupt},
        {"over 1 MiB",
         [](httplib::Response& r) {
             // Valid JSON of 1,048,576 letters plus 8 characters around them, so only its size can
             // be the reason for the refusal.
             r.set_content("{\"x\":\"" + std::string(1024 * 1024, 'a') + "\"}", "application/json");
         },
         corrupt},
        {"stall",
         [](httplib::Response& r) {
             // Sleeps 1500 ms against a limit of 500 ms. The late answer would be valid JSON, so
             // the expected text can come only from the time-out.
             std::this_thread::sleep_for(timeout * 3);
             r.set_content("{}", "application/json");
         },
         noAnswer, timeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manifestRoute = c.route;
        std::string outcome;
        try {
            // An empty result becomes "none". Only UpdateCheckFailed is caught below, so the type
            // of the exception is tested along with its text.
            outcome = service({}, c.limit).check() ? "offer" : "none";
        } catch (const UpdateCheckFailed& failure) {
            outcome = failure.message();
        }
        EXPECT_EQ(outcome, c.want);
    }
    EXPECT_EQ(redirectTargetHits.load(), 0);
}

TEST_F(UpdateServiceTest, CheckFailsWithoutAConnectionOrAnAllowedChannel) {
    // Starting and stopping a server yields an address whose port was just in use and now has no
    // listener, so the connection is refused.
    HttpServerThread closed;
    closed.start();
    const std::string refusedBase = closed.baseUrl();
    closed.stop();
    const std::string refused = failureOf([&] { service(refusedBase).check(); });
    EXPECT_THAT(refused, StartsWith(noConnection));
    // The message must carry some detail after the prefix; its wording is left open.
    EXPECT_GT(refused.size(), noConnection.size());

    // Refused before any request is sent: the name does not even need to resolve.
    EXPECT_EQ(failureOf([&] { service("http://updates.invalid").check(); }),
              "Канал обновлений должен быть https");
}

#ifndef _WIN32
// The test's HTTPS server is OpenSSL's, which the Windows build lacks.
TEST(UpdateServiceTls, AnUntrustedCertificateGetsTheSecureConnectionText) {
    test::TempDir folder;
    test::TestCertificate certificate(folder.path());
    HttpServerThread secure(certificate);
    secure.server().Get("/stage/manifest.json",
                        [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
    secure.server().Get("/stage/a.tar.gz", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("abc", "application/gzip");
    });
    secure.start();
    // Built without the test authority's file, while the second service below gets it. Server,
    // folder and time-out are the same, so trust in the certificate is the only difference between
    // failure and success.
    UpdateService untrusting(running(), folder / "updates", secure.baseUrl(), longTimeout);
    EXPECT_EQ(failureOf([&] { untrusting.check(); }), tls);
    const UpdateOffer offer{"1", 38,        secure.baseUrl() + "/stage/a.tar.gz", test::sha256Hex("abc"), 3,
                            "",  "a.tar.gz"};
    EXPECT_EQ(failureOf([&] { untrusting.download(offer, [](std::int64_t, std::int64_t) {}); }), tls);

    UpdateService trusting(running(), folder / "updates", secure.baseUrl(), longTimeout,
                           HttpTransportOptions{certificate.authorityFile()});
    // The manifest route answers 404, which means no offer. Getting that far shows that the
    // handshake succeeded.
    EXPECT_FALSE(trusting.check());
    EXPECT_EQ(test::readFile(trusting.download(offer, [](std::int64_t, std::int64_t) {})), "abc");
}
#endif

TEST_F(UpdateServiceTest, DownloadReportsProgressUpToTheWholeAndVerifiesTheArchive) {
    const std::string bytes(1050, 'z');
    serveArchive(bytes);
    // The second round announces no size, so the total has to come from the response's
    // Content-Length.
    for (const std::int64_t size : {std::int64_t{1050}, std::int64_t{0}}) {
        SCOPED_TRACE(size);
        std::vector<std::pair<std::int64_t, std::int64_t>> reports;
        const auto archive = service().download(
            offerFor(bytes, size),
            [&](std::int64_t received, std::int64_t total) { reports.emplace_back(received, total); });
        EXPECT_EQ(archive, folder / "updates" / "archive.tar.gz");
        EXPECT_EQ(test::readFile(archive), bytes);
        EXPECT_FALSE(std::filesystem::exists(folder / "updates" / "archive.tar.gz.part"));
        ASSERT_GE(reports.size(), 2u);
        for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].first, reports[i - 1].first);
        // The Content-Length gives the total, with or without a size in the manifest.
        EXPECT_EQ(reports.back(), std::make_pair(std::int64_t{1050}, std::int64_t{1050}));
        // Without this the second round would find a verified archive on disk and send no request,
        // leaving only one report.
        std::filesystem::remove(archive);
    }
}

TEST_F(UpdateServiceTest, AVerifiedArchiveOnDiskIsReusedWithoutARequest) {
    const std::string bytes = "archive bytes";
    serveArchive(bytes);
    std::filesystem::create_directories(folder / "updates");
    test::writeFile(folder / "updates" / "archive.tar.gz", bytes);
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    service().download(offerFor(bytes, 13),
                       [&](std::int64_t r, std::int64_t t) { reports.emplace_back(r, t); });
    // The 13 bytes on disk are reported once, as already complete, so a caller showing progress
    // still reaches the end.
    EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{{13, 13}}));
    EXPECT_EQ(archiveRequests.load(), 0);

    // A file of the same name with other content is fetched again and replaced.
    test::writeFile(folder / "updates" / "archive.tar.gz", "stale");
    service().download(offerFor(bytes, 13), [](std::int64_t, std::int64_t) {});
    EXPECT_EQ(archiveRequests.load(), 1);
    EXPECT_EQ(test::readFile(folder / "updates" / "archive.tar.gz"), bytes);
}

TEST_F(UpdateServiceTest, WithoutAContentLengthOrSizeTheTotalIsUnknown) {
    const std::string bytes(300, 'c');
    archiveRoute = [bytes](httplib::Response& response) {
        response.set_chunked_content_provider(
            "application/gzip", [bytes, sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
                // Bytes go out in steps of 100: three calls send 300, and the fourth ends the
                // body. The length must be a multiple of 100, or this equality would be stepped
                // over.
                if (sent == bytes.size()) {
                    sink.done();
                    return true;
                }
                sink.write(bytes.data() + sent, 100);
                sent += 100;
                return true;
            });
    };
    std::vector<std::int64_t> totals;
    std::int64_t received = 0;
    service().download(offerFor(bytes, 0), [&](std::int64_t r, std::int64_t t) {
        received = r;
        totals.push_back(t);
    });
    EXPECT_EQ(received, 300);
    // A total of 0 means unknown. Each() also holds for an empty list, but the received count of
    // 300 above proves that reports came.
    EXPECT_THAT(totals, ::testing::Each(0));
}

TEST_F(UpdateServiceTest, AFailedDownloadLeavesNoPartFileAndKeepsAnEarlierArchive) {
    const std::string bytes(500, 'q');
    struct Case {
        const char* name;
        std::function<void(httplib::Response&)> route;
        std::int64_t size;
        std::string want;
        std::chrono::milliseconds limit = longTimeout;
    };
    // The first three cases deliver a complete response that contradicts the offer by checksum, by
    // one missing byte, or by 400 extra ones. The others break off, stall or answer with another
    // status.
    const Case cases[] = {
        {"other bytes",
         [](httplib::Response& r) { r.set_content(std::string(500, 'X'), "application/gzip"); }, 500,
         unverified},
        {"other size", [](httplib::Response& r) { r.set_content(std::string(499, 'q'), "application/gzip"); },
         500, unverified},
        {"longer than announced",
         [](httplib::Response& r) { r.set_content(std::string(900, 'q'), "application/gzip"); }, 500,
         unverified},
        {"stall in the body",
         [](httplib::Response& r) {
             r.set_content_provider(500, "application/gzip",
                                    [](size_t offset, size_t, httplib::DataSink& sink) {
                                        // The first 100 bytes go out at once and the stall
                                        // follows. Since the response has already begun, the
                                        // expected text is the interrupted one, unlike in the
                                        // "late head" case, where nothing has arrived before the
                                        // time-out.
                                        if (offset > 0) std::this_thread::sleep_for(timeout * 3);
                                        return sink.write(std::string(100, 'q').data(), 100);
                                    });
         },
         500, interrupted, timeout},
        {"cut short",
         [](httplib::Response& r) {
             r.set_content_provider(500, "application/gzip", [](size_t, size_t, httplib::DataSink& sink) {
                 sink.write("qqq", 3);
                 // Returning false makes the server drop the connection after 3 of the 500
                 // announced bytes.
                 return false;
             });
         },
         500, interrupted},
        {"late head",
         [](httplib::Response& r) {
             std::this_thread::sleep_for(timeout * 3);
             r.set_content("q", "application/gzip");
         },
         500, noAnswer, timeout},
        {"missing", [](httplib::Response& r) { r.status = 404; }, 500, "Файл недоступен (404)"},
        {"redirect", [](httplib::Response& r) { r.set_redirect("/elsewhere", 302); }, 500,
         "Файл недоступен (302)"},
    };
    std::filesystem::create_directories(folder / "updates");
    const auto target = folder / "updates" / "archive.tar.gz";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are written anew for each case. The earlier archive does not match the offer,
        // so a request is needed, and it must survive the failure; the leftover .part file must be
        // gone afterwards.
        test::writeFile(target, "an earlier download");
        test::writeFile(folder / "updates" / "archive.tar.gz.part", "what an earlier attempt left");
        archiveRoute = c.route;
        EXPECT_EQ(
            failureOf([&] {
                service({}, c.limit).download(offerFor(bytes, c.size), [](std::int64_t, std::int64_t) {});
            }),
            c.want);
        EXPECT_FALSE(std::filesystem::exists(folder / "updates" / "archive.tar.gz.part"));
        EXPECT_EQ(test::readFile(target), "an earlier download");
    }
    EXPECT_EQ(redirectTargetHits.load(), 0);

    // Only the address differs from a usable offer. The expected text is the one for a forbidden
    // address, not the one for a failed connection.
    UpdateOffer elsewhere = offerFor(bytes, 500);
    elsewhere.url = "http://updates.example.org/stage/builds/archive.tar.gz";
    EXPECT_EQ(failureOf([&] { service().download(elsewhere, [](std::int64_t, std::int64_t) {}); }),
              "Недопустимый адрес файла");
}

}  // namespace
}  // namespace norvane
