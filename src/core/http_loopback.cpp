// Plain HTTP to a server on this machine on the calling task's own executor: Boost.Beast over
// an Asio socket, with the connections kept for the next request in a pool per execution
// context (each connection loop has its own) and origin.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "core/http.hpp"
#include "core/net.hpp"

namespace orvik::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
using async::Clock;
using tcp = asio::ip::tcp;

namespace {

// Room in the parser's buffer (Beast reads as much as it has room for, 64 KiB at most), and
// the most a piece read through the parser holds.
constexpr std::size_t kParsedRead = 64 * 1024;
// The most a spliced piece holds (one read of the connection: larger pieces mean fewer
// reads, writes and wake-ups for a large body), and the size of the pipe it waits in: the
// most an unprivileged process may ask for by default (/proc/sys/fs/pipe-max-size). The pipe
// holds references to the socket's pages, not copies.
constexpr std::size_t kSplicedPiece = 1024 * 1024;
// The largest answer head taken.
constexpr std::uint32_t kHeadLimit = 1 << 20;
// Idle connections kept per context and origin; more are closed when their request ends.
constexpr std::size_t kIdlePerOrigin = 32;

// A connection to one origin, and the pool generation it was made in. Its read buffer goes
// with it, so that a kept connection's next request allocates none.
struct Conn {
    beast::tcp_stream stream;
    std::uint64_t generation = 0;
    Clock::time_point idle_since{};
    beast::flat_buffer buffer{};
};
// Connections are handed around by pointer: moving a Beast stream allocates anew.
using ConnPtr = std::unique_ptr<Conn>;

// The address parts a request needs.
struct Target {
    std::string host;  // as written; an IPv6 address in brackets
    std::uint16_t port = 80;
    std::string origin;       // "http://host:port", the pool's key
    std::string host_header;  // host, with ":port" when written
    std::string path;         // path and query, "/" when empty
};

std::optional<Target> parse_target(std::string_view url) {
    auto u = net::parse_url(url);
    if (!u || u->scheme != "http" || u->effective_port == 0) return std::nullopt;
    Target t;
    t.host = u->host;
    t.port = u->effective_port;
    t.origin = fmt::format("http://{}:{}", u->host, u->effective_port);
    t.host_header = u->port.empty() ? u->host : u->host + ":" + u->port;
    // What follows the authority, without a fragment.
    const std::size_t authority = url.find("//") + 2;
    const std::size_t rest = url.find_first_of("/?#", authority);
    std::string_view path = rest == std::string_view::npos ? std::string_view{} : url.substr(rest);
    path = path.substr(0, path.find('#'));
    t.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
    return t;
}

// A header value as it is written: without the blanks (spaces, tabs) around it.
std::string_view trimmed_value(std::string_view v) {
    const std::size_t first = v.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return v.substr(first, v.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// The idle connections of one execution context, by origin. A service of the context, so
// that they go when the context does; every pool alive is listed for drops.
class LoopbackPool : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit LoopbackPool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {
        std::lock_guard lock(all_mutex());
        all().push_back(this);
    }
    ~LoopbackPool() override { unlist(); }

    void shutdown() override {
        unlist();
        std::map<std::string, std::vector<ConnPtr>> dropped;
        {
            std::lock_guard lock(m_);
            dropped.swap(idle_);
        }
    }

    std::uint64_t generation() const { return generation_.load(); }

    // An idle connection to the origin that may still be used, if any. One on which the
    // server has sent something unasked is a server out of step with its answers: then none
    // of its kept connections is used again.
    ConnPtr take(const std::string& origin, std::optional<async::Duration> max_idle) {
        std::vector<ConnPtr> stale;
        ConnPtr out;
        bool unasked = false;
        {
            std::lock_guard lock(m_);
            auto it = idle_.find(origin);
            if (it == idle_.end()) return nullptr;
            auto& list = it->second;
            const auto now = Clock::now();
            while (!list.empty() && !out && !unasked) {
                ConnPtr c = std::move(list.back());
                list.pop_back();
                const Idle state = idle_state(*c);
                unasked = state == Idle::bytes;
                if ((max_idle && now - c->idle_since > *max_idle) || state != Idle::empty) {
                    stale.push_back(std::move(c));
                } else {
                    out = std::move(c);
                }
            }
        }
        for (ConnPtr& c : stale) close(*c);
        if (unasked) drop_everywhere(origin);
        return out;
    }

    // What a connection whose answer has just ended holds: nothing (it may carry the next
    // request), bytes the server sent beyond the answer, or its end (or an error).
    enum class Idle { empty, bytes, ended };
    static Idle idle_state(Conn& c) {
        char byte;
        const ssize_t n = ::recv(c.stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return Idle::bytes;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Idle::empty;
        return Idle::ended;
    }

    // A connection whose answer was read whole, for the next request.
    void put(const std::string& origin, ConnPtr c) {
        {
            std::lock_guard lock(m_);
            auto dropped = dropped_.find(origin);
            auto& list = idle_[origin];
            if ((dropped == dropped_.end() || dropped->second < c->generation) && list.size() < kIdlePerOrigin) {
                c->idle_since = Clock::now();
                list.push_back(std::move(c));
                return;
            }
        }
        close(*c);
    }

    // Closes the idle connections to the origin; those in use are closed when their
    // request ends.
    void drop(const std::string& origin) {
        std::vector<ConnPtr> closing;
        {
            std::lock_guard lock(m_);
            dropped_[origin] = generation_++;
            if (auto it = idle_.find(origin); it != idle_.end()) {
                closing.swap(it->second);
                idle_.erase(it);
            }
        }
        for (ConnPtr& c : closing) close(*c);
    }

    static void drop_everywhere(const std::string& origin) {
        std::lock_guard lock(all_mutex());
        for (LoopbackPool* pool : all()) pool->drop(origin);
    }

private:
    static std::mutex& all_mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<LoopbackPool*>& all() {
        static std::vector<LoopbackPool*> v;
        return v;
    }
    void unlist() {
        std::lock_guard lock(all_mutex());
        std::erase(all(), this);
    }

    static void close(Conn& c) {
        beast::error_code ignored;
        c.stream.socket().close(ignored);
    }

    std::mutex m_;
    std::map<std::string, std::vector<ConnPtr>> idle_;  // under m_
    std::map<std::string, std::uint64_t> dropped_;      // origin → the generation of its last drop, under m_
    std::atomic<std::uint64_t> generation_{1};          // connections made now belong to this one
};

asio::execution_context::id LoopbackPool::id;

struct LoopbackStream::Impl {
    LoopbackPool* pool = nullptr;
    std::string origin;
    ConnPtr conn;
    beast::flat_buffer buffer;
    std::optional<bh::response_parser<bh::buffer_body>> parser;
    ResponseHead head;
    std::optional<async::Duration> piece_timeout;
    bool failed = false;
    // The answer broke the rules of its framing (a malformed head or chunk, a body short of
    // its length): the server is out of step with its connections.
    bool misframed = false;
    // A body of a known length (or one ending with the connection) whose bytes that came with
    // the head are taken: spliced on without the parser. The bytes still to come, unknown
    // for a body that ends with the connection.
    bool raw = false;
    std::optional<std::uint64_t> raw_left;
    bool raw_done = false;
    // The pipe a spliced piece waits in between the two connections, and its size.
    int pipe_in = -1;
    int pipe_out = -1;
    std::size_t in_pipe = 0;

    bool done() const { return raw ? raw_done : parser && parser->is_done(); }

    // Parses what else came in the read that gave a piece, short of more body bytes: the last
    // chunk behind the piece ends the body with it (body_done()), and the next piece of the
    // body still waits for the next call of next(). True when the bytes left in the buffer
    // begin with body bytes.
    bool settle() {
        while (!parser->is_done() && buffer.size() > 0) {
            auto& body = parser->get().body();
            body.data = nullptr;
            body.size = 0;
            body.more = true;
            beast::error_code ec;
            const std::size_t used = parser->put(buffer.data(), ec);
            buffer.consume(used);
            if (ec == bh::error::need_buffer) return true;
            if (ec || used == 0) break;
        }
        return false;
    }

    // Whether the body can be followed by its length (or the connection's end) alone: it is
    // not chunked and the bytes that came with the head have been taken.
    bool can_go_raw() const { return raw || (!parser->is_done() && !parser->chunked() && buffer.size() == 0); }
    void go_raw() {
        if (raw) return;
        raw = true;
        if (auto left = parser->content_length_remaining()) raw_left = *left;
    }
    // How much the next read may take: a piece, and no byte past the body.
    std::size_t room() const {
        return raw_left ? static_cast<std::size_t>(std::min<std::uint64_t>(*raw_left, kSplicedPiece)) : kSplicedPiece;
    }
    // Counts a read's bytes off the body's length.
    void took(std::size_t n) {
        if (!raw_left) return;
        *raw_left -= n;
        if (*raw_left == 0) raw_done = true;
    }

    ~Impl() {
        if (pipe_in >= 0) ::close(pipe_in);
        if (pipe_out >= 0) ::close(pipe_out);
        if (!conn) return;
        // Bytes beyond an answer read to its end (sent with it, or since) would be taken for
        // the next request's answer: the connection is closed, and so are the server's other
        // kept connections, since a server out of step on one may be on any.
        const bool whole = !failed && done();
        const auto after = !whole              ? LoopbackPool::Idle::ended
                           : buffer.size() > 0 ? LoopbackPool::Idle::bytes
                                               : LoopbackPool::idle_state(*conn);
        if (misframed || after == LoopbackPool::Idle::bytes) {
            LoopbackPool::drop_everywhere(origin);
            return;
        }
        // An answer read to its end leaves a connection the next request can use; one after
        // which the server switched protocols (101) does not.
        if (after == LoopbackPool::Idle::empty && parser->keep_alive() && parser->get().result_int() >= 200) {
            conn->stream.expires_never();
            conn->buffer = std::move(buffer);
            pool->put(origin, std::move(conn));
        }
    }
};

namespace {

// The OS error stays the root, so that a text shown to a user can give its number.
Error connect_error(const Target& t, const beast::error_code& ec) {
    return async::error_from(ec).context(fmt::format("Failed to connect to {} port {}", t.host, t.port));
}

// A new connection within the request's connect limit, to the first of the host's
// addresses that accepts it.
Task<Result<ConnPtr>> connect(const Target& t, const Request& req, LoopbackPool& pool) {
    std::vector<tcp::endpoint> endpoints;
    const std::string bare = t.host.starts_with('[') ? t.host.substr(1, t.host.size() - 2) : t.host;
    beast::error_code ec;
    const auto ip = asio::ip::make_address(bare, ec);
    if (!ec) {
        endpoints.emplace_back(ip, t.port);
    } else {
        auto resolved = net::resolve(bare, t.port);
        if (!resolved)
            co_return fail(std::move(resolved.error()).context(fmt::format("Could not resolve host: {}", bare)));
        endpoints = std::move(*resolved);
    }
    // The stream's timer and its operations complete on one thread at a time: a connection
    // loop, or else a strand of the caller's executor.
    auto c = std::make_unique<Conn>(beast::tcp_stream(async::serial_executor(co_await asio::this_coro::executor)),
                                    pool.generation(), Clock::time_point{}, beast::flat_buffer{});
    const auto start = Clock::now();
    beast::error_code last;
    for (const auto& ep : endpoints) {
        if (req.connect_timeout) {
            c->stream.expires_at(start + *req.connect_timeout);
        } else {
            c->stream.expires_never();
        }
        auto [err] = co_await c->stream.async_connect(ep, asio::as_tuple(asio::use_awaitable));
        if (!err) {
            int one = 1;
            ::setsockopt(c->stream.socket().native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            co_return std::move(c);
        }
        // The stream's timer ends a connect that ran out of time; depending on which completes
        // first, the connect reports the limit or only its own cancellation.
        const bool late = req.connect_timeout && Clock::now() >= start + *req.connect_timeout;
        if (err == beast::error::timeout || (late && err == asio::error::operation_aborted)) {
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            co_return fail("Connection timed out after {} milliseconds", took.count());
        }
        last = err;
        beast::error_code ignored;
        c->stream.socket().close(ignored);
    }
    co_return fail(connect_error(t, last));
}

// Whether a read failed because the answer broke its framing rules (rather than for the
// connection's end before any answer, a time limit or a transport error).
bool misframing(const beast::error_code& ec) {
    return ec.category() == beast::error_code(bh::error::partial_message).category() && ec != bh::error::end_of_stream;
}

// What a reused connection that the server closed meanwhile gives before any answer byte.
bool closed_before_answer(const beast::error_code& ec) {
    return ec == bh::error::end_of_stream || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::eof;
}

}  // namespace

LoopbackStream::LoopbackStream() = default;
LoopbackStream::LoopbackStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackStream::LoopbackStream(LoopbackStream&&) noexcept = default;
LoopbackStream& LoopbackStream::operator=(LoopbackStream&&) noexcept = default;
LoopbackStream::~LoopbackStream() = default;

const ResponseHead& LoopbackStream::head() const { return impl_->head; }

bool LoopbackStream::body_arrived() const { return impl_ && (impl_->buffer.size() > 0 || impl_->done()); }

bool LoopbackStream::body_done() const { return impl_ && !impl_->failed && impl_->done(); }

Task<Result<LoopbackStream>> open_loopback(Request req, std::optional<std::string> request_target) {
    for (const auto& h : req.headers) {
        if (auto st = check_header(h); !st) co_return fail(std::move(st.error()));
    }
    auto target = parse_target(req.url);
    if (!target || !net::is_loopback_host(target->host)) co_return fail("not a plain-http address on this machine");
    if (request_target) {
        static constexpr std::string_view kLineBreakers("\r\n\0\t ", 5);
        if (request_target->find_first_of(kLineBreakers) != std::string::npos) {
            co_return fail(
                "the request target holds a byte that cannot stand in a request line (CR, LF, NUL, tab or "
                "blank)");
        }
        target->path = request_target->empty() ? "/" : std::move(*request_target);
    }

    // The request as it goes out, in one write: the request's own Host in the derived one's
    // place, "Accept: */*" unless it has its own, its headers in order (values without blanks
    // around them), the body's length, the body.
    std::string_view host_value = target->host_header;
    bool own_accept = false;
    std::size_t size = req.method.size() + target->path.size() + host_value.size() + req.body.size() + 64;
    for (const auto& h : req.headers) {
        if (beast::iequals(h.name, "host")) host_value = h.value;
        if (beast::iequals(h.name, "accept")) own_accept = true;
        size += h.name.size() + h.value.size() + 4;
    }
    std::string out;
    out.reserve(size);
    const auto add = [&out](std::string_view name, std::string_view value) {
        out.append(name).append(": ").append(trimmed_value(value)).append("\r\n");
    };
    out.append(req.method).append(" ").append(target->path).append(" HTTP/1.1\r\n");
    add("Host", host_value);
    if (!own_accept) add("Accept", "*/*");
    for (const auto& h : req.headers) {
        if (!beast::iequals(h.name, "host")) add(h.name, h.value);
    }
    if (!req.body.empty() || req.method == "POST") add("Content-Length", fmt::format("{}", req.body.size()));
    out.append("\r\n").append(req.body);
    const bool head_request = req.method == "HEAD";

    auto impl = std::make_unique<LoopbackStream::Impl>();
    impl->pool =
        &asio::use_service<LoopbackPool>(asio::query(co_await asio::this_coro::executor, asio::execution::context));
    impl->origin = target->origin;
    impl->piece_timeout = req.piece_timeout;
    const auto start = Clock::now();
    auto head_limit_hit = [&] { return fail("no response head within {}", async::format_duration(*req.head_timeout)); };

    // A pooled connection the server closed meanwhile fails before any answer byte: the
    // request then goes again on a new one.
    for (int attempt = 0;; ++attempt) {
        impl->conn.reset();
        if (attempt == 0) {
            impl->conn = impl->pool->take(target->origin, req.max_idle_reuse);
            if (impl->conn) impl->buffer = std::move(impl->conn->buffer);
        }
        impl->buffer.clear();
        impl->buffer.reserve(kParsedRead);
        const bool reused = impl->conn != nullptr;
        if (!reused) {
            auto made = co_await connect(*target, req, *impl->pool);
            if (!made) co_return fail(std::move(made.error()));
            impl->conn = std::move(*made);
        }
        beast::tcp_stream& stream = impl->conn->stream;
        if (req.head_timeout) {
            stream.expires_at(start + *req.head_timeout);
        } else {
            stream.expires_never();
        }
        auto [werr, wn] = co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        (void)wn;
        if (werr == beast::error::timeout) co_return head_limit_hit();
        if (werr) {
            if (reused && closed_before_answer(werr)) continue;
            co_return fail(async::error_from(werr));
        }
        beast::error_code rerr;
        for (;;) {
            impl->parser.emplace();
            impl->parser->header_limit(kHeadLimit);
            impl->parser->body_limit(boost::none);
            if (head_request) impl->parser->skip(true);
            auto [err, n] = co_await bh::async_read_header(stream, impl->buffer, *impl->parser,
                                                           asio::as_tuple(asio::use_awaitable));
            (void)n;
            rerr = err;
            if (rerr) break;
            // Interim answers (100 Continue and the like) come before the final one.
            const unsigned status = impl->parser->get().result_int();
            if (status >= 200 || status == 101) break;
        }
        if (rerr == beast::error::timeout) co_return head_limit_hit();
        if (rerr) {
            if (reused && impl->buffer.size() == 0 && closed_before_answer(rerr)) continue;
            impl->misframed = misframing(rerr);
            co_return fail(async::error_from(rerr));
        }
        break;
    }
    const auto& msg = impl->parser->get();
    impl->head.status = static_cast<int>(msg.result_int());
    impl->head.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& field : msg) {
        impl->head.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    co_return LoopbackStream(std::move(impl));
}

Task<Result<bool>> LoopbackStream::next(std::string& piece) {
    piece.clear();
    if (!impl_ || impl_->failed) co_return false;
    Impl& s = *impl_;
    beast::tcp_stream& stream = s.conn->stream;
    // A body being spliced has left the parser behind.
    if (s.raw) co_return fail("the body's pieces are being spliced");
    // Body bytes already read are taken before the connection is read again: the piece then
    // needs no more room than they hold (a small answer allocates no full piece).
    const bool body_buffered = s.settle();
    while (!s.parser->is_done()) {
        const std::size_t room = body_buffered ? std::min(s.buffer.size(), kParsedRead) : kParsedRead;
        piece.resize_and_overwrite(room, [](char*, std::size_t n) { return n; });
        auto& body = s.parser->get().body();
        body.data = piece.data();
        body.size = piece.size();
        body.more = true;
        if (s.piece_timeout) {
            stream.expires_after(*s.piece_timeout);
        } else {
            stream.expires_never();
        }
        auto [ec, n] = co_await bh::async_read_some(stream, s.buffer, *s.parser, asio::as_tuple(asio::use_awaitable));
        (void)n;
        const std::size_t got = piece.size() - s.parser->get().body().size;
        piece.resize(got);
        if (ec && ec != bh::error::need_buffer) {
            s.failed = true;
            s.misframed = misframing(ec);
            if (ec == beast::error::timeout)
                co_return fail("no body data for {}", async::format_duration(*s.piece_timeout));
            co_return fail(async::error_from(ec));
        }
        if (got > 0) {
            s.settle();
            co_return true;
        }
    }
    co_return false;
}

bool LoopbackStream::spliceable() const {
    if (!impl_ || impl_->failed) return false;
    return impl_->can_go_raw();
}

Task<Result<bool>> LoopbackStream::splice_next(std::size_t& size) {
    size = 0;
    if (!impl_ || impl_->failed) co_return false;
    Impl& s = *impl_;
    if (!s.can_go_raw()) co_return fail("the body cannot be spliced");
    s.go_raw();
    if (s.raw_done) co_return false;
    auto& socket = s.conn->stream.socket();
    const auto failed = [&](Error e) {
        s.failed = true;
        return fail(std::move(e));
    };
    if (s.pipe_in < 0) {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) co_return failed(Error::from_errno(errno));
        s.pipe_out = fds[0];
        s.pipe_in = fds[1];
        // Room for a whole piece; the system's default (64 KiB) when it refuses more.
        (void)::fcntl(s.pipe_in, F_SETPIPE_SZ, static_cast<int>(kSplicedPiece));
        beast::error_code ec;
        socket.native_non_blocking(true, ec);
        if (ec) co_return failed(async::error_from(ec));
    }
    const int fd = socket.native_handle();
    for (;;) {
        const ssize_t got = ::splice(fd, nullptr, s.pipe_in, nullptr, s.room(), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (got > 0) {
            size = static_cast<std::size_t>(got);
            s.in_pipe = size;
            s.took(size);
            co_return true;
        }
        if (got == 0) {
            // The connection's end: the body's own end, or short of its length.
            if (s.raw_left) {
                s.misframed = true;
                co_return failed(async::error_from(bh::error::partial_message));
            }
            s.raw_done = true;
            co_return false;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            co_return failed(async::error_from(beast::error_code(errno, boost::system::system_category())));
        }
        // Nothing there yet: wait for the connection within the piece limit.
        if (!s.piece_timeout) {
            auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return failed(async::error_from(ec));
            continue;
        }
        using namespace asio::experimental::awaitable_operators;
        asio::basic_waitable_timer<Clock> timer(co_await asio::this_coro::executor);
        timer.expires_after(*s.piece_timeout);
        auto first = co_await (socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (first.index() == 1)
            co_return failed(Error(fmt::format("no body data for {}", async::format_duration(*s.piece_timeout))));
        if (auto [ec] = std::get<0>(first); ec) co_return failed(async::error_from(ec));
    }
}

Task<Status> LoopbackStream::send_spliced(net::Stream& out, std::string_view prefix, std::string_view suffix,
                                          std::optional<async::Duration> idle) {
    Impl& s = *impl_;
    const std::size_t n = std::exchange(s.in_pipe, 0);
    co_return co_await out.write_spliced(prefix, s.pipe_out, n, suffix, idle);
}

void drop_loopback_connections(std::string url) {
    if (auto t = parse_target(url)) LoopbackPool::drop_everywhere(t->origin);
}

}  // namespace orvik::http
