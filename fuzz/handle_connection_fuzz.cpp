// The order in which the control server serves a connection, on any bytes a peer can send,
// with a fixed token that the seed inputs carry: the token is checked before any body byte
// is read (401, and 411 for a chunked body without a length, answered while the body is
// held back), an authorised request is answered after its body, and the connection closes
// at once only when the request was read exactly to its declared end; otherwise it is
// drained (lingers) after the answer.
//
// Input: byte 0 chooses the size of the pieces the peer writes (1 to 256 bytes); the rest
// is the request. The peer sends the head up to its end, and then, unless an answer must
// come first, the rest. Authorised requests reach only routes that touch nothing outside a
// temporary data folder (the machine, statistics, listings, thumbnails, forwarding to a
// project that is not running, unknown paths); inputs for the others are skipped.

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "control_server/supervisor_server.hpp"
#include "core/async.hpp"
#include "core/net.hpp"
#include "core/text.hpp"
#include "shell/path_service.hpp"
#include "shell/testing.hpp"

namespace {

namespace ss = orvik::supervisor_server;
using namespace std::chrono_literals;
using orvik::async::Task;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A property that failed names its line, and what was seen when given, before the run stops.
void check(bool ok, std::string_view seen = {}, std::source_location at = std::source_location::current()) {
    if (ok) return;
    if (!seen.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(seen.size()), seen.data());
    std::fprintf(stderr, "check failed: %s:%u\n", at.file_name(), static_cast<unsigned>(at.line()));
    std::abort();
}

// A fresh folder for the run's data (the program's data and cache folders point into it).
std::filesystem::path make_data_folder() {
    std::string dir = (std::filesystem::temp_directory_path() / "orvik-fuzz-XXXXXX").string();
    check(::mkdtemp(dir.data()) != nullptr);
    const std::filesystem::path data = dir;
    ::setenv("XDG_DATA_HOME", (data / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (data / "cache").c_str(), 1);
    return data;
}

orvik::AppHandle make_app(const std::filesystem::path& data) {
    auto paths = std::make_shared<orvik::shell::PathService>("qel.orvik.desktop", "Orvik");
    orvik::shell::PathServiceSeams::set_resource_dir(*paths, data / "resources");
    return orvik::AppHandle(std::move(paths));
}

struct Server {
    // One loop serves the connections; the fuzzer's thread is their peer.
    orvik::async::Runtime rt{{.task_threads = 1, .blocking_threads = 1, .loops = 1}};
    std::filesystem::path data = make_data_folder();
    orvik::AppHandle app = make_app(data);
    ss::SharedSupervisor sup = std::make_shared<orvik::machine_supervisor::LockedMachineSupervisor>();
    // A lingering connection drains until its peer closes: far longer than a check takes.
    ss::Limits limits{.linger = 60s};
};

Server& server() {
    static auto* s = new Server();  // lives for the whole run
    return *s;
}

// Routes an authorised request of the fuzzer may reach.
bool harmless(const ss::Request& req) {
    using K = ss::RouteKind;
    const ss::Route route = ss::parse_path(req.path);
    switch (route.kind) {
        case K::ListProjects:
        case K::Stats:
        case K::Machine:
        case K::ProjectThumbnail:
        case K::SaveThumbnail:
        case K::ForwardCmd:
        case K::ForwardHttp: return true;
        case K::Other:
            // The signing routes make and use the operator's key.
            return route.path != "/sign_envelope" && route.path != "/sign_attestation" &&
                   route.path != "/pinned_host" && route.path != "/operator_pubkey";
        default: return false;
    }
}

void send_in_pieces(int fd, std::string_view bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        std::string_view part = bytes.substr(at, piece);
        while (!part.empty()) {
            const ssize_t n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the server has closed
            part.remove_prefix(static_cast<std::size_t>(n));
        }
    }
}

// Everything the server sends until it ends its side. A server that waits for more (a body
// it must not read yet) fails the check after a while.
std::string read_to_end(int fd) {
    std::string out;
    std::array<char, 65536> buf;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;  // libFuzzer's timer
        check(ready > 0, out.empty() ? "no answer, the connection still open" : out);
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
}

// After the server's end of stream: whether it has closed (a byte sent now is refused) or
// lingers (it still takes bytes).
bool closed(int fd) { return ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EPIPE; }

// The status of a whole answer: a status line, a head and as many body bytes as its
// Content-Length says; 0 for anything else.
int status_of(std::string_view answer) {
    const auto head_end = answer.find("\r\n\r\n");
    if (!answer.starts_with("HTTP/1.1 ") || head_end == std::string_view::npos || head_end < 12) return 0;
    const ss::Request head = ss::parse_head(answer.substr(0, head_end + 4));
    if (head.content_length != answer.size() - head_end - 4) return 0;
    return std::atoi(std::string(answer.substr(9, 3)).c_str());
}

// The server's side of one connection, on the runtime; `done` is cancelled once it ended.
Task<void> serve(orvik::net::Stream stream, orvik::async::CancelToken done) {
    Server& s = server();
    (void)co_await ss::handle_connection(std::move(stream), s.app, s.sup, std::string(kToken), s.limits);
    done.cancel();
}

Task<void> wait_done(orvik::async::CancelToken done) {
    const bool ended = co_await orvik::async::with_timeout(done.cancelled(), 30s);
    check(ended, "the connection was still served after its peer had gone");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Server& s = server();
    const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto end = bytes.find("\r\n\r\n");
    // Heads near or past the limit are the request reader's target.
    if (end == std::string_view::npos ? bytes.size() >= ss::kHeadLimit : end + 4 > ss::kHeadLimit) return 0;

    std::optional<ss::Request> head;
    bool authorised = false;
    if (end != std::string_view::npos) {
        head = ss::parse_head(bytes.substr(0, end + 4));
        authorised = head->bearer == kToken;
        if (authorised && !head->chunked_without_length && !harmless(*head)) return 0;
    }

    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    auto stream = orvik::net::Stream::adopt(s.rt.loop_executor(), fds[0]);
    check(stream.has_value());
    const int peer = fds[1];
    orvik::async::CancelToken done;
    orvik::async::spawn(stream->executor(), serve(std::move(*stream), done), "fuzz connection");

    std::string answer;
    std::optional<bool> closes_at_once;  // none: the peer has ended its side, nothing to probe
    if (!head) {
        // No end of head: no answer.
        send_in_pieces(peer, bytes, piece);
        ::shutdown(peer, SHUT_WR);
        answer = read_to_end(peer);
        check(answer.empty(), answer);
    } else {
        send_in_pieces(peer, bytes.substr(0, end + 4), piece);
        const std::string_view rest = bytes.substr(end + 4);
        const std::uint64_t declared = head->content_length;
        if (!authorised || head->chunked_without_length) {
            // Answered before any body byte is sent; only a request without a body was read
            // to its end.
            answer = read_to_end(peer);
            closes_at_once = !answer.empty() && !head->chunked_without_length && declared == 0;
            if (!answer.empty()) check(status_of(answer) == (authorised ? 411 : 401), answer);
        } else if (rest.size() < declared) {
            // The body ends short: read to the peer's end, answered, and drained.
            send_in_pieces(peer, rest, piece);
            ::shutdown(peer, SHUT_WR);
            answer = read_to_end(peer);
            if (!answer.empty()) check(status_of(answer) != 0, answer);
        } else {
            // The body to its declared end and no further (what would follow could arrive
            // before or after the answer): read whole, closed at once.
            send_in_pieces(peer, rest.substr(0, static_cast<std::size_t>(declared)), piece);
            answer = read_to_end(peer);
            closes_at_once = !answer.empty();
            if (!answer.empty()) check(status_of(answer) != 0, answer);
        }
        // Only a head that is not UTF-8 gets no answer (and is drained).
        if (answer.empty()) check(!orvik::text::valid_utf8(bytes.substr(0, end + 4)), "no answer to a UTF-8 head");
    }
    if (closes_at_once) check(closed(peer) == *closes_at_once, *closes_at_once ? "lingered" : "closed at once");
    ::close(peer);
    orvik::async::block_on(s.rt, wait_done(done));
    if (head && ss::parse_path(head->path).kind == ss::RouteKind::SaveThumbnail) {
        std::error_code ec;
        std::filesystem::remove_all(s.data / "data", ec);
    }
    return 0;
}
