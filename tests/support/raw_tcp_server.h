#pragma once

#include <cstdint>
#include <string>
#include <thread>

namespace norvane::test {

// A TCP listener on 127.0.0.1 that answers every connection in one way no HTTP library would: it reads the
// request's head and then misbehaves as told. Served on its own thread until the object goes.
class RawTcpServer {
  public:
    enum class Answer {
        Reset,     // the connection is reset (RST) without a byte of answer
        Nothing,   // the connection is closed without a byte of answer
        CutShort,  // a head announcing 100 bytes, 3 of them, then the connection is closed
        NotHttp,   // a line that is no HTTP status line, then the connection is closed
    };

    explicit RawTcpServer(Answer answer);
    ~RawTcpServer();
    RawTcpServer(const RawTcpServer&) = delete;
    RawTcpServer& operator=(const RawTcpServer&) = delete;

    // "http://127.0.0.1:<port>".
    std::string baseUrl() const;

  private:
    void serve();

    Answer answer_;
    // A socket of either system (a SOCKET on Windows, a descriptor elsewhere).
    std::intptr_t listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The address of a port on 127.0.0.1 that nothing listens on.
std::string closedPortUrl();

}  // namespace norvane::test
