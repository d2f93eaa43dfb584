// The control server's request reader on any bytes a peer can send, over a real loopback
// connection, in pieces of sizes taken from the input. Checks what must hold whatever the
// bytes: the reader never fails on complete input except with its own errors, the head it
// reads is the one the pure parser reads, and the body never exceeds the declared length.
//
// Input: byte 0 chooses the size of the pieces the peer writes (1 to 256 bytes); the rest
// is what the peer sends before it closes its side.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

#include "control_server/supervisor_server.hpp"
#include "core/async.hpp"
#include "core/net.hpp"

namespace {

namespace ss = orvik::supervisor_server;
using orvik::async::Task;

// A property that failed names its line, and what was seen when given, before the run stops.
void check(bool ok, std::string_view seen = {}, std::source_location at = std::source_location::current()) {
    if (ok) return;
    if (!seen.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(seen.size()), seen.data());
    std::fprintf(stderr, "check failed: %s:%u\n", at.file_name(), static_cast<unsigned>(at.line()));
    std::abort();
}

struct Server {
    orvik::async::Runtime rt{{.task_threads = 2, .blocking_threads = 1}};
    orvik::net::Listener listener;
    std::uint16_t port = 0;
    Server() {
        auto l = orvik::net::Listener::bind(rt.executor(), "127.0.0.1:0");
        check(l.has_value());
        listener = std::move(*l);
        port = *listener.local_port();
    }
};

Server& server() {
    static auto* s = new Server();  // lives for the whole run
    return *s;
}

// The peer: a plain socket without Nagle's delay, so that every piece leaves on its own.
// libFuzzer's timers interrupt system calls, and long runs on every core open connections
// faster than the kernel frees local ports. An interrupted connect goes on in the kernel and
// is waited for (a new socket would leave the first connection in the listener's queue,
// to be read by the next input); one refused for want of a port is tried again. Anything
// else is a fault of the harness, reported with its cause.
int connect_peer(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0;; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        check(fd >= 0);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int e = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
        if (e == EINTR) {
            pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
            while (::poll(&p, 1, -1) < 0) check(errno == EINTR);
            socklen_t len = sizeof e;
            check(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) == 0);
        }
        if (e == 0) return fd;
        ::close(fd);
        check((e == EADDRNOTAVAIL || e == EAGAIN) && attempt < 6000,
              std::string("connect to the reader failed: ") + std::strerror(e));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void send_in_pieces(int fd, std::string_view bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        std::string_view part = bytes.substr(at, piece);
        while (!part.empty()) {
            const ssize_t n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the reader has gone
            part.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    ::shutdown(fd, SHUT_WR);
}

Task<orvik::Result<ss::Request>> read_one() {
    auto conn = co_await server().listener.accept();
    check(conn.has_value());
    auto req = co_await ss::read_request(*conn, ss::Limits{});
    conn->close();
    co_return req;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const int fd = connect_peer(server().port);
    std::thread peer(send_in_pieces, fd, std::string_view(bytes), piece);
    auto got = orvik::async::block_on(server().rt, read_one());
    peer.join();
    ::close(fd);

    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) {
        check(!got && got.error().render() == "incomplete HTTP headers",
              got ? "a head without its end was read" : got.error().render());
        return 0;
    }
    // Near the head limit the outcome depends on how the reads fell.
    if (end + 4 > ss::kHeadLimit) return 0;
    if (!got) {
        check(got.error().render().starts_with("non-UTF8 head: "), got.error().render());
        return 0;
    }
    const ss::Request pure = ss::parse_head(std::string_view(bytes).substr(0, end + 4));
    check(got->method == pure.method && got->path == pure.path && got->headers == pure.headers);
    check(got->bearer == pure.bearer && got->chunked_without_length == pure.chunked_without_length);
    check(got->content_length == pure.content_length);
    // The body is what followed the head, up to the declared length.
    const std::string_view after = std::string_view(bytes).substr(end + 4);
    check(got->body == after.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(after.size(), got->content_length))));
    // Whatever the target, the route table answers.
    (void)ss::parse_path(got->path);
    return 0;
}
