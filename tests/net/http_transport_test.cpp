/*
 * Sends real requests through HttpTransport and checks what comes back: answers, time-outs, broken
 * connections, size caps, streamed bodies and TLS. The fixture starts a fresh server thread with
 * its routes for each test; a request is built from that server's base URL, and the test inspects
 * the returned HttpResponse or the thrown HttpError. Connections that break off below the level of
 * HTTP come from a raw TCP server instead, and the wording of libcurl's result codes is checked
 * with no network at all. Messages are compared word for word, so a new wording in the transport
 * has to be repeated here.
 */
#include "net/http_transport.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/http_server.h"
#include "support/latin_letters.h"
#include "support/raw_tcp_server.h"
#include "support/temp_dir.h"
#ifndef _WIN32
#include "support/test_certificate.h"
#endif

namespace norvane {
namespace {

using namespace std::chrono_literals;
using test::HttpServerThread;
using test::latinLettersOf;

// The whole message of a time-out: unlike a lost connection, it has no reason after a colon.
const std::string timeoutText = "Сервер не ответил вовремя";

// Serves a body of `count` bytes, one byte every `gap`.
void trickle(httplib::Response& response, int count, std::chrono::milliseconds gap) {
    // The length is announced in the head, and the provider is called again until that many bytes
    // have been written: one byte a call makes `count` calls.
    response.set_content_provider(static_cast<size_t>(count), "text/plain",
                                  [gap](size_t, size_t, httplib::DataSink& sink) {
                                      // Sleeping before the write puts a gap ahead of the first
                                      // byte too, so 2 bytes with a gap of 300 ms take 600 ms,
                                      // while the head has already gone out.
                                      std::this_thread::sleep_for(gap);
                                      // A write that fails, as after the client has given up,
                                      // returns false and ends the body early.
                                      return sink.write("x", 1);
                                  });
}

class HttpTransportTest : public ::testing::Test {
  protected:
    // The routes are all in place before start(), so no request can meet a half-filled table.
    void SetUp() override {
        auto& s = server.server();
        s.Get("/plain", [](const httplib::Request&, httplib::Response& response) {
            response.set_header("X-Answer", "42");
            response.set_content("hello", "text/plain");
        });
        s.Patch("/echo", [](const httplib::Request& request, httplib::Response& response) {
            response.status = 201;
            // Tells the client whether its request carried an Expect header, which it could not
            // learn from the rest of the answer.
            response.set_header("X-Expect", request.has_header("Expect") ? "sent" : "none");
            response.set_content(
                request.method + " " + request.get_header_value("X-One") + " " + request.body, "text/plain");
        });
        s.Get("/moved", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("/elsewhere", 302);
        });
        s.Get("/elsewhere", [this](const httplib::Request&, httplib::Response& response) {
            // Runs on a server thread while the test body waits on its own, hence the atomic
            // counter.
            ++redirectTargetHits;
            response.set_content("followed", "text/plain");
        });
        s.Get("/late-head", [](const httplib::Request&, httplib::Response& response) {
            // Nothing is sent until the handler returns, so the head itself is late: 300 ms
            // against the 100 ms that the time-out test allows.
            std::this_thread::sleep_for(300ms);
            response.set_content("late", "text/plain");
        });
        // Ten bytes, 40 ms apart: 400 ms in total, never a gap longer than 40 ms.
        s.Get("/trickle",
              [](const httplib::Request&, httplib::Response& response) { trickle(response, 10, 40ms); });
        // Two bytes, 300 ms apart: 600 ms in total, and each gap is longer than the 150 ms allowed
        // there.
        s.Get("/stall",
              [](const httplib::Request&, httplib::Response& response) { trickle(response, 2, 300ms); });
        // Announces 100 bytes, sends 3 and returns false, which makes the server give up the
        // connection with 97 bytes still owed.
        s.Get("/cut", [](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
                sink.write("abc", 3);
                return false;
            });
        });
        // The size cap is tested with 4999 and 5000, on either side of this length.
        s.Get("/big", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(5000, 'b'), "text/plain");
        });
        server.start();
    }

    // Sets the URL and leaves the rest at its defaults; a test then changes the method, body,
    // limits or callbacks on its own copy.
    HttpRequest get(const std::string& path) const {
        HttpRequest request;
        request.url = server.baseUrl() + path;
        return request;
    }

    HttpServerThread server;
    std::atomic<int> redirectTargetHits{0};
};

