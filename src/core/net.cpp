#include "core/net.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <boost/asio/as_tuple.hpp>

namespace orvik::net {

namespace asio = boost::asio;

namespace {

// A raw socket, closed on destruction.
struct Socket {
    int fd;
    explicit Socket(int family, int flags = 0) : fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | flags, 0)) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

// Binds and listens with address reuse; the OS error number on failure, 0 on success.
int bind_listen(const Socket& s, const tcp::endpoint& endpoint) {
    if (s.fd < 0) return errno;
    const int one = 1;
    ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s.fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) < 0) return errno;
    if (::listen(s.fd, 128) < 0) return errno;
    return 0;
}

Result<std::uint16_t> local_port(const Socket& s) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) return fail_errno(errno);
    tcp::endpoint ep;
    std::memcpy(ep.data(), &addr, std::min<std::size_t>(len, sizeof(sockaddr_storage)));
    return ep.port();
}

int family_of(const tcp::endpoint& e) { return e.address().is_v4() ? AF_INET : AF_INET6; }

}  // namespace

Result<std::uint16_t> pick_free_port() {
    const tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
    Socket s(AF_INET);
    if (const int err = bind_listen(s, any_port)) return fail(Error::from_errno(err).context("bind ephemeral port"));
    return local_port(s);
}

bool can_listen(const tcp::endpoint& endpoint) {
    Socket s(family_of(endpoint));
    return bind_listen(s, endpoint) == 0;
}

bool port_is_free(const asio::ip::address_v4& address, std::uint16_t port) {
    return can_listen(tcp::endpoint(address, port));
}

Result<std::vector<tcp::endpoint>> resolve(std::string_view host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string name(host);
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        if (rc == EAI_SYSTEM) return fail_errno(errno);
        return fail(gai_strerror(rc));
    }
    std::vector<tcp::endpoint> out;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        tcp::endpoint ep;
        std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
        out.push_back(ep);
    }
    ::freeaddrinfo(list);
    return out;
}

Result<std::uint16_t> bind_ephemeral(std::span<const tcp::endpoint> endpoints) {
    int last = 0;
    for (const auto& ep : endpoints) {
        Socket s(family_of(ep));
        last = bind_listen(s, ep);
        if (last == 0) return local_port(s);
    }
    if (last == 0) return fail("no address to bind");
    return fail_errno(last);
}

bool connects_within(const tcp::endpoint& endpoint, Duration limit) {
    Socket s(family_of(endpoint), SOCK_NONBLOCK);
    if (s.fd < 0) return false;
    if (::connect(s.fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return true;
    if (errno != EINPROGRESS) return false;
    const auto deadline = async::Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - async::Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{s.fd, POLLOUT, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return false;
        return err == 0;
    }
}

bool loopback_port_looks_free(std::uint16_t port, Duration connect_limit) {
    auto addrs = resolve("localhost", port);
    if (!addrs || addrs->empty() || !can_listen(addrs->front())) return false;
    if (connects_within(tcp::endpoint(asio::ip::address_v4::loopback(), port), connect_limit)) return false;
    if (connects_within(tcp::endpoint(asio::ip::address_v6::loopback(), port), connect_limit)) return false;
    return true;
}

namespace {
Task<boost::system::error_code> connect_once(tcp::socket& socket, tcp::endpoint endpoint) {
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}
}  // namespace

Task<Result<tcp::socket>> connect(tcp::endpoint endpoint, Duration limit) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto ec = co_await async::with_timeout(connect_once(socket, endpoint), limit);
    if (!ec) co_return fail(Error::from_errno(ETIMEDOUT));
    if (*ec) co_return fail(async::error_from(*ec));
    co_return std::move(socket);
}

Task<bool> wait_connectable(tcp::endpoint endpoint, Duration attempt_limit, Duration pause, Duration deadline) {
    const auto start = async::Clock::now();
    for (;;) {
        if (auto socket = co_await connect(endpoint, attempt_limit)) co_return true;
        if (async::Clock::now() - start >= deadline) co_return false;
        co_await async::sleep(pause);
    }
}

}  // namespace orvik::net
