#include "core/net.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "core/file.hpp"
#include "core/testing.hpp"
#include "core/text.hpp"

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

PortSource& port_source() {
    static PortSource source;
    return source;
}

}  // namespace

// Our own reading rather than a general URL library's: Boost.URL 1.81 reads
// "http://127.0.0.1.example.com:3000/" as the address 127.0.0.1, and curl's no-proxy test
// took any host beginning "127." for this machine. One reader used by every check keeps
// them agreeing.
std::optional<Url> parse_url(std::string_view url) {
    auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return std::nullopt;
    for (char c : url.substr(0, colon))
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
    Url parts;
    parts.scheme = text::ascii_lower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) {
        // No authority (about:blank, data:...): no host, no port.
        parts.path = std::string(rest.substr(0, rest.find_first_of("?#")));
        return parts;
    }
    rest.remove_prefix(2);
    const std::size_t auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    const std::string_view after = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        parts.userinfo = std::string(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        const std::string_view tail = authority.substr(close + 1);
        if (!tail.empty()) {
            if (tail[0] != ':') return std::nullopt;
            port = tail.substr(1);
        }
        for (char c : host.substr(1, host.size() - 2))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    } else {
        if (const std::size_t c = authority.find(':'); c != std::string_view::npos) {
            host = authority.substr(0, c);
            port = authority.substr(c + 1);
        }
        for (char c : host)
            if (c == '[' || c == ']' || c == ':' || c == '@') return std::nullopt;
    }
    // Any run of digits worth at most 65535 (leading zeros as a browser reads them); a larger
    // port is refused, never wrapped.
    std::uint32_t value = 0;
    for (char c : port) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    parts.host = text::ascii_lower(host);
    parts.port = std::string(port);
    parts.path = std::string(after.substr(0, after.find_first_of("?#")));
    if (!port.empty()) {
        parts.effective_port = static_cast<std::uint16_t>(value);
    } else if (parts.scheme == "http" || parts.scheme == "ws") {
        parts.effective_port = 80;
    } else if (parts.scheme == "https" || parts.scheme == "wss") {
        parts.effective_port = 443;
    }
    return parts;
}