TEST_F(HttpTransportTest, AnswersOfEveryStatusComeBackWithTheirHeadersAndBody) {
    // Patient: under Wine the 3 MB body below takes seconds through the loopback's sockets.
    const HttpTransport transport(10s, 10s);
    const HttpResponse plain = transport.send(get("/plain"));
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, "hello");
    // Sent as X-Answer: a header is found whatever the case of its name, and a missing one gives
    // nullopt rather than an empty string.
    EXPECT_EQ(plain.header("x-answer"), "42");
    EXPECT_EQ(plain.header("X-ANSWER"), "42");
    EXPECT_EQ(plain.header("X-Missing"), std::nullopt);

    HttpRequest patch = get("/echo");
    patch.method = "PATCH";
    patch.headers = {{"X-One", "1"}};
    // The length is given because of the zero byte: built from the literal alone, the string would
    // stop after "a".
    patch.body = std::string("a\0b", 3);
    const HttpResponse echoed = transport.send(patch);
    EXPECT_EQ(echoed.status, 201);
    // "PATCH 1 " is 8 bytes and the body 3, so 11 are compared, the zero byte among them.
    EXPECT_EQ(echoed.body, std::string("PATCH 1 a\0b", 11));

    // A large body lent by the caller arrives whole, and libcurl does not hold it back for a 100 answer.
    std::string chunk(3 << 20, 'c');
    // Different first and last bytes: among 3,145,728 equal ones, a body sent from the wrong
    // offset could still compare equal.
    chunk[0] = 'f';
    chunk.back() = 'l';
    HttpRequest large = get("/echo");
    large.method = "PATCH";
    large.headers = {{"X-One", "2"}};
    // As the body is lent, `chunk` has to stay alive and unchanged until send() returns.
    large.borrowedBody = chunk;
    const HttpResponse bulk = transport.send(large);
    EXPECT_EQ(bulk.body, "PATCH 2 " + chunk);
    // libcurl by default adds Expect to an upload of this size; "none" shows that the transport
    // keeps it out.
    EXPECT_EQ(bulk.header("X-Expect"), "none");

    // No route matches, yet the 404 is returned like the other statuses: HttpError is for an
    // exchange that failed, not for an answer that says no.
    const HttpResponse missing = transport.send(get("/nowhere"));
    EXPECT_EQ(missing.status, 404);
}

TEST_F(HttpTransportTest, ARedirectIsAnAnswerAndIsNeverFollowed) {
    const HttpResponse moved = HttpTransport(2s, 2s).send(get("/moved"));
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.header("Location"), "/elsewhere");
    // The status alone would not reveal a second request whose answer was dropped; the counter
    // would.
    EXPECT_EQ(redirectTargetHits.load(), 0);
}

TEST_F(HttpTransportTest, TimeOutsCoverTheHeadAndThenTheBody) {
    struct Case {
        const char* path;
        BodyLimit limit;
        bool timesOut;
    };
    const Case cases[] = {
        {"/late-head", BodyLimit::Total, true},  // no head within 100 ms
        {"/stall", BodyLimit::Total, true},      // head at once, body takes 600 ms
        {"/trickle", BodyLimit::Total, true},    // 400 ms of body is more than the 150 ms allowed in total
        {"/trickle", BodyLimit::Stall, false},   // but no gap reaches 150 ms
        {"/stall", BodyLimit::Stall, true},      // a 300 ms gap does
    };
    // The first bound is for the head, the second for the body. Under Total the second covers the
    // whole body; under Stall it starts anew whenever bytes arrive, which is why 400 ms of trickle
    // can pass a bound of 150 ms.
    const HttpTransport transport(100ms, 150ms);
    for (const Case& c : cases) {
        // Two of the paths occur with both limits, so the path alone would not name the failing
        // row.
        SCOPED_TRACE(std::string(c.path) + (c.limit == BodyLimit::Stall ? " stall" : " total"));
        HttpRequest request = get(c.path);
        request.bodyLimit = c.limit;
        if (c.timesOut) {
            try {
                transport.send(request);
                ADD_FAILURE() << "no time-out";
            } catch (const HttpError& error) {
                EXPECT_EQ(error.kind(), HttpError::Kind::Timeout);
                EXPECT_EQ(error.message(), timeoutText);
            }
        } else {
            // Of the rows above, /trickle under Stall is the one that gets here, hence the ten
            // bytes.
            EXPECT_EQ(transport.send(request).body, std::string(10, 'x'));
        }
    }
}

