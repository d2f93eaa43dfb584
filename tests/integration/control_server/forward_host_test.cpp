// Forwarding to a Host whose answers the test writes byte by byte (testing::ScriptedHost):
// answers the Node.js stand-in does not give, from over-long bodies to framing faults.

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "control_server/routes.hpp"
#include "control_server/supervisor_server.hpp"
#include "core/net.hpp"
#include "support/control_server_env.hpp"
#include "support/scripted_host.hpp"
#include "support/stack_env.hpp"

namespace orvik::supervisor_server {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedHost;

class ForwardHostTest : public testing::ControlServerTest {
protected:
    // forward_http_streamed to the Host at `base` over a connection of our own, read by the
    // caller as it is written: what the caller got, and how the forwarding ended.
    struct Forwarded {
        testing::RawAnswer answer;
        Status status;
    };
    Forwarded streamed(std::string base, std::string method = "GET", std::string sub_path = "/",
                       HeaderList headers = {}, std::string body = {}) {
        return run([](std::string b, std::string m, std::string p, HeaderList h, std::string body,
                      Limits l) -> async::Task<Forwarded> {
            const auto ex = co_await async::this_executor();
            auto listener = net::Listener::bind(ex, "127.0.0.1:0");
            EXPECT_TRUE(listener);
            auto caller = co_await net::Stream::connect_loopback(*listener->local_port());
            auto served = co_await listener->accept();
            EXPECT_TRUE(caller && served);
            // Read as it comes: a long head does not fit the sockets' buffers.
            auto got = std::make_shared<std::string>();
            auto done = std::make_shared<std::atomic<bool>>(false);
            async::spawn(
                caller->executor(),
                [](net::Stream& c, std::shared_ptr<std::string> out,
                   std::shared_ptr<std::atomic<bool>> end) -> async::Task<void> {
                    std::array<char, 65536> buf;
                    for (;;) {
                        auto n = co_await c.read_some(buf);
                        if (!n || *n == 0) break;
                        out->append(buf.data(), *n);
                    }
                    *end = true;
                }(*caller, got, done),
                "caller");
            Forwarded out;
            out.status = co_await forward_http_streamed(*served, std::move(b), "key", std::move(m), std::move(p), h,
                                                        std::move(body), l);
            served->close();
            while (!*done) co_await async::sleep(1ms);
            out.answer = testing::parse_answer(std::move(*got));
            co_return out;
        }(std::move(base), std::move(method), std::move(sub_path), std::move(headers), std::move(body), limits_));
    }
};

// Sends `n` bytes of 'x' in 64 KiB pieces, chunked or not; false once the other end is gone.
bool send_body(int fd, std::size_t n, bool chunked) {
    const std::string piece(std::size_t{64} << 10, 'x');
    for (std::size_t sent = 0; sent < n;) {
        const std::size_t k = std::min(piece.size(), n - sent);
        const std::string_view bytes(piece.data(), k);
        if (chunked && !testing::send_all(fd, fmt::format("{:x}\r\n", k))) return false;
        if (!testing::send_all(fd, bytes)) return false;
        if (chunked && !testing::send_all(fd, "\r\n")) return false;
        sent += k;
    }
    return !chunked || testing::send_all(fd, "0\r\n\r\n");
}

// A command's answer is kept whole to be answered at once: one longer than the bound fails
// as a body that cannot be read, whether its length was announced or not, and the memory it
// takes stays at the bound.
TEST_F(ForwardHostTest, ACommandAnswerLongerThanTheBoundIs502) {
    constexpr std::size_t kBound = std::size_t{4} << 20;
    const std::string too_long = "read host response body: the answer's body is larger than 4194304 bytes";
    struct Case {
        std::string name;
        std::size_t bytes;
        bool chunked;
        std::string error;  // empty: the answer comes whole
    };
    const std::vector<Case> cases = {
        {"at the bound, sized", kBound, false, ""},
        {"at the bound, chunked", kBound, true, ""},
        {"64 MiB, sized", std::size_t{64} << 20, false, too_long},
        {"64 MiB, chunked", std::size_t{64} << 20, true, too_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHost host([&c](int fd, const ScriptedHost::Seen&) {
            const std::string framing =
                c.chunked ? "Transfer-Encoding: chunked" : fmt::format("Content-Length: {}", c.bytes);
            return testing::send_all(fd,
                                     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + framing + "\r\n\r\n") &&
                   send_body(fd, c.bytes, c.chunked);
        });
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        auto answer = run(http_post_json(host.url() + "/api/zelk/command", "key", "{}", limits_));
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        if (c.error.empty()) {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(answer->status, 200);
            EXPECT_EQ(answer->body.size(), c.bytes);
        } else {
            ASSERT_FALSE(answer) << answer->body.size() << " bytes kept";
            EXPECT_EQ(answer.error().render(), c.error);
            EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "kilobytes grown";
        }
    }
}

// A Host may send as many header lines as fit its 1 MiB head: they pass with all values of a
// name together, names in the order they first came, in time that grows with the head alone
// (bench/forward_head_bench.cpp measures it).
TEST_F(ForwardHostTest, AHeadOfManyNamesPassesWithEachNamesValuesTogether) {
    constexpr std::size_t kNames = 100000;
    std::string head = "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nContent-Length: 2\r\n";
    std::string expected =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n"
        "set-cookie: a=1\r\nset-cookie: b=2\r\nset-cookie: c=3\r\n";
    for (std::size_t i = 0; i < kNames; ++i) {
        head += fmt::format("X-{}:\r\n", i);
        expected += fmt::format("x-{}: \r\n", i);
        if (i == kNames / 2) head += "SET-COOKIE: b=2\r\nConnection: keep-alive\r\nX-1: again\r\n";
    }
    head += "set-cookie: c=3\r\n\r\nok";
    // X-1's second value joins its first.
    const std::string first_x1 = "x-1: \r\n";
    expected.insert(expected.find(first_x1) + first_x1.size(), "x-1: again\r\n");
    expected += "Transfer-Encoding: chunked\r\n\r\n";
    ScriptedHost host([&head](int fd, const ScriptedHost::Seen&) { return testing::send_all(fd, head); });
    const Forwarded f = streamed(host.url());
    ASSERT_TRUE(f.status) << f.status.error();
    const std::string& raw = f.answer.raw;
    const auto end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << raw.substr(0, 300);
    EXPECT_TRUE(testing::same_bytes(std::string_view(raw).substr(0, end + 4), expected));
    EXPECT_EQ(f.answer.dechunked(), "ok");
}

// The target of a request as the Host saw it.
std::string target_of(const ScriptedHost::Seen& seen) {
    const auto first = seen.request.find(' ');
    return seen.request.substr(first + 1, seen.request.find(' ', first + 1) - first - 1);
}

// The sub-path reaches the Host as the caller sent it, query and all, whatever its bytes:
// only those that cannot stand in a request line are refused, before anything is sent.
TEST_F(ForwardHostTest, TheSubPathIsTheHostsRequestTargetByteForByte) {
    const std::string refused =
        R"x({"error":"supervisor → host proxy failed: the request target holds a byte that cannot stand in a )x"
        R"x(request line (CR, LF, NUL, tab or blank)"})x";
    struct Case {
        std::string base;
        std::string sub_path;
        std::string seen;  // the Host's request target; empty: refused
    };
    ScriptedHost host([](int fd, const ScriptedHost::Seen&) {
        return testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    const std::string base = host.url();
    const std::vector<Case> cases = {
        {base, "/fwd/echo\\x", "/fwd/echo\\x"},
        {base, "/a?q=\"<x>\"&r=%2F#frag", "/a?q=\"<x>\"&r=%2F#frag"},
        {base, "/caf\xc3\xa9/\x7f\x01{}|^`", "/caf\xc3\xa9/\x7f\x01{}|^`"},
        {base + "//", "/x", "/x"},
        {base + "/prefix/", "/x?y", "/prefix/x?y"},
        {base, "/a b", ""},
        {base, "/a\r\nX-Injected: 1", ""},
        {base, std::string("/a\0b", 4), ""},
        {base, "/a\tb", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.sub_path));
        const std::size_t before = host.requests().size();
        const Forwarded f = streamed(c.base, "GET", c.sub_path);
        EXPECT_TRUE(f.status) << f.status.error();
        if (c.seen.empty()) {
            EXPECT_EQ(f.answer.status, 502) << f.answer.raw;
            EXPECT_EQ(f.answer.body, refused);
            EXPECT_EQ(host.requests().size(), before);
            continue;
        }
        EXPECT_EQ(f.answer.status, 200) << f.answer.raw;
        ASSERT_EQ(host.requests().size(), before + 1);
        EXPECT_EQ(target_of(host.requests().back()), c.seen);
    }
}