namespace {

// An IPv6 address in brackets, as parse_url gives it. A zone ("%lo") names an interface, not
// an address: none.
std::optional<asio::ip::address_v6> bracketed_v6(std::string_view host) {
    if (host.size() <= 2 || host.front() != '[' || host.back() != ']') return std::nullopt;
    if (host.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    const auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return v6;
}

// Four decimal numbers 0-255 without leading zeros: the spellings a resolver reads in other
// ways ("127.1", "0x7f.0.0.1", "0177.0.0.1") are not taken for addresses.
std::optional<asio::ip::address_v4> dotted_v4(std::string_view host) {
    std::uint32_t bits = 0;
    int count = 0;
    std::size_t i = 0;
    while (i <= host.size()) {
        const std::size_t dot = std::min(host.find('.', i), host.size());
        const std::string_view part = host.substr(i, dot - i);
        const auto value = text::parse_unsigned<unsigned>(part);
        if (!value || part.size() > 3 || (part.size() > 1 && part[0] == '0') || *value > 255 || count == 4) {
            return std::nullopt;
        }
        bits = (bits << 8) | *value;
        ++count;
        i = dot + 1;
    }
    if (count != 4) return std::nullopt;
    return asio::ip::address_v4(bits);
}

bool is_internal_v4(const asio::ip::address_v4& a) {
    const std::uint32_t v = a.to_uint();
    auto in = [v](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x00000000, 8)       // "this network": 0.0.0.0 reaches this machine
           || in(0x7F000000, 8)    // loopback
           || in(0xA9FE0000, 16)   // link-local
           || in(0x0A000000, 8)    // private
           || in(0xAC100000, 12)   // private
           || in(0xC0A80000, 16);  // private
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    if (host == "localhost") return true;
    if (auto v6 = bracketed_v6(host)) return v6->is_loopback();
    const auto v4 = dotted_v4(host);
    return v4 && (v4->to_uint() >> 24) == 127;
}

bool is_internal_address(const asio::ip::address& address) {
    if (address.is_v4()) return is_internal_v4(address.to_v4());
    const asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return is_internal_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    const auto bytes = v6.to_bytes();
    return v6.is_loopback() || v6.is_unspecified() || v6.is_link_local()  // fe80::/10
           || (bytes[0] & 0xFE) == 0xFC;                                  // unique local, fc00::/7
}

bool is_internal_host(std::string_view host) {
    if (host == "localhost") return true;
    if (auto v6 = bracketed_v6(host)) return is_internal_address(*v6);
    if (auto v4 = dotted_v4(host)) return is_internal_address(*v4);
    return false;
}

bool is_loopback_url(std::string_view url) {
    const auto parts = parse_url(url);
    return parts && is_loopback_host(parts->host);
}

void set_port_source(PortSource source) { port_source() = std::move(source); }

Result<std::uint16_t> pick_free_port() {
    const tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
    if (port_source()) {
        auto port = port_source()(std::span(&any_port, 1));
        if (!port) return fail(std::move(port.error()).context("bind ephemeral port"));
        return port;
    }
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
    if (port_source() && !endpoints.empty()) return port_source()(endpoints);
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
        // Out of time, the connection is still looked at once: it may have opened while
        // this thread was not running.
        const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - async::Clock::now()),
                                   std::chrono::milliseconds(0));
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

bool loopback_port_can_be_held(const tcp::endpoint& listen_at) {
    if (!can_listen(listen_at)) return false;
    auto hold = hold_loopback_port(listen_at.port());
    if (!hold) return false;
    // Taken where the server is to listen is judged above, as the server binds it.
    return std::ranges::all_of(hold->taken(),
                               [&](const tcp::endpoint& taken) { return taken.address() == listen_at.address(); });
}

LoopbackHold::LoopbackHold(LoopbackHold&& other) noexcept
    : fds_(std::exchange(other.fds_, {})), held_(std::move(other.held_)), taken_(std::move(other.taken_)) {}

LoopbackHold& LoopbackHold::operator=(LoopbackHold&& other) noexcept {
    if (this != &other) {
        release();
        fds_ = std::exchange(other.fds_, {});
        held_ = std::move(other.held_);
        taken_ = std::move(other.taken_);
    }
    return *this;
}

LoopbackHold::~LoopbackHold() { release(); }

void LoopbackHold::release() {
    for (const int fd : std::exchange(fds_, {})) ::close(fd);
}

Result<LoopbackHold> hold_loopback_port(std::uint16_t port) {
    LoopbackHold hold;
    for (const tcp::endpoint& ep : {tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                    tcp::endpoint(asio::ip::address_v6::loopback(), port)}) {
        Socket s(family_of(ep));
        if (s.fd < 0) {
            if (errno == EAFNOSUPPORT) continue;
            return fail_errno(errno);
        }
        // No SO_REUSEADDR: a bound socket without it conflicts with every later bind.
        const int one = 1;
        if (ep.address().is_v6() && ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) < 0)
            return fail_errno(errno);
        if (::bind(s.fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) {
            hold.fds_.push_back(std::exchange(s.fd, -1));
            hold.held_.push_back(ep);
        } else if (errno == EADDRINUSE) {
            hold.taken_.push_back(ep);
        } else if (errno != EADDRNOTAVAIL) {
            return fail_errno(errno);
        }
    }
    return hold;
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

tcp::endpoint loopback(std::uint16_t port) { return tcp::endpoint(asio::ip::address_v4::loopback(), port); }

bool loopback_can_listen(std::uint16_t port) {
    if (!can_listen(loopback(port))) return false;
    // A server on [::1] answers for "localhost" as well: such a port is as taken. A machine
    // without IPv6 has no such address for anyone to take.
    Socket s(AF_INET6);
    const int err = bind_listen(s, tcp::endpoint(asio::ip::address_v6::loopback(), port));
    return err == 0 || err == EAFNOSUPPORT || err == EADDRNOTAVAIL;
}

namespace {
// One read; 0 at end of stream. A cancelled read unwinds (throws) so that the time limit
// around it sees the cancellation.
Task<Result<std::size_t>> read_once(tcp::socket& socket, std::span<char> buf) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(async::error_from(ec));
    co_return n;
}
}  // namespace

Task<Result<std::string>> http_probe(tcp::endpoint endpoint, std::string_view request, std::size_t max_bytes,
                                     Duration connect_limit, Duration read_limit) {
    auto socket = co_await connect(endpoint, connect_limit);
    if (!socket) {
        const int os = socket.error().os_error();
        if (os == ETIMEDOUT || os == ECANCELED) co_return fail("probe connect timeout");
        co_return fail(std::move(socket.error()).context("probe connect"));
    }
    auto [write_ec, written] = co_await asio::async_write(*socket, asio::buffer(request.data(), request.size()),
                                                          asio::as_tuple(asio::use_awaitable));
    if (write_ec || written != request.size())
        co_return fail(async::error_from(write_ec ? write_ec : asio::error::broken_pipe).context("probe write"));
    std::string got(max_bytes, '\0');
    auto n = co_await async::with_timeout(read_once(*socket, got), read_limit);
    boost::system::error_code ignored;
    socket->close(ignored);
    if (!n) co_return fail("probe read timeout");
    if (!*n) co_return fail(std::move(n->error()).context("probe read"));
    got.resize(**n);
    co_return got;
}

std::vector<std::uint64_t> listening_socket_inodes(std::uint16_t port) {
    // Each line after the header: "sl local_address rem_address st ... uid timeout inode ...",
    // the local address as HEX_IP:HEX_PORT, the state 0A for a listening socket.
    std::vector<std::uint64_t> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto content = file::read(table);
        if (!content) continue;
        std::string_view rest = *content;
        bool header = true;
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            const std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (std::exchange(header, false)) continue;
            std::vector<std::string_view> fields;
            for (std::size_t i = 0; i < line.size();) {
                const auto b = line.find_first_not_of(' ', i);
                if (b == std::string_view::npos) break;
                const auto e = std::min(line.find(' ', b), line.size());
                fields.push_back(line.substr(b, e - b));
                i = e;
            }
            if (fields.size() < 10 || fields[3] != "0A") continue;
            const auto colon = fields[1].rfind(':');
            if (colon == std::string_view::npos) continue;
            const auto port_hex = fields[1].substr(colon + 1);
            if (text::parse_unsigned<unsigned>(port_hex, 16) != port) continue;
            const auto inode = text::parse_unsigned<std::uint64_t>(fields[9]);
            if (inode && *inode != 0) out.push_back(*inode);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Streams and listeners

struct Stream::Impl {
    // What a pending deadline handler may still look at after the read it guarded has ended
    // (or the stream is gone): it acts only while `generation` is the one it was armed with.
    struct Deadline {
        std::uint64_t generation = 0;
        bool fired = false;
    };
    explicit Impl(tcp::socket s)
        : socket(std::move(s)), timer(socket.get_executor()), write_timer(socket.get_executor()) {}
    ~Impl() {
        ++deadline->generation;
        ++write_deadline->generation;
    }
    tcp::socket socket;
    asio::steady_timer timer;  // the read deadline; same executor as the socket
    std::shared_ptr<Deadline> deadline = std::make_shared<Deadline>();
    asio::steady_timer write_timer;  // the write step's deadline
    std::shared_ptr<Deadline> write_deadline = std::make_shared<Deadline>();
    // When the last read left nothing behind; none when it filled its buffer (or none yet).
    std::optional<async::Clock::time_point> emptied_at;

    // Notes what a read of `asked` bytes that took `n` left behind.
    void read_took(std::size_t n, std::size_t asked) {
        if (n < asked) {
            emptied_at = async::Clock::now();
        } else {
            emptied_at.reset();
        }
    }
};

namespace {
// Arms `timer` to cancel the socket's operations at `when`, for the operation of the
// deadline's current generation only; disarm() after the operation ends.
void arm(asio::steady_timer& timer, const std::shared_ptr<Stream::Impl::Deadline>& deadline, tcp::socket& socket,
         async::Clock::time_point when) {
    deadline->fired = false;
    timer.expires_at(when);
    timer.async_wait(
        [st = deadline, socket = &socket, armed = deadline->generation](const boost::system::error_code& ec) {
            if (ec || st->generation != armed) return;
            st->fired = true;
            boost::system::error_code ignored;
            socket->cancel(ignored);
        });
}

void disarm(asio::steady_timer& timer, Stream::Impl::Deadline& deadline) {
    ++deadline.generation;
    timer.cancel();
}

// One non-blocking gather write of what the socket takes now: the bytes written (0 when it
// takes none yet), or the OS error.
Result<std::size_t> write_now(int fd, std::span<const asio::const_buffer> buffers) {
    std::array<iovec, 64> iov;
    const std::size_t count = std::min(buffers.size(), iov.size());
    for (std::size_t i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<void*>(buffers[i].data());
        iov[i].iov_len = buffers[i].size();
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    for (;;) {
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return std::size_t{0};
        return fail(async::error_from(boost::system::error_code(err, boost::system::system_category())));
    }
}

// One non-blocking read of what has arrived: the count (0 at the end of the stream), the OS
// error, or none when nothing is there yet.
std::optional<Result<std::size_t>> read_waiting(int fd, std::span<char> buf) {
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n >= 0) return Result<std::size_t>(static_cast<std::size_t>(n));
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return std::nullopt;
        return Result<std::size_t>(
            fail(async::error_from(boost::system::error_code(err, boost::system::system_category()))));
    }
}
}  // namespace

Stream::Stream() = default;
Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

bool Stream::is_open() const { return impl_ && impl_->socket.is_open(); }
async::Executor Stream::executor() const { return impl_->socket.get_executor(); }

Task<Result<std::size_t>> Stream::read_some(std::span<char> buf, std::optional<async::Clock::time_point> deadline) {
    if (!impl_) co_return fail("stream is closed");
    Impl& s = *impl_;
    if (deadline && !buf.empty()) {
        // Bytes already waiting are taken at once, without the timer: arming it costs the loop
        // a system call whenever it becomes the loop's earliest timer, as it does for most
        // requests, which arrive whole before their connection is served.
        if (auto n = read_waiting(s.socket.native_handle(), buf)) {
            if (*n) s.read_took(**n, buf.size());
            co_return std::move(*n);
        }
    }
    // The timer cancels the pending read when the deadline passes. Its handler runs on the
    // socket's executor (one step at a time) and acts only for the read it was armed for.
    if (deadline) arm(s.timer, s.deadline, s.socket, *deadline);
    auto [ec, n] =
        co_await s.socket.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    const bool timed_out = deadline && s.deadline->fired;
    if (deadline) disarm(s.timer, *s.deadline);
    if (!ec) {
        s.read_took(n, buf.size());
        co_return n;
    }
    if (ec == asio::error::eof) {
        s.read_took(0, buf.size());
        co_return std::size_t{0};
    }
    if (timed_out && ec == asio::error::operation_aborted) co_return fail(Error::from_errno(ETIMEDOUT));
    co_return fail(async::error_from(ec));
}

Task<Status> Stream::write_all(std::span<const std::string_view> pieces, std::optional<Duration> idle) {
    if (!impl_) co_return fail("stream is closed");
    Impl& s = *impl_;
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.size());
    for (auto p : pieces) {
        if (!p.empty()) buffers.emplace_back(p.data(), p.size());
    }
    if (!idle) {
        auto [ec, n] = co_await asio::async_write(s.socket, buffers, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(async::error_from(ec));
        (void)n;
        co_return Status{};
    }
    // Step by step, each step with its own deadline: a peer that takes its bytes slowly
    // keeps the connection, one that stops taking them loses it. What the socket takes at
    // once goes without the timer (see read_some): for most answers, all of it.
    std::size_t first = 0;  // the first buffer with bytes left
    const auto advance = [&](std::size_t n) {
        for (; first < buffers.size() && n >= buffers[first].size(); ++first) n -= buffers[first].size();
        if (first < buffers.size()) buffers[first] += n;
    };
    if (auto n = write_now(s.socket.native_handle(), buffers); n) {
        advance(*n);
    } else {
        co_return fail(std::move(n.error()));
    }
    while (first < buffers.size()) {
        arm(s.write_timer, s.write_deadline, s.socket, async::Clock::now() + *idle);
        auto [ec, n] =
            co_await s.socket.async_write_some(std::span(buffers).subspan(first), asio::as_tuple(asio::use_awaitable));
        const bool timed_out = s.write_deadline->fired;
        disarm(s.write_timer, *s.write_deadline);
        if (ec) {
            if (timed_out && ec == asio::error::operation_aborted) co_return fail(Error::from_errno(ETIMEDOUT));
            co_return fail(async::error_from(ec));
        }
        advance(n);
    }
    co_return Status{};
}

namespace {

// After a step of a non-blocking write that returned -1 with `err` (its errno, taken before
// this coroutine's frame is allocated): on once the socket takes more (or at once after a
// signal), else the error; with `idle`, ETIMEDOUT when it takes nothing for that long.
Task<Status> writable_again(Stream::Impl& s, int err, std::optional<Duration> idle) {
    if (err == EINTR) co_return Status{};
    if (err != EAGAIN && err != EWOULDBLOCK) {
        co_return fail(async::error_from(boost::system::error_code(err, boost::system::system_category())));
    }
    if (idle) arm(s.write_timer, s.write_deadline, s.socket, async::Clock::now() + *idle);
    auto [ec] = co_await s.socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    const bool timed_out = idle && s.write_deadline->fired;
    if (idle) disarm(s.write_timer, *s.write_deadline);
    if (ec) {
        if (timed_out && ec == asio::error::operation_aborted) co_return fail(Error::from_errno(ETIMEDOUT));
        co_return fail(async::error_from(ec));
    }
    co_return Status{};
}

}  // namespace

Task<Status> Stream::write_spliced(std::string_view prefix, int pipe_fd, std::size_t n, std::string_view suffix,
                                   std::optional<Duration> idle) {
    if (!impl_) co_return fail("stream is closed");
    tcp::socket& socket = impl_->socket;
    boost::system::error_code ec;
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    if (ec) co_return fail(async::error_from(ec));
    const int fd = socket.native_handle();
    // The prefix and the piece are held back (MSG_MORE, SPLICE_F_MORE) for the suffix to push.
    const auto send_all = [&](std::string_view bytes, int more) -> Task<Status> {
        while (!bytes.empty()) {
            const ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT | more);
            if (w > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(w));
            } else if (w == 0) {
                co_return fail("failed to write whole buffer");
            } else if (auto st = co_await writable_again(*impl_, errno, idle); !st) {
                co_return st;
            }
        }
        co_return Status{};
    };
    if (auto st = co_await send_all(prefix, MSG_MORE); !st) co_return st;
    const int more = suffix.empty() ? 0 : SPLICE_F_MORE;
    while (n > 0) {
        const ssize_t w = ::splice(pipe_fd, nullptr, fd, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK | more);
        if (w > 0) {
            n -= static_cast<std::size_t>(w);
        } else if (w == 0) {
            co_return fail("failed to write whole buffer");
        } else if (auto st = co_await writable_again(*impl_, errno, idle); !st) {
            co_return st;
        }
    }
    co_return co_await send_all(suffix, 0);
}

