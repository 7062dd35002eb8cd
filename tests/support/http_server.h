#pragma once

#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace norvane::test {

class TestCertificate;

// A cpp-httplib server listening on 127.0.0.1 at a port the system picks, served on its own thread until the
// object goes. Routes are added through server() before start().
class HttpServerThread {
  public:
    HttpServerThread();
#ifndef _WIN32
    // HTTPS with the given certificate (OpenSSL's, which the Windows build lacks).
    explicit HttpServerThread(const TestCertificate& certificate);
#endif
    ~HttpServerThread();
    HttpServerThread(const HttpServerThread&) = delete;
    HttpServerThread& operator=(const HttpServerThread&) = delete;

    httplib::Server& server() { return *server_; }
    void start();
    void stop();
    int port() const { return port_; }
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    std::string baseUrl() const;

  private:
    std::unique_ptr<httplib::Server> server_;
    bool secure_ = false;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace norvane::test
