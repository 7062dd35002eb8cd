#include "net/http_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/http_server.h"
#include "support/temp_dir.h"
#ifndef _WIN32
#include "support/test_certificate.h"
#endif

namespace norvane {
namespace {

using namespace std::chrono_literals;
using test::HttpServerThread;

const std::string timeoutText = "Сервер не ответил вовремя";

// Serves a body of `count` bytes, one byte every `gap`.
void trickle(httplib::Response& response, int count, std::chrono::milliseconds gap) {
    response.set_content_provider(static_cast<size_t>(count), "text/plain",
                                  [gap](size_t, size_t, httplib::DataSink& sink) {
                                      std::this_thread::sleep_for(gap);
                                      return sink.write("x", 1);
                                  });
}

class HttpTransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& s = server.server();
        s.Get("/plain", [](const httplib::Request&, httplib::Response& response) {
            response.set_header("X-Answer", "42");
            response.set_content("hello", "text/plain");
        });
        s.Patch("/echo", [](const httplib::Request& request, httplib::Response& response) {
            response.status = 201;
            response.set_header("X-Expect", request.has_header("Expect") ? "sent" : "none");
            response.set_content(
                request.method + " " + request.get_header_value("X-One") + " " + request.body, "text/plain");
        });
        s.Get("/moved", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("/elsewhere", 302);
        });
        s.Get("/elsewhere", [this](const httplib::Request&, httplib::Response& response) {
            ++redirectTargetHits;
            response.set_content("followed", "text/plain");
        });
        s.Get("/late-head", [](const httplib::Request&, httplib::Response& response) {
            std::this_thread::sleep_for(300ms);
            response.set_content("late", "text/plain");
        });
        // Ten bytes, 40 ms apart: 400 ms in total, never a gap longer than 40 ms.
        s.Get("/trickle",
              [](const httplib::Request&, httplib::Response& response) { trickle(response, 10, 40ms); });
        s.Get("/stall",
              [](const httplib::Request&, httplib::Response& response) { trickle(response, 2, 300ms); });
        s.Get("/cut", [](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
                sink.write("abc", 3);
                return false;
            });
        });
        s.Get("/big", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(5000, 'b'), "text/plain");
        });
        server.start();
    }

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
    EXPECT_EQ(plain.header("x-answer"), "42");
    EXPECT_EQ(plain.header("X-ANSWER"), "42");
    EXPECT_EQ(plain.header("X-Missing"), std::nullopt);

    HttpRequest patch = get("/echo");
    patch.method = "PATCH";
    patch.headers = {{"X-One", "1"}};
    patch.body = std::string("a\0b", 3);
    const HttpResponse echoed = transport.send(patch);
    EXPECT_EQ(echoed.status, 201);
    EXPECT_EQ(echoed.body, std::string("PATCH 1 a\0b", 11));

    // A large body lent by the caller arrives whole, and libcurl does not hold it back for a 100 answer.
    std::string chunk(3 << 20, 'c');
    chunk[0] = 'f';
    chunk.back() = 'l';
    HttpRequest large = get("/echo");
    large.method = "PATCH";
    large.headers = {{"X-One", "2"}};
    large.borrowedBody = chunk;
    const HttpResponse bulk = transport.send(large);
    EXPECT_EQ(bulk.body, "PATCH 2 " + chunk);
    EXPECT_EQ(bulk.header("X-Expect"), "none");

    const HttpResponse missing = transport.send(get("/nowhere"));
    EXPECT_EQ(missing.status, 404);
}

TEST_F(HttpTransportTest, ARedirectIsAnAnswerAndIsNeverFollowed) {
    const HttpResponse moved = HttpTransport(2s, 2s).send(get("/moved"));
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.header("Location"), "/elsewhere");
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
    const HttpTransport transport(100ms, 150ms);
    for (const Case& c : cases) {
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
            EXPECT_EQ(transport.send(request).body, std::string(10, 'x'));
        }
    }
}

TEST_F(HttpTransportTest, ARefusedPortAndACutBodyAreNoConnection) {
    HttpServerThread closed;
    closed.start();
    const std::string url = closed.baseUrl() + "/plain";
    closed.stop();
    for (const std::string& target : {url, server.baseUrl() + "/cut"}) {
        SCOPED_TRACE(target);
        HttpRequest request;
        request.url = target;
        try {
            HttpTransport(1s, 1s).send(request);
            ADD_FAILURE() << "no failure";
        } catch (const HttpError& error) {
            EXPECT_EQ(error.kind(), HttpError::Kind::NoConnection);
            EXPECT_THAT(error.message(), ::testing::StartsWith("Нет связи с сервером: "));
            EXPECT_GT(error.message().size(), std::string("Нет связи с сервером: ").size());
            EXPECT_EQ(error.message(), "Нет связи с сервером: " + error.detail());
        }
    }
}

TEST_F(HttpTransportTest, ABodyIsStreamedToItsSinkAndCappedInSize) {
    const HttpTransport transport(2s, 2s);
    HttpRequest streamed = get("/big");
    std::string collected;
    streamed.bodySink = [&](std::string_view chunk) { collected.append(chunk); };
    EXPECT_TRUE(transport.send(streamed).body.empty());
    EXPECT_EQ(collected, std::string(5000, 'b'));

    HttpRequest capped = get("/big");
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
    failing.bodySink = [](std::string_view) { throw std::runtime_error("disk full"); };
    EXPECT_THROW(
        {
            try {
                transport.send(failing);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "disk full");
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
        if (seen.size() == 1) seen.push_back("body");
    };
    transport.send(request);
    EXPECT_EQ(seen, (std::vector<std::string>{"200 5000", "body"}));

    request.onHead = [](const HttpResponse&) { throw std::runtime_error("wrong status"); };
    request.bodySink = [](std::string_view) { ADD_FAILURE() << "body after a refused head"; };
    EXPECT_THROW(transport.send(request), std::runtime_error);
}

#ifndef _WIN32
// The test's HTTPS server is OpenSSL's, which the Windows build lacks.
TEST(HttpTransportTls, AnUntrustedCertificateFailsAndTheTestAuthorityMakesItTrusted) {
    test::TempDir folder;
    test::TestCertificate certificate(folder.path());
    HttpServerThread secure(certificate);
    secure.server().Get("/plain", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("secret", "text/plain");
    });
    secure.start();
    HttpRequest request;
    request.url = secure.baseUrl() + "/plain";

    try {
        HttpTransport(2s, 2s).send(request);
        ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), HttpError::Kind::Tls);
        EXPECT_EQ(error.message(), "Не удалось установить защищённое соединение");
    }

    const HttpTransport trusting(2s, 2s, HttpTransportOptions{certificate.authorityFile()});
    EXPECT_EQ(trusting.send(request).body, "secret");
}
#endif

}  // namespace
}  // namespace norvane