Task<Status> Stream::write_all(std::string_view bytes, std::optional<Duration> idle) {
    const std::string_view one[] = {bytes};
    co_return co_await write_all(std::span<const std::string_view>(one), idle);
}

void Stream::shutdown_send() {
    if (!impl_) return;
    boost::system::error_code ignored;
    impl_->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

Task<void> Stream::linger_close(std::size_t max_bytes, Duration limit) {
    if (!is_open()) co_return;
    shutdown_send();
    const auto deadline = async::Clock::now() + limit;
    std::array<char, 4096> sink;
    std::size_t dropped = 0;
    while (dropped < max_bytes) {
        auto n = co_await read_some(sink, deadline);
        if (!n || *n == 0) break;
        dropped += *n;
    }
    close();
}

std::size_t Stream::unread_bytes() const {
    if (!impl_) return 0;
    boost::system::error_code ec;
    const std::size_t n = impl_->socket.available(ec);
    return ec ? 0 : n;
}

bool Stream::emptied_within(Duration window) const {
    return impl_ && impl_->emptied_at && async::Clock::now() - *impl_->emptied_at <= window;
}

void Stream::close() {
    if (!impl_) return;
    boost::system::error_code ignored;
    impl_->timer.cancel();
    impl_->write_timer.cancel();
    impl_->socket.close(ignored);
}

Task<Result<Stream>> Stream::connect_loopback(std::uint16_t port) {
    auto ex = async::connection_executor(co_await asio::this_coro::executor);
    tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(async::error_from(ec));
    co_return Stream(std::make_unique<Impl>(std::move(socket)));
}

Result<Stream> Stream::adopt(const async::Executor& ex, int fd) {
    tcp::socket socket(ex);
    boost::system::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return fail(async::error_from(ec));
    }
    return Stream(std::make_unique<Impl>(std::move(socket)));
}

