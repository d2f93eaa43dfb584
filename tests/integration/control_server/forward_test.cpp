// Forwarding to a running project's Host over real sockets: a project stack is started with
// the Host stand-in, and /forward_cmd/ and /forward_http/ are called through the control
// server. Every answer and every log line of a test is searched for the project's key.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "control_server/routes.hpp"
#include "control_server/supervisor_server.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/testing.hpp"
#include "stacks/project_config.hpp"
#include "support/control_server_env.hpp"
#include "support/stack_env.hpp"

namespace orvik::supervisor_server {
namespace {

using namespace std::chrono_literals;
using testing::RawAnswer;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kDecryptedBy = ORVIK_DECRYPTED_BY;

class ForwardTest : public testing::ControlServerTest {
protected:
    ForwardTest() { timings_.project = testing::stack_timings(); }

    void SetUp() override {
        capture_.emplace();
        ControlServerTest::SetUp();
        if (::testing::Test::HasFatalFailure()) return;
        auto cfg =
            run(sup_->unguarded().create_project(app_, "p1", "Project one", "p1", key_, std::nullopt, std::nullopt));
        ASSERT_TRUE(cfg) << cfg.error();
        testing::seed_project(rt_, app_, *cfg);
        auto started = call("POST", "/start_project/p1");
        ASSERT_EQ(started.status, 200) << started.raw;
        host_port_ = cfg->host_port;
        const auto running = sup_->unguarded().running("p1");
        ASSERT_TRUE(running);
        host_port_ = running->unguarded().host_port();
    }

    void TearDown() override {
        ControlServerTest::TearDown();
        // The key reached the Host (the stand-in checks it) but no answer and no log line.
        for (const auto& a : answers_) EXPECT_EQ(a.find(key_), std::string::npos) << a;
        for (const auto& line : capture_->lines()) EXPECT_EQ(line.find(key_), std::string::npos) << line;
        capture_.reset();
    }

    RawAnswer forward(std::string_view method, std::string_view target, std::string_view body = {},
                      const std::vector<std::string>& extra_lines = {}) {
        RawAnswer a = call(method, target, body, extra_lines);
        answers_.push_back(a.raw);
        return a;
    }

    // The Host stand-in's echo of a request.
    struct Echo {
        std::string method;
        std::string url;
        Pairs headers;
        std::string body;
    };
    static std::optional<Echo> echo_of(const std::string& body) {
        auto j = nlohmann::json::parse(body, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("headers")) return std::nullopt;
        Echo e{j["method"], j["url"], {}, j["body"]};
        const auto& raw = j["headers"];
        for (std::size_t i = 0; i + 1 < raw.size(); i += 2) e.headers.emplace_back(raw[i], raw[i + 1]);
        return e;
    }
    // The headers without the ones the HTTP client adds for framing and content negotiation.
    static Pairs without_client_headers(const Pairs& headers) {
        Pairs out;
        for (const auto& [n, v] : headers) {
            if (n == "Accept" || n == "Content-Length") continue;
            out.emplace_back(n, v);
        }
        return out;
    }

    // forward_http_streamed on its own, over a connection of our own to the Host at `base`:
    // the raw answer it wrote.
    std::string streamed(std::string base, Limits limits, HostGone host_gone = {}) {
        return run([](std::string b, std::string key, Limits l, HostGone gone) -> async::Task<std::string> {
            const auto ex = co_await boost::asio::this_coro::executor;
            auto listener = net::Listener::bind(ex, "127.0.0.1:0");
            EXPECT_TRUE(listener);
            auto port = listener->local_port();
            auto client = co_await net::Stream::connect_loopback(*port);
            auto server = co_await listener->accept();
            EXPECT_TRUE(client && server);
            auto st = co_await forward_http_streamed(*server, std::move(b), std::move(key), "GET", "/fwd/echo?z=1", {},
                                                     "", l, std::move(gone));
            EXPECT_TRUE(st) << st.error();
            server->close();
            std::string got;
            std::array<char, 4096> buf;
            for (;;) {
                auto n = co_await client->read_some(buf);
                if (!n || *n == 0) break;
                got.append(buf.data(), *n);
            }
            co_return got;
        }(std::move(base), key_, limits, std::move(host_gone)));
    }

