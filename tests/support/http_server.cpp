/*
 * Runs a cpp-httplib server, plain or TLS, on a background thread, so a test can send it real
 * requests. start() binds the port first and returns once the server reports that it runs, so the
 * port in baseUrl() is settled by then; stop() ends the listening and joins the thread.
 */
#include "support/http_server.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

#ifndef _WIN32
#include "support/test_certificate.h"
#endif

namespace norvane::test {

HttpServerThread::HttpServerThread() : server_(std::make_unique<httplib::Server>()) {}

#ifndef _WIN32
HttpServerThread::HttpServerThread(const TestCertificate& certificate)
    : server_(std::make_unique<httplib::SSLServer>(certificate.serverCertificate(), certificate.serverKey())),
      secure_(true) {}
#endif

HttpServerThread::~HttpServerThread() { stop(); }

void HttpServerThread::start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the test server cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpServerThread::stop() {
    // Joinable only between start() and the stop() that follows, so the destructor's call after an
    // explicit stop() does nothing.
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string HttpServerThread::baseUrl() const {
    return std::string(secure_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace norvane::test
