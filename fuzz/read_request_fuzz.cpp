// The control server's request reader on any bytes a peer can send, handed over in pieces of
// sizes taken from the input. Checks what must hold whatever the bytes: the reader never
// fails on complete input except with its own errors, the head it reads is the one the pure
// parser reads, and the body never exceeds the declared length.
//
// Input: byte 0 chooses the size of the pieces the peer writes (1 to 128 bytes, or 32 to
// 4096 in steps of 32; larger for inputs of more than a thousand pieces); the rest is what
// the peer sends before it closes its side. Inputs reach past the 1 MiB head limit
// (scripts/fuzz.sh passes the target's -max_len from fuzz/CMakeLists.txt).
//
// The peer is the other end of a sequenced-packet socket pair made for each input: every
// piece is one record, and a read takes at most one record, so the reads fall on the piece
// boundaries every time (a replayed input reads the same way) and no connection is set up
// through the loopback interface. A read asking for fewer bytes than a record holds drops
// the rest of it; the reader only does so for the last bytes of a body, which it cuts at
// the declared length anyway.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <source_location>
#include <string>
#include <string_view>

#include "control_framing/framing.hpp"
#include "control_framing/route_table.hpp"
#include "core/async.hpp"
#include "core/net.hpp"

namespace {

namespace ss = orvik::supervisor_server;
using namespace std::chrono_literals;
using orvik::async::Task;

// A property that failed names its line, and what was seen when given, before the run stops.
void check(bool ok, std::string_view seen = {}, std::source_location at = std::source_location::current()) {
    if (ok) return;
    if (!seen.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(seen.size()), seen.data());
    std::fprintf(stderr, "check failed: %s:%u\n", at.file_name(), static_cast<unsigned>(at.line()));
    std::abort();
}

// The size of the pieces: the one byte 0 chooses, larger for a large input, so that no input
// takes more than kMaxPieces reads.
constexpr std::size_t kMaxPieces = 1024;
std::size_t piece_size(std::uint8_t b, std::size_t bytes) {
    const std::size_t chosen = b < 128 ? std::size_t{b} + 1 : (std::size_t{b} - 127) * 32;
    return std::max(chosen, (bytes + kMaxPieces - 1) / kMaxPieces);
}

// Both ends of every connection on one loop of a runtime that lives for the run: a piece
// goes from the peer to the reader without passing between threads.
const orvik::async::Executor& loop() {
    static auto* rt = new orvik::async::Runtime({.task_threads = 1, .blocking_threads = 1, .loops = 1});
    static const orvik::async::Executor ex = rt->loop_executor();
    return ex;
}

// Runs `task` on the loop and waits for its value.
template <class T>
T run_on_loop(Task<T> task) {
    std::promise<T> done;
    auto value = done.get_future();
    orvik::async::spawn(loop(), [](Task<T> t, std::promise<T> d) -> Task<void> {
        d.set_value(co_await std::move(t));
    }(std::move(task), std::move(done)));
    return value.get();
}

// Writes the pieces, one record each, then ends its side. Stops when the reader has gone.
Task<void> send_in_pieces(orvik::net::Stream peer, std::string_view bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (!co_await peer.write_all(bytes.substr(at, piece))) co_return;
    }
    peer.shutdown_send();
}

Task<orvik::Result<ss::Request>> read_one(std::string_view bytes, std::size_t piece) {
    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0);
    auto reader = orvik::net::Stream::adopt(loop(), fds[0]);
    auto peer = orvik::net::Stream::adopt(loop(), fds[1]);
    check(reader && peer);
    orvik::async::TaskGroup writing;
    writing.spawn(loop(), send_in_pieces(std::move(*peer), bytes, piece), "fuzz peer");
    auto req = co_await ss::read_request(*reader, ss::Limits{});
    reader->close();
    check(co_await writing.wait(30s), "the peer did not end");
    co_return req;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t piece = piece_size(data[0], bytes.size());
    auto got = run_on_loop(read_one(bytes, piece));

    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) {
        check(!got && got.error().render() == "incomplete HTTP headers",
              got ? "a head without its end was read" : got.error().render());
        return 0;
    }
    // The reads stop at the first piece boundary at or past the limit: a head that ends
    // beyond it is never read, one that ends before it always is.
    const std::size_t reach = (ss::kHeadLimit + piece - 1) / piece * piece;
    if (end + 4 > reach) {
        check(!got && got.error().render() == "incomplete HTTP headers",
              got ? "a head past the limit was read" : got.error().render());
        return 0;
    }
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
    check(got->body ==
          after.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(after.size(), got->content_length))));
    // Whatever the target, the route table answers.
    (void)ss::parse_path(got->path);
    return 0;
}