    const std::string key_ = "zelk-" + project_config::random_hex(16);
    std::uint16_t host_port_ = 0;
    std::vector<std::string> answers_;
    std::optional<log::Capture> capture_;
};

// This process's TCP connections to 127.0.0.1:`port` that are still open on our side
// (established, or ended by the other side only), as /proc/net/tcp shows them.
int our_open_connections_to(std::uint16_t port) {
    std::set<std::string> ours;  // inodes of our sockets
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
        if (!link_ec && target.starts_with("socket:[") && target.ends_with("]"))
            ours.insert(target.substr(8, target.size() - 9));
    }
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column names
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // 0100007F:<port in hex>; 01 established, 08 close-wait.
        if (remote != fmt::format("0100007F:{:04X}", port) || !ours.contains(inode)) continue;
        if (state == "01" || state == "08") ++n;
    }
    return n;
}

class ForwardStallTest : public ForwardTest {
protected:
    ForwardStallTest() {
        // Short limits for the Host made to hang (it stalls for 10 s); the requests that
        // succeed meet them with room to spare on a loaded machine.
        limits_.proxy_read = 3s;
        limits_.cmd_total = 3s;
    }
};

// ---------------------------------------------------------------------------------------
// /forward_http/

TEST_F(ForwardTest, TargetsReachTheHostPathWithTheQuery) {
    struct Case {
        std::string target;
        int status;
        std::string host_url;  // empty: the answer is the control server's own
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/forward_http/p1/fwd/echo?x=1&y=2", 200, "/fwd/echo?x=1&y=2", ""},
        {"/forward_http/p1", 200, "/", ""},
        {"/forward_http/p1/", 200, "/", ""},
        {"/forward_http/p1/fwd/echo/a%20b?q=%2F", 200, "/fwd/echo/a%20b?q=%2F", ""},
        {"/forward_http/p1/fwd/echo\\x?a=<b>", 200, "/fwd/echo\\x?a=<b>", ""},
        {"/forward_http/p1?x=1", 404, "", R"({"error":"project not running"})"},
        {"/forward_http/", 404, "", R"({"error":"project not running"})"},
        {"/forward_http/p2/fwd/echo", 404, "", R"({"error":"project not running"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto a = forward("GET", c.target);
        EXPECT_EQ(a.status, c.status) << a.raw;
        if (c.host_url.empty()) {
            EXPECT_EQ(a.body, c.body);
            EXPECT_EQ(a.header("Content-Length"), std::to_string(c.body.size()));
            continue;
        }
        EXPECT_EQ(a.header("Transfer-Encoding"), "chunked");
        EXPECT_TRUE(a.chunked_complete()) << a.raw;
        auto body = a.dechunked();
        ASSERT_TRUE(body) << a.raw;
        auto echo = echo_of(*body);
        ASSERT_TRUE(echo) << *body;
        EXPECT_EQ(echo->url, c.host_url);
    }
}

TEST_F(ForwardTest, RequestHeadersAreFilteredAndTheProgramsAddedInOrder) {
    const std::vector<std::string> lines = {
        "X-Zelk-Key: caller-key",
        "HOST: elsewhere.example",
        "accept-encoding: gzip",
        "X-Custom: one",
        "Connection: keep-alive",
        "Keep-Alive: timeout=5",
        "TE: trailers",
        "Upgrade: h2c",
        "Proxy-Connection: keep-alive",
        "x-custom: two",
        "x-zelk-key: another",
        "Cookie: a=b",
        "AUTHORIZATION: Basic eDp5",
        "transfer-encoding: chunked",
        "Accept: text/html",
        "X-Orvik-Decrypted-By: caller",
        "x-orvik-decrypted-by: another",
    };
    auto a = forward("POST", "/forward_http/p1/fwd/echo", "the body", lines);
    ASSERT_EQ(a.status, 200) << a.raw;
    auto echo = echo_of(a.dechunked().value_or(""));
    ASSERT_TRUE(echo) << a.raw;
    EXPECT_EQ(echo->method, "POST");
    EXPECT_EQ(echo->body, "the body");
    // request_text adds "Host: t" and the bearer line first; both stay behind. The added
    // Host takes the place of the derived one, at the head of the request's headers.
    const Pairs expected = {
        {"Host", "localhost"},
        {"X-Custom", "one"},
        {"x-custom", "two"},
        {"Cookie", "a=b"},
        {"X-Zelk-Key", "<project key>"},
        {"x-orvik-decrypted-by", std::string(kDecryptedBy)},
    };
    EXPECT_EQ(without_client_headers(echo->headers), expected);
    // The caller's Accept passes; the body's length is the client's own.
    const Pairs& got = echo->headers;
    EXPECT_NE(std::find(got.begin(), got.end(), std::pair<std::string, std::string>{"Accept", "text/html"}), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), std::pair<std::string, std::string>{"Content-Length", "8"}), got.end());

    // Without an Accept of its own the request asks for */*; no User-Agent is added.
    auto plain = forward("GET", "/forward_http/p1/fwd/echo");
    auto plain_echo = echo_of(plain.dechunked().value_or(""));
    ASSERT_TRUE(plain_echo) << plain.raw;
    Pairs accept;
    for (const auto& h : plain_echo->headers) {
        if (h.first == "Accept" || h.first == "User-Agent") accept.push_back(h);
    }
    EXPECT_EQ(accept, (Pairs{{"Accept", "*/*"}}));
}