TEST_F(HttpTransportTest, ALostConnectionIsToldInRussianAndLibcurlsWordsGoOnlyToTheLog) {
    using Answer = test::RawTcpServer::Answer;
    struct Case {
        const char* name;
        std::optional<Answer> answer;  // none: a port nothing listens on
        std::string message;
    };
    const Case cases[] = {
        {"reset", Answer::Reset, "Нет связи с сервером: соединение оборвалось"},
        {"closed without a byte", Answer::Nothing, "Нет связи с сервером: сервер прислал пустой ответ"},
        {"cut short", Answer::CutShort,
         "Нет связи с сервером: сервер оборвал ответ, не передав его до конца"},
        {"no HTTP", Answer::NotHttp, "Нет связи с сервером: ответ сервера не удалось прочитать"},
        {"closed port", std::nullopt, "Нет связи с сервером: сервер не принимает подключение"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one row, and stays empty in the row where nothing may listen.
        std::optional<test::RawTcpServer> raw;
        if (c.answer) raw.emplace(*c.answer);
        HttpRequest request;
        request.url = (raw ? raw->baseUrl() : test::closedPortUrl()) + "/plain";
        ::testing::internal::CaptureStderr();
        try {
            // Roomy bounds, so that a broken connection is not reported as a time-out first.
            HttpTransport(5s, 5s).send(request);
            ADD_FAILURE() << "no failure";
        } catch (const HttpError& error) {
            const std::string log = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(error.message(), c.message);
            EXPECT_EQ(latinLettersOf(error.message()), "");
            // libcurl's own text is kept for the log, never for the message.
            EXPECT_NE(latinLettersOf(error.detail()), "");
            EXPECT_THAT(log, ::testing::HasSubstr(error.detail()));
            EXPECT_THAT(log, ::testing::HasSubstr(c.message));
            // The capture was ended in this handler. The call after the try does the same when
            // send() returned normally, because googletest allows one capture of stderr at a time
            // and the next row starts its own.
            continue;
        }
        ::testing::internal::GetCapturedStderr();
    }
}

TEST_F(HttpTransportTest, ABodyCutByTheServerIsNoConnection) {
    try {
        HttpTransport(2s, 2s).send(get("/cut"));
        ADD_FAILURE() << "no failure";
    } catch (const HttpError& error) {
        // Three bytes of a proper answer had arrived, and still no partial response is returned.
        // The message is the general sentence, a colon and the reason, and reason() gives that
        // last part alone.
        EXPECT_EQ(error.kind(), HttpError::Kind::NoConnection);
        EXPECT_EQ(error.message(), "Нет связи с сервером: сервер оборвал ответ, не передав его до конца");
        EXPECT_EQ(error.reason(), "сервер оборвал ответ, не передав его до конца");
    }
}

// Whatever libcurl answers, now or in a later version, the user reads Russian: its text is only the detail.
TEST(HttpTransportFailures, EveryResultCodeOfLibcurlIsWordedInRussian) {
    // The same English text goes in with each code: copied into a message or reason, it would show
    // up there as Latin letters.
    const std::string english = "Recv failure: Connection reset by peer";
    // Starts after CURLE_OK, which is no failure, and runs past the end: CURL_LAST to CURL_LAST +
    // 5 are six numbers this libcurl does not define, so they exercise the fallback wording.
    for (int code = CURLE_OK + 1; code <= CURL_LAST + 5; ++code) {
        SCOPED_TRACE(code);
        const HttpError failure = transportFailure(code, english);
        EXPECT_EQ(latinLettersOf(failure.message()), "");
        EXPECT_EQ(latinLettersOf(failure.reason()), "");
        EXPECT_FALSE(failure.message().empty());
        EXPECT_EQ(failure.detail(), english);
    }
    struct Case {
        int code;
        HttpError::Kind kind;
        std::string message;
    };
    // A failed certificate check adds its reason to the general TLS sentence, while a failed
    // handshake has none. The last row has no wording of its own and shows the number instead:
    // CURLE_FILESIZE_EXCEEDED is 63.
    const Case cases[] = {
        {CURLE_OPERATION_TIMEDOUT, HttpError::Kind::Timeout, "Сервер не ответил вовремя"},
        {CURLE_COULDNT_RESOLVE_HOST, HttpError::Kind::NoConnection,
         "Нет связи с сервером: адрес сервера не найден"},
        {CURLE_SEND_ERROR, HttpError::Kind::NoConnection, "Нет связи с сервером: соединение оборвалось"},
        {CURLE_SSL_CONNECT_ERROR, HttpError::Kind::Tls, "Не удалось установить защищённое соединение"},
        {CURLE_PEER_FAILED_VERIFICATION, HttpError::Kind::Tls,
         "Не удалось установить защищённое соединение: сертификат сервера не прошёл проверку"},
        {CURLE_FILESIZE_EXCEEDED, HttpError::Kind::Other,
         "Нет связи с сервером: ошибка обмена с сервером (код 63)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const HttpError failure = transportFailure(c.code, english);
        EXPECT_EQ(failure.kind(), c.kind);
        EXPECT_EQ(failure.message(), c.message);
    }
}

TEST_F(HttpTransportTest, ABodyIsStreamedToItsSinkAndCappedInSize) {
    const HttpTransport transport(2s, 2s);
    HttpRequest streamed = get("/big");
    std::string collected;
    // The body may come in several pieces; appending them makes the check independent of where
    // they are cut.
    streamed.bodySink = [&](std::string_view chunk) { collected.append(chunk); };
    EXPECT_TRUE(transport.send(streamed).body.empty());
    EXPECT_EQ(collected, std::string(5000, 'b'));

    HttpRequest capped = get("/big");
    // The cap is inclusive: 5000 bytes fail against 4999 and pass against 5000.
    capped.maxBodyBytes = 4999;
    try {
        transport.send(capped);
        ADD_FAILURE() << "no failure";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), HttpError::Kind::TooLarge);
    }
    capped.maxBodyBytes = 5000;
    EXPECT_EQ(transport.send(capped).body.size(), 5000u);

    HttpRequest failing = get("/big");
    // An exception from the sink ends the transfer and has to reach the caller with its type and
    // text intact, not turned into an HttpError.
    failing.bodySink = [](std::string_view) { throw std::runtime_error("disk full"); };
    EXPECT_THROW(
        {
            try {
                transport.send(failing);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "disk full");
                // Thrown on so that EXPECT_THROW sees the type; the handler is there to compare
                // the text, which that macro does not do.
                throw;
            }
        },
        std::runtime_error);
}