namespace {

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
// Asio treats every descriptor it did not open itself as one that may be shared: it makes it
// non-blocking at the first operation (an ioctl) and takes it out of the epoll set before
// closing it (an epoll_ctl), since closing a shared descriptor does not. A connection that
// accept() took with accept4 is already non-blocking and ours alone, so its state says so,
// as for a socket Asio opened: neither call is made. (A child started at that moment holds a
// copy only until its exec, close-on-exec. An event the copy still brings reaches whatever
// descriptor the reactor registered next in that slot, as with Asio's own sockets: a
// spurious wake-up, so every wait of ours asks its descriptor again: reads and writes retry
// on EAGAIN, and the wait for a process's end polls its pidfd.)
struct AcceptedSocket : tcp::socket {
    static void mark_own_non_blocking(tcp::socket& socket) {
        namespace ops = asio::detail::socket_ops;
        auto& state = (socket.*&AcceptedSocket::impl_).get_implementation().state_;
        state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::internal_non_blocking);
    }
};
#else
struct AcceptedSocket {
    static void mark_own_non_blocking(tcp::socket&) {}
};
#endif

// A connection accept4 gave (non-blocking, close-on-exec), as a stream on `ex`. Errors: the
// OS error of its registration; the descriptor is closed then.
Result<Stream> take_accepted(const async::Executor& ex, const tcp& protocol, int fd) {
    tcp::socket socket(ex);
    boost::system::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return fail(async::error_from(ec));
    }
    AcceptedSocket::mark_own_non_blocking(socket);
    return Stream(std::make_unique<Stream::Impl>(std::move(socket)));
}

}  // namespace