TEST_F(ForwardTest, InvalidRequestHeadersAreRefusedBeforeSending) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Bad Name: v", "invalid request header name"},
        {"X-Nul: a" + std::string(1, '\0') + "b", "invalid value for request header X-Nul"},
        {"X-Lf: a\nb", "invalid value for request header X-Lf"},
    };
    for (const auto& [line, error] : cases) {
        SCOPED_TRACE(error);
        auto a = forward("GET", "/forward_http/p1/fwd/echo", {}, {line});
        EXPECT_EQ(a.status, 502) << a.raw;
        EXPECT_EQ(a.body, nlohmann::json({{"error", "supervisor → host proxy failed: " + error}}).dump());
    }
    EXPECT_TRUE(capture_->contains("forward_http failed"));
}

TEST_F(ForwardTest, MethodsReachTheHost) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"PUT", "PUT"},   {"DELETE", "DELETE"}, {"PATCH", "PATCH"}, {"OPTIONS", "OPTIONS"},
        {"POST", "POST"}, {"PURGE", "PURGE"},   {"GET", "GET"},     {"G(T", "GET"},
    };
    for (const auto& [sent, seen] : cases) {
        SCOPED_TRACE(sent);
        auto a = forward(sent, "/forward_http/p1/fwd/echo", "x");
        ASSERT_EQ(a.status, 200) << a.raw;
        auto echo = echo_of(a.dechunked().value_or(""));
        ASSERT_TRUE(echo) << a.raw;
        EXPECT_EQ(echo->method, seen);
        EXPECT_EQ(echo->body, "x");
    }
    // An empty body sends none.
    auto empty = forward("PUT", "/forward_http/p1/fwd/echo");
    auto echo = echo_of(empty.dechunked().value_or(""));
    ASSERT_TRUE(echo) << empty.raw;
    EXPECT_EQ(echo->body, "");
}

