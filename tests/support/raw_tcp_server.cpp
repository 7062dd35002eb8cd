#include "support/raw_tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

namespace norvane::test {

namespace {

// Binds a listening socket to a port of 127.0.0.1 the system picks.
int listenOnLoopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("the raw test server has no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("the raw test server cannot bind");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Reads until the blank line that ends a request's head, or the peer goes.
void readHead(int fd) {
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        head.append(buffer, static_cast<size_t>(got));
    }
}

void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
}

}  // namespace

RawTcpServer::RawTcpServer(Answer answer) : answer_(answer) {
    listener_ = listenOnLoopback(port_);
    thread_ = std::thread([this] { serve(); });
}

RawTcpServer::~RawTcpServer() {
    // A shut-down listener wakes the accept that waits on it.
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
}

std::string RawTcpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawTcpServer::serve() {
    while (true) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        readHead(fd);
        switch (answer_) {
            case Answer::Reset: {
                // Closing with a zero linger time sends a reset in place of the orderly end.
                const linger abrupt{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
                break;
            }
            case Answer::Nothing:
                break;
            case Answer::CutShort:
                sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nabc");
                break;
            case Answer::NotHttp:
                sendAll(fd, "hello there\r\n\r\n");
                break;
        }
        ::close(fd);
    }
}

std::string closedPortUrl() {
    int port = 0;
    ::close(listenOnLoopback(port));
    return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace norvane::test