// The copies of one listening socket (a Listener and those share() made from it): the
// descriptor of each copy still open, so that any copy can stop them all.
struct ListenerGroup {
    std::mutex m;
    std::vector<int> fds;  // under m: each open copy's descriptor
    std::atomic<bool> closed{false};

    void add(int fd) {
        std::lock_guard lock(m);
        fds.push_back(fd);
    }
    // Called before the copy's descriptor is closed, so that no descriptor here is closed.
    void remove(int fd) {
        std::lock_guard lock(m);
        std::erase(fds, fd);
    }
    // Ends listening on the socket through every copy: the system refuses new connections
    // from now on and wakes every copy's waiting accept, which then finds `closed`. (A copy
    // whose descriptor no longer is the listening socket refuses the call; the others
    // reach it.)
    void close_all() {
        std::lock_guard lock(m);
        closed = true;
        for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    }
};

struct Listener::Impl {
    explicit Impl(const async::Executor& e) : ex(e), acceptor(e) {}
    ~Impl() { forget(); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Enters the open acceptor in `g`.
    void join(std::shared_ptr<ListenerGroup> g) {
        group = std::move(g);
        group->add(acceptor.native_handle());
    }
    // Takes the acceptor out of its group; before it is closed.
    void forget() {
        if (group && acceptor.is_open()) group->remove(acceptor.native_handle());
    }
    void close() {
        forget();
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }

    async::Executor ex;
    tcp::acceptor acceptor;
    tcp protocol = tcp::v4();
    bool keep_here = false;  // connections stay on ex instead of going round the loops
    std::shared_ptr<ListenerGroup> group;
};

Listener::Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

Result<Listener> Listener::bind(const async::Executor& ex, std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("invalid socket address");
    std::string_view host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const auto port = text::parse_unsigned<unsigned>(address.substr(colon + 1));
    if (!port || *port > 65535) return fail("invalid socket address");
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(std::string(host), ec);
    if (ec) return fail("invalid socket address");
    const tcp::endpoint endpoint(ip, static_cast<std::uint16_t>(*port));

    auto impl = std::make_unique<Impl>(ex);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // accept() asks for a connection before it waits for one: that takes a non-blocking socket.
    if (!ec) impl->acceptor.native_non_blocking(true, ec);
    if (ec) return fail(async::error_from(ec));
    impl->protocol = endpoint.protocol();
    impl->join(std::make_shared<ListenerGroup>());
    Listener l;
    l.impl_ = std::move(impl);
    return l;
}

Result<std::uint16_t> Listener::local_port() const {
    if (!impl_) return fail("listener is closed");
    boost::system::error_code ec;
    const auto ep = impl_->acceptor.local_endpoint(ec);
    if (ec) return fail(async::error_from(ec));
    return ep.port();
}

Result<Listener> Listener::share(const async::Executor& ex) const {
    if (!impl_) return fail("listener is closed");
    boost::system::error_code ec;
    const auto ep = impl_->acceptor.local_endpoint(ec);
    if (ec) return fail(async::error_from(ec));
    const int fd = ::fcntl(impl_->acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(Error::from_errno(errno));
    auto impl = std::make_unique<Impl>(ex);
    impl->keep_here = true;
    impl->protocol = ep.protocol();
    impl->acceptor.assign(ep.protocol(), fd, ec);
    if (!ec) impl->acceptor.native_non_blocking(true, ec);
    if (ec) {
        if (impl->acceptor.is_open()) {
            impl->close();
        } else {
            ::close(fd);
        }
        return fail(async::error_from(ec));
    }
    impl->join(impl_->group);
    Listener l;
    l.impl_ = std::move(impl);
    return l;
}

Task<Result<Stream>> Listener::accept() {
    if (!impl_) co_return fail("listener is closed");
    // Every copy stopped (close_all): this one closes its descriptor.
    const auto stopped = [this] {
        if (!impl_->group->closed) return false;
        impl_->close();
        return true;
    };
    for (;;) {
        if (stopped()) co_return fail("listener is closed");
        // Taken non-blocking and close-on-exec from the start, so that neither needs a
        // system call of its own; the wait below is only for when none is queued.
        const int fd = ::accept4(impl_->acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        const int err = errno;
        if (fd >= 0) {
            auto stream = take_accepted(impl_->keep_here ? impl_->ex : async::connection_executor(impl_->ex),
                                        impl_->protocol, fd);
            // The loop's other work runs before the next accept, as it would after a wait:
            // a burst of connections is served as it comes, not taken whole first.
            co_await asio::post(impl_->ex, asio::use_awaitable);
            co_return stream;
        }
        // A connection the peer dropped while it was queued, or a signal: the next one.
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
            if (stopped()) co_return fail("listener is closed");
            co_return fail(async::error_from(boost::system::error_code(err, boost::system::system_category())));
        }
        auto [ec] = co_await impl_->acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (stopped()) co_return fail("listener is closed");
            co_return fail(async::error_from(ec));
        }
    }
}

void Listener::close() {
    if (impl_) impl_->close();
}

void Listener::close_all() {
    if (!impl_) return;
    impl_->group->close_all();
    impl_->close();
}

}  // namespace orvik::net