TEST_F(ForwardTest, NoBodyAnswersCarryContentLengthZero) {
    struct Case {
        std::string method;
        std::string target;
        std::optional<int> status;  // none: whatever the Host makes of the method
    };
    const std::vector<Case> cases = {
        {"GET", "/forward_http/p1/fwd/status?code=204", 204}, {"GET", "/forward_http/p1/fwd/status?code=304", 304},
        {"HEAD", "/forward_http/p1/fwd/big?bytes=5000", 200}, {"head", "/forward_http/p1/fwd/echo", std::nullopt},
        {"Head", "/forward_http/p1/fwd/echo", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto a = forward(c.method, c.target);
        if (c.status) {
            EXPECT_EQ(a.status, *c.status) << a.raw;
        }
        EXPECT_GT(a.status, 0) << a.raw;
        EXPECT_EQ(a.header("Content-Length"), "0") << a.raw;
        EXPECT_FALSE(a.header("Transfer-Encoding"));
        EXPECT_EQ(a.body, "");
    }
}

TEST_F(ForwardTest, AnswerHeadIsFilteredAndBodiesAreRechunkedPieceByPiece) {
    // The Host's own chunking, content-encoding, a byte above 126 and a trailer.
    auto a = forward("GET", "/forward_http/p1/fwd/raw?case=chunked");
    ASSERT_EQ(a.status, 200) << a.raw;
    const auto head_end = a.raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(a.raw.substr(0, head_end + 4),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
              "x-keep: yes\r\nx-keep: again\r\nset-cookie: a=1\r\nset-cookie: b=2\r\n"
              "Transfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(a.body, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");  // trailer dropped

    // Empty pieces give no chunk; the body still ends with its last chunk.
    auto pieces = forward("GET", "/forward_http/p1/fwd/pieces");
    EXPECT_EQ(pieces.body, "3\r\none\r\n3\r\ntwo\r\n5\r\nthree\r\n0\r\n\r\n") << pieces.raw;

    // A Content-Length body leaves without its length, re-chunked.
    auto sized = forward("GET", "/forward_http/p1/fwd/big?bytes=300000");
    ASSERT_EQ(sized.status, 200) << sized.raw.substr(0, 400);
    EXPECT_FALSE(sized.header("Content-Length"));
    EXPECT_EQ(sized.header("Content-Type"), "application/octet-stream");
    EXPECT_TRUE(testing::same_bytes(sized.dechunked().value_or(""), std::string(300000, 'x')));

    struct Case {
        std::string target;
        std::string status_line;
        std::string content_type;
    };
    const std::vector<Case> cases = {
        // No content type: octet-stream.
        {"/forward_http/p1/fwd/status?code=200", "HTTP/1.1 200 OK", "application/octet-stream"},
        // A code outside the reason table gets "OK"; a byte above 126 in the type: octet-stream.
        {"/forward_http/p1/fwd/raw?case=teapot", "HTTP/1.1 418 OK", "application/octet-stream"},
        // Present but empty.
        {"/forward_http/p1/fwd/raw?case=empty-type", "HTTP/1.1 200 OK", ""},
        {"/forward_http/p1/fwd/status?code=403&ctype=application/json", "HTTP/1.1 403 Forbidden", "application/json"},
        // Redirects are passed back as the Host sent them.
        {"/forward_http/p1/fwd/redirect?to=cross", "HTTP/1.1 302 Found", "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = forward("GET", c.target);
        EXPECT_TRUE(
            r.raw.starts_with(c.status_line + "\r\nContent-Type: " + c.content_type + "\r\nConnection: close\r\n"))
            << r.raw;
        EXPECT_FALSE(r.header("Keep-Alive"));
        EXPECT_TRUE(r.chunked_complete()) << r.raw;
    }
    auto moved = forward("GET", "/forward_http/p1/fwd/redirect?to=cross");
    EXPECT_EQ(moved.header("location"), fmt::format("http://localhost:{}/fwd/echo", host_port_));
    EXPECT_EQ(moved.dechunked(), "moved");
}

// A caller that leaves in the middle of an endless body: the write to it fails, and the
// transfer from the Host ends with it.
TEST_F(ForwardTest, ACallerThatLeavesMidBodyEndsTheHostTransfer) {
    const int fd = testing::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::send_all(fd, testing::request_text("GET", "/forward_http/p1/fwd/big?bytes=0", server_.token)));
    const std::string got = testing::read_all(fd, std::size_t{1} << 20);
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 300);
    EXPECT_GE(our_open_connections_to(host_port_), 1);
    ::close(fd);  // with unread bytes: the server's next write fails
    EXPECT_TRUE(testing::wait_until([&] { return our_open_connections_to(host_port_) == 0; }))
        << our_open_connections_to(host_port_) << " connection(s) to the Host still open";
}

class ForwardWriteLimitTest : public ForwardTest {
protected:
    // Short, for the one step made to hang (a caller that stops reading); the answers that
    // are read meet it with room to spare.
    ForwardWriteLimitTest() { limits_.write_idle = 2s; }
};

// A caller that stays connected and never reads a long body: once the system's buffers are
// full, no write makes progress for the write limit, and the connection and the transfer
// from the Host end. Both ways a body goes out: an endless one piece by piece through this
// process, a sized one (1 GiB) spliced from the Host's socket.
TEST_F(ForwardWriteLimitTest, ACallerThatNeverReadsIsDroppedWithTheHostTransfer) {
    for (const std::string target : {"/forward_http/p1/fwd/big?bytes=0", "/forward_http/p1/fwd/big?bytes=1073741824"}) {
        SCOPED_TRACE(target);
        auto timed_out = [&] {
            const auto lines = capture_->lines();
            return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                return l.find("Connection timed out") != std::string::npos;
            });
        };
        const auto before = timed_out();
        const int fd = testing::connect_loopback(port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(testing::send_all(fd, testing::request_text("GET", target, server_.token)));
        EXPECT_TRUE(testing::wait_until([&] { return timed_out() > before; }))
            << ::testing::PrintToString(capture_->lines());
        EXPECT_TRUE(testing::wait_until([&] { return our_open_connections_to(host_port_) == 0; }))
            << our_open_connections_to(host_port_) << " connection(s) to the Host still open";
        // What was sent before ends short of the body's end: the connection is closed (read
        // up to a bound, should it go on).
        const std::string got = testing::read_all(fd, std::size_t{64} << 20);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 300);
        EXPECT_FALSE(got.ends_with("0\r\n\r\n"));
        EXPECT_LT(got.size(), std::size_t{64} << 20);
        ::close(fd);
    }
}