// Answers that carry no body go without a chunked one: a 1xx (the Host switched protocols)
// with no framing at all, and its connection is not used again; 204, 304 and any answer to
// HEAD with a length of 0.
TEST_F(ForwardHostTest, AnswersWithoutABodyAreSentWithoutAChunkedOne) {
    struct Case {
        std::string method;
        std::string host_answer;
        std::string sent;  // what the caller gets, whole
    };
    const std::string fixed = "Content-Type: application/octet-stream\r\nConnection: close\r\n";
    const std::vector<Case> cases = {
        {"GET", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: Upgrade\r\nX-A: 1\r\n\r\n",
         "HTTP/1.1 101 OK\r\n" + fixed + "x-a: 1\r\n\r\n"},
        {"GET", "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n",
         "HTTP/1.1 204 No Content\r\n" + fixed + "x-a: 1\r\nContent-Length: 0\r\n\r\n"},
        {"GET", "HTTP/1.1 304 Not Modified\r\n\r\n",
         "HTTP/1.1 304 Not Modified\r\n" + fixed + "Content-Length: 0\r\n\r\n"},
        {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + fixed + "Content-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host_answer.substr(0, c.host_answer.find('\r')));
        ScriptedHost host([&c](int fd, const ScriptedHost::Seen& seen) {
            return testing::send_all(fd, target_of(seen) == "/next" ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                                                                    : c.host_answer);
        });
        const Forwarded f = streamed(host.url(), c.method, "/");
        EXPECT_TRUE(f.status) << f.status.error();
        EXPECT_EQ(f.answer.raw, c.sent);
        // The connection stays for the next request, unless it now speaks another protocol.
        EXPECT_EQ(streamed(host.url(), "GET", "/next").answer.dechunked(), "ok");
        ASSERT_EQ(host.requests().size(), 2u);
        EXPECT_EQ(host.requests().back().connection, c.host_answer.starts_with("HTTP/1.1 101") ? 1 : 0);
    }
}

// A kept connection carries the next request only when the Host's answer on it ended where
// its framing said and nothing came after: otherwise the Host is out of step with its answers,
// and that connection and every other one kept to it are closed, so that no request reads
// what was meant for another.
TEST_F(ForwardHostTest, AHostOutOfStepWithItsAnswersLosesItsKeptConnections) {
    const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";
    const auto pause = [] { std::this_thread::sleep_for(50ms); };
    struct Case {
        std::string name;
        std::function<void(int fd)> answer;  // the Host's answer to the odd request
        int status;
        std::optional<std::string> body;  // the caller's body, dechunked; none: cut short
        bool bytes_while_idle = false;    // the odd bytes come after the answer, on the idle connection
    };
    const std::vector<Case> cases = {
        // The head alone first, so that the body goes on past the parser, read to its length.
        {"bytes after a sized body",
         [&](int fd) {
             testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
             pause();
             testing::send_all(fd, "hello" + forged);
         },
         200, "hello"},
        {"bytes after a chunked body",
         [&](int fd) {
             testing::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
             pause();
             testing::send_all(fd, "0\r\n\r\n" + forged);
         },
         200, "hello"},
        {"a body after a 204", [&](int fd) { testing::send_all(fd, "HTTP/1.1 204 No Content\r\n\r\n" + forged); }, 204,
         std::nullopt},
        {"a malformed chunk",
         [&](int fd) {
             testing::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
             pause();
             testing::send_all(fd, "zz\r\n");
         },
         200, std::nullopt},
        {"bytes on the idle connection",
         [&](int fd) {
             testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
             pause();
             testing::send_all(fd, forged);
         },
         200, "hello", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two requests held until both have come leave two kept connections (0 and 1).
        std::mutex m;
        std::condition_variable cv;
        int held = 0;
        std::atomic<bool> odd_done{false};
        ScriptedHost host([&](int fd, const ScriptedHost::Seen& seen) {
            const std::string target = target_of(seen);
            if (target == "/hold") {
                std::unique_lock lock(m);
                ++held;
                cv.notify_all();
                cv.wait_for(lock, 60s, [&] { return held >= 2; });
                return testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nheld");
            }
            if (target == "/odd") {
                c.answer(fd);
                odd_done = true;
                return true;
            }
            return testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
        });
        std::thread second([&] { EXPECT_EQ(streamed(host.url(), "GET", "/hold").answer.dechunked(), "held"); });
        EXPECT_EQ(streamed(host.url(), "GET", "/hold").answer.dechunked(), "held");
        second.join();
        ASSERT_EQ(host.connections(), 2);

        // The odd answer comes on one of them and reaches the caller as far as it goes.
        const Forwarded odd = streamed(host.url(), "GET", "/odd");
        EXPECT_TRUE(odd.status) << odd.status.error();
        EXPECT_EQ(odd.answer.status, c.status) << odd.answer.raw;
        EXPECT_EQ(odd.answer.dechunked(), c.body) << odd.answer.raw;
        ASSERT_TRUE(testing::wait_until([&] { return odd_done.load(); }));
        // When the odd bytes come after the answer, the next request finds them.
        const auto next = [&] {
            const Forwarded f = streamed(host.url(), "GET", "/next");
            EXPECT_EQ(f.answer.dechunked(), "next") << f.answer.raw;
            EXPECT_EQ(host.requests().back().connection, 2) << "the next request went on a kept connection";
        };
        if (c.bytes_while_idle) next();
        EXPECT_TRUE(testing::wait_until([&] { return host.closed_by_peer(0) && host.closed_by_peer(1); }))
            << "connections closed: " << host.closed_by_peer(0) << " " << host.closed_by_peer(1);
        if (!c.bytes_while_idle) next();
    }
}

}  // namespace
}  // namespace orvik::supervisor_server