TEST_F(HttpTransportTest, TheHeadIsSeenOnceBeforeTheBodyAndCanEndTheTransfer) {
    const HttpTransport transport(2s, 2s);
    HttpRequest request = get("/big");
    std::vector<std::string> seen;
    request.onHead = [&](const HttpResponse& head) {
        seen.push_back(std::to_string(head.status) + " " + head.header("Content-Length").value_or("-"));
    };
    request.bodySink = [&](std::string_view) {
        // Notes the body once, however many pieces arrive, and only after exactly one head. A body
        // ahead of the head, or a second head, would leave a different list.
        if (seen.size() == 1) seen.push_back("body");
    };
    transport.send(request);
    EXPECT_EQ(seen, (std::vector<std::string>{"200 5000", "body"}));

    // The request is used again with both callbacks replaced: a head that is refused must stop the
    // transfer before the sink gets a byte.
    request.onHead = [](const HttpResponse&) { throw std::runtime_error("wrong status"); };
    request.bodySink = [](std::string_view) { ADD_FAILURE() << "body after a refused head"; };
    EXPECT_THROW(transport.send(request), std::runtime_error);
}

#ifndef _WIN32
// The test's HTTPS server is OpenSSL's, which the Windows build lacks.
TEST(HttpTransportTls, AnUntrustedCertificateFailsAndTheTestAuthorityMakesItTrusted) {
    // Each object is built on the one before it, so they are destroyed in the opposite order:
    // server, certificate, folder.
    test::TempDir folder;
    test::TestCertificate certificate(folder.path());
    HttpServerThread secure(certificate);
    secure.server().Get("/plain", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("secret", "text/plain");
    });
    secure.start();
    HttpRequest request;
    request.url = secure.baseUrl() + "/plain";

    // Generous bounds: the first TLS request loads the library and shakes hands under the sanitizers, which
    // takes seconds on a loaded machine, and this case is about the certificate, not the time.
    try {
        HttpTransport(30s, 30s).send(request);
        ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), HttpError::Kind::Tls);
        EXPECT_EQ(error.message(),
                  "Не удалось установить защищённое соединение: сертификат сервера не прошёл проверку");
    }

    // Same server and same request: the authority file is the one difference, so the failure above
    // was a matter of trust.
    const HttpTransport trusting(30s, 30s, HttpTransportOptions{certificate.authorityFile()});
    EXPECT_EQ(trusting.send(request).body, "secret");
}
#endif

}  // namespace
}  // namespace norvane