TEST_F(ForwardTest, StreamedBaseAddressAndRefusedConnections) {
    // forward_http_streamed on its own: a base address with trailing slashes, then a Host
    // address where nothing listens.
    auto slashes = testing::parse_answer(streamed(fmt::format("http://127.0.0.1:{}//", host_port_), limits_));
    answers_.push_back(slashes.raw);
    auto echo = echo_of(slashes.dechunked().value_or(""));
    ASSERT_TRUE(echo) << slashes.raw;
    EXPECT_EQ(echo->url, "/fwd/echo?z=1");

    auto free_port = net::pick_free_port();
    ASSERT_TRUE(free_port);
    auto refused = testing::parse_answer(streamed(fmt::format("http://127.0.0.1:{}", *free_port), limits_));
    answers_.push_back(refused.raw);
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(refused.body,
              fmt::format(R"x({{"error":"supervisor → host proxy failed: Failed to connect to 127.0.0.1 )x"
                          R"x(port {}: Connection refused (os error 111)"}})x",
                          *free_port));
    EXPECT_TRUE(capture_->contains("forward_http failed"));
}

TEST_F(ForwardTest, AHostThatGaveNoAnswerIsAskedWhetherItHasEnded) {
    // The question is asked only when the Host gave no answer; a Host that has ended is a
    // project that does not run, one that still runs a failed proxy.
    auto free_port = net::pick_free_port();
    ASSERT_TRUE(free_port);
    struct Case {
        std::string name;
        std::uint16_t port;
        bool ended;
        int status;
        bool asked;
    };
    // clang-format off: one case per row
    const std::vector<Case> cases = {
        {"answering Host said to have ended", host_port_, true, 200, false},
        {"refused, ended", *free_port, true, 404, true},
        {"refused, still running", *free_port, false, 502, true},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto asked = std::make_shared<std::atomic<int>>(0);
        HostGone gone = [asked, ended = c.ended]() -> Task<bool> {
            ++*asked;
            co_return ended;
        };
        auto a = testing::parse_answer(streamed(fmt::format("http://127.0.0.1:{}", c.port), limits_, std::move(gone)));
        answers_.push_back(a.raw);
        EXPECT_EQ(a.status, c.status) << a.raw;
        EXPECT_EQ(asked->load(), c.asked ? 1 : 0);
        if (c.status == 404) EXPECT_EQ(a.body, R"({"error":"project not running"})") << a.raw;
        if (c.status == 502) EXPECT_TRUE(a.body.starts_with(R"({"error":"supervisor → host proxy failed: )")) << a.raw;
    }
}

TEST_F(ForwardTest, ARequestRightAfterTheHostDiedIsAnsweredAsNotRunning) {
    ASSERT_EQ(forward("GET", "/forward_http/p1/fwd/echo").status, 200);
    const auto running = sup_->unguarded().running("p1");
    ASSERT_TRUE(running);
    const int host_pid = testing::pid_of(running->unguarded().host());
    ASSERT_GT(host_pid, 0);
    ASSERT_EQ(::kill(host_pid, SIGKILL), 0);
    ASSERT_TRUE(testing::wait_until([&] { return !running->unguarded().host_alive(); }));
    // The project stays in the table; both routes answer at once as for one that does not run.
    const Pairs requests = {{"GET", "/forward_http/p1/fwd/echo"}, {"POST", "/forward_cmd/p1"}};
    for (const auto& [method, target] : requests) {
        auto a = forward(method, target, method == "POST" ? "{}" : "");
        EXPECT_EQ(a.status, 404) << target << "\n" << a.raw;
        EXPECT_EQ(a.body, R"({"error":"project not running"})") << a.raw;
    }
    EXPECT_FALSE(capture_->contains("forward_http failed"));
}

// After its Host has died, a project is answered "project not running" by both routes, and
// nothing reaches another server that took the Host's port meanwhile: it would be handed the
// project's key. (The step made to hang, should a request reach that server, ends at the
// short read limit.)
TEST_F(ForwardStallTest, ADeadHostsPortTakenByAnotherServerIsNeverReached) {
    ASSERT_EQ(forward("GET", "/forward_http/p1/fwd/echo").status, 200);  // a connection kept to the Host
    const auto running = sup_->unguarded().running("p1");
    ASSERT_TRUE(running);
    const int host_pid = testing::pid_of(running->unguarded().host());
    ASSERT_GT(host_pid, 0);
    ASSERT_EQ(::kill(host_pid, SIGKILL), 0);
    ASSERT_TRUE(testing::wait_until([&] { return !running->unguarded().host_alive(); }));
    EXPECT_TRUE(testing::wait_until([&] { return !running->unguarded().host_seen_alive(); }))
        << "the Host's end was never noticed";

    struct Socket {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ~Socket() { ::close(fd); }
    } other;
    ASSERT_GE(other.fd, 0);
    const int one = 1;
    ::setsockopt(other.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(host_port_);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << errno;
    ASSERT_EQ(::listen(other.fd, 16), 0);

    const Pairs requests = {{"GET", "/forward_http/p1/fwd/echo"}, {"POST", "/forward_cmd/p1"}};
    for (const auto& [method, target] : requests) {
        auto a = forward(method, target, method == "POST" ? "{}" : "");
        EXPECT_EQ(a.status, 404) << target << "\n" << a.raw;
        EXPECT_EQ(a.body, R"({"error":"project not running"})") << a.raw;
    }
    const int reached = ::accept4(other.fd, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_LT(reached, 0) << "a request reached the server on the dead Host's port";
    if (reached >= 0) ::close(reached);
}

TEST_F(ForwardTest, AConnectThatNeverCompletesEndsAtTheConnectLimit) {
    EXPECT_EQ(Limits{}.proxy_connect, 10s);

    // A Host address that never accepts: a listener whose backlog is full, so that further
    // connects hang. The first connect fits in the backlog (no short limit for it); after it,
    // a short limit for each until one hangs.
    struct Socket {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ~Socket() { ::close(fd); }
    } listening;
    ASSERT_GE(listening.fd, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(::bind(listening.fd, reinterpret_cast<const sockaddr*>(&at), len), 0);
    ASSERT_EQ(::listen(listening.fd, 0), 0);
    ASSERT_EQ(::getsockname(listening.fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
    const std::uint16_t port = ntohs(at.sin_port);
    const net::tcp::endpoint host{boost::asio::ip::address_v4::loopback(), port};
    std::vector<net::tcp::socket> fillers;
    auto first = run(net::connect(host, 60s));
    ASSERT_TRUE(first) << first.error();
    fillers.push_back(std::move(*first));
    bool hangs = false;
    for (int i = 0; i < 8 && !hangs; ++i) {
        auto more = run(net::connect(host, 200ms));
        if (more) {
            fillers.push_back(std::move(*more));
        } else {
            hangs = true;
        }
    }
    ASSERT_TRUE(hangs);

    // The connect limit ends the request, well before the read limit would.
    Limits limits = limits_;
    limits.proxy_connect = 500ms;
    auto timed_out = testing::parse_answer(streamed(fmt::format("http://127.0.0.1:{}", port), limits));
    answers_.push_back(timed_out.raw);
    EXPECT_EQ(timed_out.status, 502) << timed_out.raw;
    EXPECT_TRUE(timed_out.body.starts_with(R"({"error":"supervisor → host proxy failed: )")) << timed_out.raw;
    // curl words the same limit in several ways, depending on which of its timers notices
    // first (on a loaded machine, with the time it actually took): any of them will do.
    const auto says = [&](std::string_view text) { return timed_out.body.find(text) != std::string::npos; };
    const bool connect_limit =
        (says(fmt::format("Failed to connect to 127.0.0.1 port {}", port)) && says("Timeout was reached")) ||
        says("Connection timeout after ") || says("Connection timed out after ");
    EXPECT_TRUE(connect_limit) << timed_out.raw;
    EXPECT_TRUE(capture_->contains("forward_http failed"));
}

TEST_F(ForwardTest, AForwardDuringAStartWaitsForTheStartThenGoesThrough) {
    ASSERT_EQ(call("POST", "/stop_project/p1").status, 200);
    auto stopped = forward("GET", "/forward_http/p1/fwd/echo");
    EXPECT_EQ(stopped.body, R"({"error":"project not running"})") << stopped.raw;

    // The start holds the machine supervisor's lock for the whole start of the stack.
    std::atomic<bool> start_answered{false};
    testing::RawAnswer started;
    std::thread starter([&] {
        started = call("POST", "/start_project/p1");
        start_answered = true;
    });
    const bool start_holds_lock = saw_supervisor_locked(start_answered);
    // Sent while the project is not running yet: answered once the start is done.
    auto during = start_holds_lock ? forward("GET", "/forward_http/p1/fwd/echo?during=start") : testing::RawAnswer{};
    starter.join();
    ASSERT_TRUE(start_holds_lock) << "the start ended before it was seen holding the lock";
    ASSERT_EQ(started.status, 200) << started.raw;
    EXPECT_EQ(during.status, 200) << during.raw;
    auto echo = echo_of(during.dechunked().value_or(""));
    ASSERT_TRUE(echo) << during.raw;
    EXPECT_EQ(echo->url, "/fwd/echo?during=start");
}

TEST_F(ForwardTest, AStoppedHostsConnectionsAreClosedAndItsRestartOnAMovedPortIsReached) {
    const std::uint16_t old_port = host_port_;
    auto first = forward("GET", "/forward_http/p1/fwd/echo?n=1");
    ASSERT_EQ(first.status, 200) << first.raw;
    // The forwarding client keeps its connection to the Host for the next request.
    EXPECT_GE(our_open_connections_to(old_port), 1);

    // A command in flight when its Host's connections are dropped still gets its answer; its
    // connection closes when it ends, with the idle one.
    std::thread command([&] {
        auto late = forward("POST", "/forward_cmd/p1", R"({"stall_head_ms":3000})");
        EXPECT_EQ(late.status, 200) << late.raw;
    });
    EXPECT_TRUE(testing::wait_until([&] { return our_open_connections_to(old_port) >= 2; }))
        << "the command never reached the Host";
    drop_host_connections(fmt::format("http://127.0.0.1:{}", old_port));
    command.join();
    EXPECT_TRUE(testing::wait_until([&] { return our_open_connections_to(old_port) == 0; }, 60s))
        << our_open_connections_to(old_port) << " connection(s) to the Host still open after the drop";
    auto again = forward("POST", "/forward_cmd/p1", "{}");
    EXPECT_EQ(again.status, 200) << again.raw;

    ASSERT_EQ(call("POST", "/stop_project/p1").status, 200);
    EXPECT_TRUE(testing::wait_until([&] { return our_open_connections_to(old_port) == 0; }, 60s))
        << our_open_connections_to(old_port) << " connection(s) to the stopped Host still open";

    // Another program takes the old port: the next start moves the Host elsewhere.
    auto squatter = net::Listener::bind(rt_.executor(), fmt::format("127.0.0.1:{}", old_port));
    ASSERT_TRUE(squatter) << squatter.error();
    auto restarted = call("POST", "/start_project/p1");
    ASSERT_EQ(restarted.status, 200) << restarted.raw;
    const auto running = sup_->unguarded().running("p1");
    ASSERT_TRUE(running);
    EXPECT_NE(running->unguarded().host_port(), old_port);

    auto second = forward("GET", "/forward_http/p1/fwd/echo?n=2");
    ASSERT_EQ(second.status, 200) << second.raw;
    auto echo = echo_of(second.dechunked().value_or(""));
    ASSERT_TRUE(echo) << second.raw;
    EXPECT_EQ(echo->url, "/fwd/echo?n=2");
    EXPECT_EQ(our_open_connections_to(old_port), 0);
}

TEST_F(ForwardStallTest, LateHeadIs502AndAMidBodyStallEndsWithoutTheLastChunk) {
    auto late = forward("GET", "/forward_http/p1/fwd/stall-head?ms=10000");
    EXPECT_EQ(late.status, 502) << late.raw;
    EXPECT_EQ(late.body, R"({"error":"supervisor → host proxy failed: no response head within 3s"})");
    EXPECT_TRUE(capture_->contains("forward_http failed"));

    auto stalled = forward("GET", "/forward_http/p1/fwd/stall-body");
    EXPECT_EQ(stalled.status, 200) << stalled.raw;
    EXPECT_EQ(stalled.body, "5\r\nfirst\r\n");
    EXPECT_FALSE(stalled.chunked_complete());
    EXPECT_TRUE(capture_->contains("forward_http stream aborted mid-body"));
    EXPECT_TRUE(capture_->contains("no body data for 3s"));
}

// ---------------------------------------------------------------------------------------
// /forward_cmd/

TEST_F(ForwardTest, CommandsGoToTheCommandEndpointWithTheKey) {
    auto a =
        forward("POST", "/forward_cmd/p1?ignored=1", R"({"cmd":"x"})", {"X-Custom: not passed", "Accept: text/html"});
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
    auto echo = echo_of(a.body);
    ASSERT_TRUE(echo) << a.raw;
    EXPECT_EQ(echo->method, "POST");
    EXPECT_EQ(echo->url, "/api/zelk/command");
    EXPECT_EQ(echo->body, R"({"cmd":"x"})");
    Pairs added;
    for (const auto& h : echo->headers) {
        if (h.first != "Host" && h.first != "Accept" && h.first != "Content-Length") added.push_back(h);
    }
    EXPECT_EQ(added, (Pairs{{"X-Zelk-Key", "<project key>"},
                            {"Content-Type", "application/json"},
                            {"x-orvik-decrypted-by", std::string(kDecryptedBy)}}));

    // The body is neither parsed nor checked; an empty one is forwarded empty.
    for (const std::string body : {"not json at all", ""}) {
        auto r = forward("POST", "/forward_cmd/p1", body);
        ASSERT_EQ(r.status, 200) << r.raw;
        EXPECT_EQ(echo_of(r.body).value_or(Echo{}).body, body);
    }
}

TEST_F(ForwardTest, CommandAnswersRedirectsAndFailures) {
    struct Case {
        std::string name;
        std::string method;
        std::string target;
        std::string body;
        int status;
        std::string answer;  // empty: checked below
    };
    const std::string cross = fmt::format("http://localhost:{}/fwd/echo", host_port_);
    const std::vector<Case> cases = {
        {"host status passes", "POST", "/forward_cmd/p1", R"({"reply_status":403,"reply":{"error":"nope"}})", 403,
         R"({"error":"nope"})"},
        {"get is not found", "GET", "/forward_cmd/p1", "", 404, R"({"error":"not found"})"},
        {"not running", "POST", "/forward_cmd/p2", "{}", 404, R"({"error":"project not running"})"},
        {"empty id", "POST", "/forward_cmd/", "{}", 404, R"({"error":"project not running"})"},
        {"cross-origin redirect", "POST", "/forward_cmd/p1", R"({"redirect":"cross"})", 502,
         nlohmann::json(
             {{"error", "supervisor → host POST failed: refused redirect to another origin (" + cross + ")"}})
             .dump()},
        {"redirect loop", "POST", "/forward_cmd/p1", R"({"redirect":"loop"})", 502,
         R"({"error":"supervisor → host POST failed: Maximum (10) redirects followed"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = forward(c.method, c.target, c.body);
        EXPECT_EQ(a.status, c.status) << a.raw;
        EXPECT_EQ(a.header("Content-Type"), "application/json");
        EXPECT_EQ(a.body, c.answer);
    }
    // A same-origin redirect is followed; 307 keeps the method and body.
    auto same = forward("POST", "/forward_cmd/p1", R"({"redirect":"same"})");
    ASSERT_EQ(same.status, 200) << same.raw;
    auto echo = echo_of(same.body);
    ASSERT_TRUE(echo) << same.raw;
    EXPECT_EQ(echo->url, "/fwd/echo");
    EXPECT_EQ(echo->method, "POST");
    EXPECT_EQ(echo->body, R"({"redirect":"same"})");

    EXPECT_TRUE(capture_->contains("forward_cmd failed"));
    EXPECT_TRUE(capture_->contains("project_id=p1"));
}

// A body of a declared length, read past the parser once its head is in: a stall in it or
// an end before its length leaves the caller's body without its last chunk, and the log
// says why.
TEST_F(ForwardStallTest, ASizedBodyThatStallsOrEndsShortEndsWithoutTheLastChunk) {
    struct Case {
        std::string target;
        std::string body;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"/forward_http/p1/fwd/stall-body?sized=1", "5\r\nfirst\r\n", "no body data for 3s"},
        {"/forward_http/p1/fwd/raw?case=cut-short", "9\r\nonly this\r\n", "partial message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto a = forward("GET", c.target);
        EXPECT_EQ(a.status, 200) << a.raw;
        EXPECT_EQ(a.body, c.body);
        EXPECT_FALSE(a.chunked_complete());
        EXPECT_TRUE(capture_->contains(c.why));
    }
    EXPECT_TRUE(capture_->contains("forward_http stream aborted mid-body"));
}

TEST_F(ForwardStallTest, CommandTimeOutAndShortBodyAre502) {
    auto late = forward("POST", "/forward_cmd/p1", R"({"stall_head_ms":10000})");
    EXPECT_EQ(late.status, 502) << late.raw;
    EXPECT_TRUE(late.body.starts_with(R"({"error":"supervisor → host POST failed: )")) << late.body;

    auto cut = forward("POST", "/forward_cmd/p1", R"({"cut_body":true})");
    EXPECT_EQ(cut.status, 502) << cut.raw;
    EXPECT_TRUE(cut.body.starts_with(R"({"error":"read host response body: )")) << cut.body;
    EXPECT_TRUE(capture_->contains("forward_cmd failed"));
}

}  // namespace
}  // namespace orvik::supervisor_server
