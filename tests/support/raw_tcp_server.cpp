/*
 * Plays a misbehaving HTTP server over plain sockets. The constructor listens and starts a thread
 * that takes one connection at a time, reads the request's head, acts by the chosen answer and
 * closes. The destructor makes the waiting accept fail, which ends that loop, and joins the
 * thread. closedPortUrl() uses the same binding code but closes the listener at once.
 */
#include "support/raw_tcp_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <stdexcept>
#include <string_view>

namespace norvane::test {

namespace {

#ifdef _WIN32
using RawSocket = SOCKET;
constexpr RawSocket noRawSocket = INVALID_SOCKET;
// Windows has no SIGPIPE, so there is nothing to suppress.
constexpr int rawNoSignal = 0;
void closeRaw(RawSocket socket) { ::closesocket(socket); }
RawSocket acceptRaw(RawSocket listener) { return ::accept(listener, nullptr, nullptr); }
RawSocket openRaw() {
    // Winsock must be started before the first socket is made; starting it again only raises a
    // count.
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    return ::socket(AF_INET, SOCK_STREAM, 0);
}
#else
using RawSocket = int;
constexpr RawSocket noRawSocket = -1;
// A send to a peer that has gone then returns an error instead of raising SIGPIPE, which would end
// the test program.
constexpr int rawNoSignal = MSG_NOSIGNAL;
void closeRaw(RawSocket socket) { ::close(socket); }
// The close-on-exec flag is not inherited from the listener on Linux, so it is asked for again
// with each connection.
RawSocket acceptRaw(RawSocket listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
RawSocket openRaw() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
#endif

RawSocket rawOf(std::intptr_t socket) { return static_cast<RawSocket>(socket); }

// Binds a listening socket to a port of 127.0.0.1 the system picks.
RawSocket listenOnLoopback(int& port) {
    const RawSocket fd = openRaw();
    if (fd == noRawSocket) throw std::runtime_error("the raw test server has no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // Port 0 lets the system choose, so the real number is known only after the bind, when
    // getsockname reads it back.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        closeRaw(fd);
        throw std::runtime_error("the raw test server cannot bind");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Reads until the blank line that ends a request's head, or the peer goes.
void readHead(RawSocket fd) {
    std::string head;
    char buffer[1024];
    // The whole text is searched each time, as the four bytes may be split over two reads: "\r\n"
    // at the end of one and "\r\n" at the start of the next.
    while (head.find("\r\n\r\n") == std::string::npos) {
        const auto got = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the peer closed its side, a negative value an error; serve() goes on to its
        // answer either way.
        if (got <= 0) return;
        head.append(buffer, static_cast<size_t>(got));
    }
}

void sendAll(RawSocket fd, std::string_view bytes) {
    // One send may take only part of the bytes, so the rest is offered again until none is left or
    // the peer is gone.
    while (!bytes.empty()) {
        const auto sent = ::send(fd, bytes.data(), static_cast<int>(bytes.size()), rawNoSignal);
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
}

}  // namespace

RawTcpServer::RawTcpServer(Answer answer) : answer_(answer) {
    // The listener is stored before the thread starts, since serve() reads it. Connections made
    // before the first accept wait in the listen queue.
    listener_ = static_cast<std::intptr_t>(listenOnLoopback(port_));
    thread_ = std::thread([this] { serve(); });
}

RawTcpServer::~RawTcpServer() {
#ifdef _WIN32
    // Winsock wakes an accept only when its listener is closed.
    closeRaw(rawOf(listener_));
    thread_.join();
#else
    // A shut-down listener wakes the accept that waits on it.
    ::shutdown(rawOf(listener_), SHUT_RDWR);
    // Joined before the close, so the thread cannot call accept on a descriptor number that the
    // system may already have given to something else.
    thread_.join();
    closeRaw(rawOf(listener_));
#endif
}

std::string RawTcpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawTcpServer::serve() {
    while (true) {
        const RawSocket fd = acceptRaw(rawOf(listener_));
        // A failed accept ends the thread, whatever the cause; this is how the destructor stops
        // it.
        if (fd == noRawSocket) return;
        readHead(fd);
        switch (answer_) {
            case Answer::Reset: {
                // Closing with a zero linger time sends a reset in place of the orderly end.
                linger abrupt{};
                abrupt.l_onoff = 1;
                abrupt.l_linger = 0;
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abrupt),
                             sizeof abrupt);
                break;
            }
            case Answer::Nothing:
                break;
            case Answer::CutShort:
                // The client is promised 100 bytes and gets "abc", so it is still waiting for 97
                // when the connection closes.
                sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nabc");
                break;
            case Answer::NotHttp:
                sendAll(fd, "hello there\r\n\r\n");
                break;
        }
        closeRaw(fd);
    }
}

std::string closedPortUrl() {
    int port = 0;
    closeRaw(listenOnLoopback(port));
    return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace norvane::test
