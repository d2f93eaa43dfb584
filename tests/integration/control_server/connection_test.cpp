// The control server over real sockets: binding, framing, authorisation, the checks before
// routing, the route table's answers and the written form of answers.

#include "control_server/supervisor_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/testing.hpp"
#include "support/control_server_env.hpp"
#include "support/stack_env.hpp"

namespace orvik::supervisor_server {
namespace {

using namespace std::chrono_literals;
using testing::http_exchange;
using testing::RawAnswer;

class ConnectionTest : public testing::ControlServerTest {};

// A JPEG-looking body of n bytes: FF D8 FF then 'j's.
std::string jpeg(std::size_t n) {
    std::string s(n, 'j');
    s[0] = '\xFF';
    s[1] = '\xD8';
    s[2] = '\xFF';
    return s;
}

TEST_F(ConnectionTest, BindsLoopbackWithAFreshHexToken) {
    EXPECT_TRUE(std::regex_match(server_.url, std::regex("http://127\\.0\\.0\\.1:[0-9]+"))) << server_.url;
    EXPECT_TRUE(std::regex_match(server_.token, std::regex("[0-9a-f]{64}"))) << server_.token;
    log::Capture capture;
    auto second = run(start(app_, sup_, limits_));
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->token, server_.token);
    EXPECT_NE(second->url, server_.url);
    EXPECT_TRUE(capture.contains("supervisor server bound")) << ::testing::PrintToString(capture.lines());
    EXPECT_TRUE(capture.contains(second->url));
    EXPECT_FALSE(capture.contains(second->token));
}

// Authorisation and the checks before routing, in the order they apply.
TEST_F(ConnectionTest, AuthorisationAndPreRoutingChecks) {
    const std::string& t = server_.token;
    std::string upper = t;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string name;
        std::string request;
        int status;
        std::string body;
    };
    const std::string unauthorized = R"({"error":"unauthorized"})";
    const std::string not_found = R"({"error":"not found"})";
    const std::string chunked = R"({"error":"chunked request bodies are not supported — send Content-Length"})";
    const std::vector<Case> cases = {
        {"no token", "GET /stats HTTP/1.1\r\n\r\n", 401, unauthorized},
        {"no token, unknown path", "GET /nope HTTP/1.1\r\n\r\n", 401, unauthorized},
        {"wrong token", "GET /stats HTTP/1.1\r\nAuthorization: Bearer " + std::string(64, '0') + "\r\n\r\n", 401,
         unauthorized},
        {"scheme and token in capitals", "GET /machine HTTP/1.1\r\nAUTHORIZATION: BEARER " + upper + "\r\n\r\n", 200,
         R"({"machineId":null})"},
        {"space before the colon", "GET /machine HTTP/1.1\r\nAuthorization : Bearer " + t + "\r\n\r\n", 401,
         unauthorized},
        {"last bearer wins",
         "GET /machine HTTP/1.1\r\nAuthorization: Bearer " + t + "\r\nAuthorization: Bearer wrong\r\n\r\n", 401,
         unauthorized},
        {"last bearer wins (right last)",
         "GET /machine HTTP/1.1\r\nAuthorization: Bearer wrong\r\nAuthorization: Bearer " + t + "\r\n\r\n", 200,
         R"({"machineId":null})"},
        {"another scheme keeps the bearer",
         "GET /machine HTTP/1.1\r\nAuthorization: Bearer " + t + "\r\nAuthorization: Basic eDp5\r\n\r\n", 200,
         R"({"machineId":null})"},
        {"bearer without token", "GET /machine HTTP/1.1\r\nAuthorization: Bearer\r\n\r\n", 401, unauthorized},
        {"chunked without length",
         "POST /stats HTTP/1.1\r\nAuthorization: Bearer " + t + "\r\nTransfer-Encoding: chunked\r\n\r\n", 411, chunked},
        {"gzip, chunked without length",
         "GET /nope HTTP/1.1\r\nAuthorization: Bearer " + t + "\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 411,
         chunked},
        {"chunked without length and without token", "GET /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 401,
         unauthorized},
        {"chunked with length",
         "GET /machine HTTP/1.1\r\nAuthorization: Bearer " + t +
             "\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n",
         200, R"({"machineId":null})"},
        {"later encoding replaces chunked",
         "GET /machine HTTP/1.1\r\nAuthorization: Bearer " + t +
             "\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
         200, R"({"machineId":null})"},
        {"lower-case method", "get /stats HTTP/1.1\r\nAuthorization: Bearer " + t + "\r\n\r\n", 404, not_found},
        {"GET of a POST route", "GET /create_project HTTP/1.1\r\nAuthorization: Bearer " + t + "\r\n\r\n", 404,
         not_found},
        {"POST of a GET route", "POST /stats HTTP/1.1\r\nAuthorization: Bearer " + t + "\r\n\r\n", 404, not_found},
        {"trailing slash", "GET /stats/ HTTP/1.1\r\nAuthorization: Bearer " + t + "\r\n\r\n", 404, not_found},
        {"only a method", "GET\r\nAuthorization: Bearer " + t + "\r\n\r\n", 404, not_found},
        {"query on a fixed route", "GET /machine?x=1 HTTP/1.1\r\nAuthorization: Bearer " + t + "\r\n\r\n", 200,
         R"({"machineId":null})"},
        {"any protocol version", "GET /machine HTTP/9.9\r\nAuthorization: Bearer " + t + "\r\n\r\n", 200,
         R"({"machineId":null})"},
    };
    for (const auto& c : cases) {
        const RawAnswer a = http_exchange(port_, c.request);
        EXPECT_EQ(a.status, c.status) << c.name << "\n" << a.raw;
        EXPECT_EQ(a.body, c.body) << c.name;
        EXPECT_EQ(a.header("Content-Type"), "application/json") << c.name;
        EXPECT_EQ(a.header("Content-Length"), std::to_string(c.body.size())) << c.name;
        EXPECT_EQ(a.header("Connection"), "close") << c.name;
        EXPECT_TRUE(a.raw.starts_with("HTTP/1.1 ")) << c.name;
    }
}

// Body framing, seen through the thumbnail the body becomes.
TEST_F(ConnectionTest, BodyIsFramedByContentLength) {
    const std::string& t = server_.token;
    const std::string body = jpeg(12);
    struct Case {
        std::string name;
        std::string length_lines;  // head lines about the length
        std::string sent;          // bytes after the head
        int status;
        std::string stored;  // what the save stored ("" when the save was refused)
    };
    const std::vector<Case> cases = {
        {"exact", "Content-Length: 12\r\n", body, 200, body},
        {"plus sign", "Content-Length: +5\r\n", body, 200, body.substr(0, 5)},
        {"trailing spaces", "content-length: 5  \r\n", body, 200, body.substr(0, 5)},
        {"later length replaces", "Content-Length: 12\r\nContent-Length: 6\r\n", body, 200, body.substr(0, 6)},
        {"bytes beyond the length dropped", "Content-Length: 4\r\n", body + "GET /x HTTP/1.1\r\n\r\n", 200,
         body.substr(0, 4)},
        {"short body then close", "Content-Length: 100\r\n", body, 200, body},
        {"negative", "Content-Length: -1\r\n", body, 400, ""},
        {"letters", "Content-Length: abc\r\n", body, 400, ""},
        {"empty", "Content-Length:\r\n", body, 400, ""},
        {"overflow", "Content-Length: 18446744073709551616\r\n", body, 400, ""},
        {"no length line", "", body, 400, ""},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string id = "frame" + std::to_string(i++);
        const std::string req = "POST /save_thumbnail/" + id + " HTTP/1.1\r\nAuthorization: Bearer " + t + "\r\n" +
                                c.length_lines + "\r\n" + c.sent;
        const RawAnswer a = http_exchange(port_, req);
        EXPECT_EQ(a.status, c.status) << c.name << "\n" << a.raw;
        if (c.status == 400) {
            EXPECT_EQ(a.body, R"({"error":"empty body"})") << c.name;
        }
        const RawAnswer got = call("GET", "/project_thumbnail/" + id);
        if (c.stored.empty()) {
            EXPECT_EQ(got.status, 404) << c.name;
        } else {
            EXPECT_EQ(got.status, 200) << c.name;
            EXPECT_EQ(got.body, c.stored) << c.name;
        }
    }
}

TEST_F(ConnectionTest, HeadSplitAcrossReadsIsAssembled) {
    const std::string req = testing::request_text("GET", "/machine", server_.token);
    const int fd = testing::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    // One byte at a time, the end-of-head mark split over several reads.
    for (char c : req) {
        ASSERT_TRUE(testing::send_all(fd, std::string_view(&c, 1)));
        std::this_thread::sleep_for(1ms);
    }
    const RawAnswer a = testing::parse_answer(testing::read_all(fd));
    ::close(fd);
    EXPECT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body, R"({"machineId":null})");
}

class EveryLineTest : public testing::ControlServerTest {
protected:
    // Connections without the token write each line as it comes.
    EveryLineTest() { limits_.quiet_log = 0s; }
};

TEST_F(EveryLineTest, IncompleteOrOversizedHeadGetsNoAnswer) {
    log::Capture capture;
    // Closed before CR LF CR LF.
    EXPECT_EQ(http_exchange(port_, "GET /stats HTTP/1.1\r\nAuthorization: Bearer x\r\n").raw, "");
    // 1 MiB + 1 bytes of head without its end.
    std::string big = "GET /stats HTTP/1.1\r\nX: ";
    big.append(1048576 + 1 - big.size(), 'a');
    EXPECT_EQ(http_exchange(port_, big).raw, "");
    // A head that is not UTF-8.
    EXPECT_EQ(http_exchange(port_, "GET /st\xff\xfe HTTP/1.1\r\n\r\n").raw, "");
    EXPECT_TRUE(testing::wait_until([&] {
        int incomplete = 0;
        for (const auto& l : capture.lines()) {
            if (l.find("supervisor request handling failed") != std::string::npos &&
                l.find("incomplete HTTP headers") != std::string::npos) {
                ++incomplete;
            }
        }
        return incomplete >= 2 && capture.contains("non-UTF8 head");
    })) << ::testing::PrintToString(capture.lines());
}

TEST_F(ConnectionTest, HugeDeclaredBodyWithoutTokenIsRefusedAtOnce) {
    // Declares 10^18 bytes and sends none: the answer comes without any body byte read.
    {
        const int fd = testing::connect_loopback(port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(testing::send_all(
            fd, "POST /create_project HTTP/1.1\r\nContent-Length: 1000000000000000000\r\n\r\n{\"partial\":"));
        const RawAnswer a = testing::parse_answer(testing::read_all(fd));
        ::close(fd);
        EXPECT_EQ(a.status, 401) << a.raw;
        EXPECT_EQ(a.body, R"({"error":"unauthorized"})");
    }
    // A declared body that does arrive, 64 MiB of it, is not taken in either: this process,
    // which holds the server, reaches no higher resident size while it is sent.
    const std::string piece(std::size_t{1} << 20, 'x');
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const int fd = testing::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::send_all(fd, "POST /create_project HTTP/1.1\r\nContent-Length: 67108864\r\n\r\n"));
    std::thread sender([fd, &piece] {
        for (int i = 0; i < 64; ++i) {
            if (!testing::send_all(fd, piece)) break;  // the server closed after its answer
        }
    });
    const RawAnswer a = testing::parse_answer(testing::read_all(fd));
    sender.join();
    ::close(fd);
    EXPECT_EQ(a.status, 401) << a.raw;
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "kilobytes grown";
}

TEST_F(ConnectionTest, AnswersWithTokenStreamLargeBodies) {
    // A body far above the head limit is read whole when it keeps flowing.
    const std::string body = jpeg(2 * 1024 * 1024);
    const RawAnswer a = call("POST", "/save_thumbnail/big", body);
    EXPECT_EQ(a.status, 200) << a.raw.substr(0, 300);
    EXPECT_TRUE(testing::same_bytes(call("GET", "/project_thumbnail/big").body, body));
}

// A passing shortage of descriptors is waited out: the accept loop meets it with connections
// waiting, tries again, and the server answers once descriptors are free again.
TEST_F(ConnectionTest, APassingShortageOfDescriptorsIsWaitedOut) {
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
    // The sanitizer's runtime opens descriptors of its own (its reports, /proc/self/maps)
    // and aborts the process when it cannot; the default build runs this test.
    GTEST_SKIP() << "needs descriptors the sanitizer's runtime would be refused";
#endif
    log::Capture capture;
    // Sockets made while descriptors are plenty, connected once they are short.
    std::vector<int> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(peers.back(), 0);
    }
    // Every descriptor number below the highest one in use is taken, and the limit allows
    // none above it.
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(e.path().filename().string()));
    std::vector<int> fillers;
    for (;;) {
        const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        if (fd > highest) {
            ::close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : peers) EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
    // The shortage lasts until the accept loop has met it (or for a while, should it not say).
    testing::wait_until([&] { return capture.contains("Too many open files"); }, 10s);
    // Several retries later the shortage has still been said once.
    std::this_thread::sleep_for(600ms);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int fd : fillers) ::close(fd);
    for (int fd : peers) ::close(fd);
    const RawAnswer a = call("GET", "/machine");
    EXPECT_EQ(a.status, 200) << a.raw;
    auto said = [&](std::string_view text) {
        const auto lines = capture.lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(said("supervisor accept failed"), 1) << ::testing::PrintToString(capture.lines());
    EXPECT_EQ(said("supervisor accepting again"), 1) << ::testing::PrintToString(capture.lines());
}

// The descriptors of this process that are the socket with this inode.
std::vector<int> descriptors_of_socket(std::uint64_t inode) {
    std::vector<int> out;
    const std::string link = fmt::format("socket:[{}]", inode);
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(it->path(), link_ec).string() == link)
            out.push_back(std::stoi(it->path().filename().string()));
    }
    return out;
}

// The server's end of the connection `client` made to `server_port`, as /proc/net/tcp shows
// it: whether it was accepted (it has a descriptor; one still queued shows the inode 0) and
// how many bytes the server has not read yet. None while it is not listed.
struct ServerEnd {
    bool accepted = false;
    std::uint64_t unread = 0;
};
std::optional<ServerEnd> server_end(std::uint16_t server_port, int client) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&me), &len) != 0) return std::nullopt;
    const std::string local = fmt::format("0100007F:{:04X}", server_port);
    const std::string remote = fmt::format("0100007F:{:04X}", ntohs(me.sin_port));
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, from, to, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (from != local || to != remote) continue;
        // tx_queue:rx_queue in hexadecimal.
        return ServerEnd{inode != "0", std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16)};
    }
    return std::nullopt;
}

bool accepted(std::uint16_t server_port, int client) {
    const auto end = server_end(server_port, client);
    return end && end->accepted;
}

// Whether a connection to 127.0.0.1:port is refused.
bool refused(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool out = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return out;
}

// An accept error other than a passing one (a shortage of descriptors or memory, a
// connection gone while it waited, a signal) stops the server on every loop for the rest of
// the run: the listening socket is closed, so new connections are refused, while a
// connection accepted before still gets its answer. The error comes from one loop's copy of
// the listening socket, replaced by a socket that does not listen: that loop's next accept
// fails (EINVAL), the other loops' would go on.
TEST(AcceptErrorTest, TheFirstAcceptErrorStopsEveryLoop) {
    testing::TempDir tmp;
    const AppHandle app = testing::make_app(tmp.path());
    const auto sup = std::make_shared<machine_supervisor::LockedMachineSupervisor>(machine_supervisor::Timings{});
    async::Runtime rt{{.task_threads = 2, .blocking_threads = 1, .loops = 3}};
    log::Capture capture;
    Limits limits;
    limits.head = 10min;  // the request under way waits through the whole test
    auto server = async::block_on(rt, start(app, sup, limits));
    ASSERT_TRUE(server) << server.error();
    const auto port = static_cast<std::uint16_t>(std::stoi(server->url.substr(server->url.rfind(':') + 1)));
    const auto listening = net::listening_socket_inodes(port);
    ASSERT_EQ(listening.size(), 1u);
    const auto copies = descriptors_of_socket(listening.front());
    ASSERT_EQ(copies.size(), 3u) << "one copy per loop";

    // A request under way, accepted before the error.
    const int early = testing::connect_loopback(port);
    ASSERT_GE(early, 0);
    const std::string request = testing::request_text("GET", "/machine", server->token);
    ASSERT_TRUE(testing::send_all(early, request.substr(0, 10)));
    ASSERT_TRUE(testing::wait_until([&] { return accepted(port, early); }));

    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::dup3(other, copies.front(), O_CLOEXEC), copies.front());
    ::close(other);
    // New connections wake the loops: the one with the replaced copy meets the error.
    std::vector<int> waking;
    EXPECT_TRUE(testing::wait_until([&] {
        if (capture.contains("supervisor accept failed")) return true;
        waking.push_back(testing::connect_loopback(port));
        return false;
    })) << ::testing::PrintToString(capture.lines());
    EXPECT_TRUE(testing::wait_until([&] { return refused(port); })) << "a loop still accepts";
    EXPECT_TRUE(testing::wait_until([&] { return descriptors_of_socket(listening.front()).empty(); }))
        << "the listening socket is still open";

    ASSERT_TRUE(testing::send_all(early, request.substr(10)));
    const RawAnswer a = testing::parse_answer(testing::read_all(early));
    EXPECT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body, R"({"machineId":null})");
    const auto lines = capture.lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("supervisor accept failed") != std::string::npos; }),
        1)
        << ::testing::PrintToString(lines);
    ::close(early);
    for (int fd : waking) {
        if (fd >= 0) ::close(fd);
    }
}

// The budget of connections without the token on its own, over real sockets on a connection
// loop: the oldest is closed first when the count is full and when the head bytes pass their
// bound; a connection that shows the token leaves the budget.
TEST(AdmissionTest, TheOldestUnauthenticatedConnectionsAreClosedFirst) {
    async::Runtime rt{{.task_threads = 2, .blocking_threads = 1}};
    const async::Executor loop = async::connection_loops(rt.executor()).front();
    std::promise<void> done;
    auto body = [&]() -> async::Task<void> {
        Admission admission(3, 1000);
        std::vector<net::Stream> streams;
        std::vector<int> peers;
        streams.reserve(5);  // the tickets point at them
        for (int i = 0; i < 5; ++i) {
            int sv[2];
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
            auto stream = net::Stream::adopt(loop, sv[0]);
            EXPECT_TRUE(stream);
            streams.push_back(std::move(*stream));
            peers.push_back(sv[1]);
        }
        // The closes are posted to the loop; they run while this task sleeps.
        auto settle = []() -> async::Task<void> {
            for (int i = 0; i < 10; ++i) co_await async::sleep(1ms);
        };
        auto open = [&] {
            std::vector<bool> out;
            for (const auto& s : streams) out.push_back(s.is_open());
            return out;
        };
        std::vector<Admission::Ticket> tickets;
        tickets.reserve(5);
        for (int i = 0; i < 3; ++i) tickets.push_back(admission.admit(streams[i]));
        EXPECT_EQ(admission.connections(), 3u);
        // Full: the fourth closes the first.
        tickets.push_back(admission.admit(streams[3]));
        co_await settle();
        EXPECT_EQ(open(), (std::vector<bool>{false, true, true, true, true}));
        EXPECT_TRUE(tickets[0].evicted());
        EXPECT_FALSE(tickets[1].evicted());
        EXPECT_EQ(admission.connections(), 3u);
        // 600 and 600 head bytes pass the bound of 1000: the oldest go until the rest fit,
        // the second (holding none) and the third.
        tickets[2].hold(600);
        EXPECT_EQ(admission.head_bytes(), 600u);
        tickets[3].hold(600);
        co_await settle();
        EXPECT_EQ(open(), (std::vector<bool>{false, false, false, true, true}));
        EXPECT_EQ(admission.connections(), 1u);
        EXPECT_EQ(admission.head_bytes(), 600u);
        // A connection that showed the token counts no more, and a closed one gives its bytes back.
        tickets.push_back(admission.admit(streams[4]));
        tickets[4].hold(300);
        tickets[4].release();
        EXPECT_EQ(admission.connections(), 1u);
        EXPECT_EQ(admission.head_bytes(), 600u);
        tickets.clear();
        EXPECT_EQ(admission.connections(), 0u);
        EXPECT_EQ(admission.head_bytes(), 0u);
        co_await settle();
        EXPECT_TRUE(streams[3].is_open() && streams[4].is_open());
        for (int fd : peers) ::close(fd);
        done.set_value();
    };
    async::spawn(loop, body(), "admission test");
    ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
}

TEST(AdmissionTest, TheCountIsSizedFromTheDescriptorLimit) {
    const std::pair<std::uint64_t, std::size_t> table[] = {
        {1024, 256}, {1u << 20, 256}, {768, 256}, {300, 22}, {256, 16}, {64, 16},
    };
    for (const auto& [soft, cap] : table) EXPECT_EQ(unauthenticated_cap(soft), cap) << soft;
}

// Whether the server has closed `fd` outright (not just ended its sending side): a byte sent
// now is answered with a reset, after which sending fails.
bool closed_by_server(int fd) {
    return ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && (errno == EPIPE || errno == ECONNRESET);
}

class BudgetTest : public testing::ControlServerTest {
protected:
    BudgetTest() {
        limits_.unauthenticated = 4;
        limits_.linger = 10min;  // a refused request's connection is drained through the test
        limits_.head = 10min;    // an unfinished head waits through the test
    }
};

// A connection that got its 401 and is still being drained counts among those without the
// token until it closes: newer ones push it out, oldest first.
TEST_F(BudgetTest, RefusedConnectionsStillDrainedStayInTheBudget) {
    std::vector<int> refused_fds;
    for (int i = 0; i < 4; ++i) {
        const int fd = testing::connect_loopback(port_);
        ASSERT_GE(fd, 0);
        // A declared body that never comes: the answer is followed by the drain.
        ASSERT_TRUE(testing::send_all(fd, "POST /create_project HTTP/1.1\r\nContent-Length: 100\r\n\r\n"));
        EXPECT_EQ(testing::parse_answer(testing::read_all(fd)).status, 401);
        refused_fds.push_back(fd);
    }
    EXPECT_FALSE(closed_by_server(refused_fds.front()));
    std::vector<int> newer;
    for (int i = 0; i < 4; ++i) {
        newer.push_back(testing::connect_loopback(port_));
        ASSERT_GE(newer.back(), 0);
    }
    for (int fd : refused_fds) {
        EXPECT_TRUE(testing::wait_until([fd] { return closed_by_server(fd); })) << "a drained connection stayed";
        ::close(fd);
    }
    for (int fd : newer) ::close(fd);
}

class HeadBytesTest : public testing::ControlServerTest {
protected:
    HeadBytesTest() {
        limits_.unauthenticated_head_bytes = 100000;
        limits_.head = 10min;  // unfinished heads wait through the test
    }
};

// Unfinished heads without the token hold their bytes in the budget: once those of all of
// them pass its bound, the oldest connections are closed until the rest fit, so the newest
// stays and is answered once its head is whole.
TEST_F(HeadBytesTest, UnfinishedHeadsPastTheByteBoundCloseTheOldestFirst) {
    const std::string part = "GET /stats HTTP/1.1\r\nX-Pad: " + std::string(40000, 'p');
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) {
        const int fd = testing::connect_loopback(port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(testing::send_all(fd, part));
        fds.push_back(fd);
        // Read by the server before the next one comes, so that the first is the oldest.
        ASSERT_TRUE(testing::wait_until([&] {
            const auto end = server_end(port_, fd);
            return end && end->accepted && end->unread == 0;
        }));
    }
    // Three heads of 40,000 bytes do not fit 100,000: the first is closed.
    EXPECT_TRUE(testing::wait_until([&] {
        pollfd p{fds.front(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && testing::read_all(fds.front()).empty();
    })) << "the oldest unfinished head is still open";
    ASSERT_TRUE(testing::send_all(fds.back(), "\r\n\r\n"));
    const RawAnswer newest = testing::parse_answer(testing::read_all(fds.back()));
    EXPECT_EQ(newest.status, 401) << newest.raw;
    for (int fd : fds) ::close(fd);
}

class QuietLogTest : public testing::ControlServerTest {
protected:
    QuietLogTest() {
        limits_.quiet_log = 1s;
        limits_.unauthenticated = 16;
    }
};

// Connections without the token cost the log a line an interval, however many there are:
// the first failure (or close to admit a newer one) as it comes, the others of the interval
// as one line with their count once it is over.
TEST_F(QuietLogTest, ConnectionsWithoutTheTokenWriteALineAnIntervalWithTheirCount) {
    log::Capture capture;
    // The occurrences the lines holding `message` tell of (a line with `count_field` tells
    // of that many, any other of one), and how many lines they are.
    const auto told = [&](std::string_view message, std::string_view count_field) {
        std::pair<std::size_t, std::size_t> out{0, 0};
        for (const auto& l : capture.lines()) {
            if (l.find(message) == std::string::npos) continue;
            ++out.second;
            const auto at = l.find(count_field);
            out.first += at == std::string::npos ? 1 : std::stoul(l.substr(at + count_field.size()));
        }
        return out;
    };
    // At most one line in each interval begun since `start`.
    const auto bound = [&](std::chrono::steady_clock::time_point start) {
        return 1 + static_cast<std::size_t>((std::chrono::steady_clock::now() - start) / limits_.quiet_log);
    };

    // Closed before the end of their heads: each a failure.
    constexpr std::size_t kFailed = 100;
    auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kFailed; ++i) EXPECT_EQ(http_exchange(port_, "GET /stats HTTP/1.1\r\n").raw, "");
    const std::string failed = "supervisor request handling failed";
    EXPECT_TRUE(testing::wait_until([&] { return told(failed, "unauthenticated_connections=").first == kFailed; }))
        << ::testing::PrintToString(capture.lines());
    EXPECT_LE(told(failed, "unauthenticated_connections=").second, bound(start));

    // Idle connections past the budget of 16: each one closes the oldest.
    constexpr std::size_t kIdle = 60;
    start = std::chrono::steady_clock::now();
    std::vector<int> idle;
    for (std::size_t i = 0; i < kIdle; ++i) {
        idle.push_back(testing::connect_loopback(port_));
        ASSERT_GE(idle.back(), 0);
    }
    const std::string closed = "unauthenticated connections closed to admit newer ones";
    EXPECT_TRUE(testing::wait_until([&] { return told(closed, "count=").first >= kIdle - 16; }))
        << ::testing::PrintToString(capture.lines());
    EXPECT_LE(told(closed, "count=").second, bound(start));
    for (int fd : idle) ::close(fd);
}

class LingerTest : public testing::ControlServerTest {
protected:
    LingerTest() { limits_.linger = 60s; }  // far longer than the test's own steps can take
};

// A request read exactly to its declared end leaves the peer nothing to send: the connection
// closes with the answer, and a byte the peer sends afterwards is refused with a reset.
// Whatever may still follow (a declared body that was not read, bytes beyond the body, a
// chunked body) is drained instead, so late bytes are taken in silence.
TEST_F(LingerTest, ClosesAtOnceOnlyWhenTheRequestWasReadWhole) {
    const std::string auth = "Authorization: Bearer " + server_.token + "\r\n";
    struct Case {
        std::string name;
        std::string request;
        int status;
        bool closes_at_once;
        std::size_t sent_after = 0;  // bytes the peer sends once it has the answer, before the probe
    };
    const std::vector<Case> cases = {
        {"GET with the token", testing::request_text("GET", "/machine", server_.token), 200, true},
        {"whole body", "POST /save_thumbnail/w HTTP/1.1\r\n" + auth + "Content-Length: 4\r\n\r\n" + jpeg(4), 200, true},
        {"no token, no body", "GET /stats HTTP/1.1\r\n\r\n", 401, true},
        {"no token, declared body not sent", "POST /create_project HTTP/1.1\r\nContent-Length: 100\r\n\r\n", 401,
         false},
        {"bytes beyond the body",
         "POST /save_thumbnail/b HTTP/1.1\r\n" + auth + "Content-Length: 4\r\n\r\n" + jpeg(4) +
             "GET /x HTTP/1.1\r\n\r\n",
         200, false},
        {"chunked body", "POST /stats HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n", 411, false},
        // At most 1 MiB is drained, however long the linger.
        {"more than the drain takes", "POST /create_project HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n", 401, true,
         (std::size_t{1} << 20) + 1},
    };
    for (const auto& c : cases) {
        const int fd = testing::connect_loopback(port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(testing::send_all(fd, c.request)) << c.name;
        const RawAnswer a = testing::parse_answer(testing::read_all(fd));  // to the server's end of stream
        EXPECT_EQ(a.status, c.status) << c.name << "\n" << a.raw;
        if (c.sent_after > 0) {
            // Past the drain's end the server may close while these bytes are still going out.
            (void)testing::send_all(fd, std::string(c.sent_after, 'x'));
        } else {
            ASSERT_TRUE(testing::send_all(fd, "x")) << c.name;
        }
        // A closed end answers the byte with a reset, after which sending fails.
        const auto reset = [fd] {
            return ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && (errno == EPIPE || errno == ECONNRESET);
        };
        if (c.closes_at_once) {
            EXPECT_TRUE(testing::wait_until(reset)) << c.name;
        } else {
            std::this_thread::sleep_for(200ms);
            EXPECT_FALSE(reset()) << c.name;
        }
        ::close(fd);
    }
}

class SlowPeerTest : public testing::ControlServerTest {
protected:
    // Short enough that the stalls are seen soon, long enough that the requests expected to
    // succeed (sent whole) beat them on a loaded machine.
    SlowPeerTest() {
        limits_.head = 1500ms;
        limits_.body_idle = 1500ms;
    }
};

TEST_F(SlowPeerTest, StalledHeadAndStalledBodyAreDropped) {
    log::Capture capture;
    // A head that never ends.
    {
        const int fd = testing::connect_loopback(port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(testing::send_all(fd, "GET /stats HTTP/1.1\r\n"));
        EXPECT_EQ(testing::read_all(fd), "");  // dropped without an answer, connection closed
        ::close(fd);
    }
    // A head trickled a byte every 50 ms, each read well within the limit: the limit holds
    // for the whole head, so the connection ends without an answer long before the head
    // could be complete.
    {
        const int fd = testing::connect_loopback(port_);
        ASSERT_GE(fd, 0);
        const std::string head =
            testing::request_text("GET", "/machine", server_.token, {}, {"X-Pad: " + std::string(300, 'p')});
        const auto give_up = std::chrono::steady_clock::now() + 20 * limits_.head;
        std::size_t sent = 0;
        while (sent + 1 < head.size() && std::chrono::steady_clock::now() < give_up) {
            if (!testing::send_all(fd, head.substr(sent, 1))) break;
            ++sent;
            pollfd ended{fd, POLLIN, 0};
            if (::poll(&ended, 1, 50) > 0) break;  // the server has ended the connection
        }
        testing::send_all(fd, head.substr(sent));
        EXPECT_EQ(testing::read_all(fd), "") << "after " << sent << " bytes trickled";
        ::close(fd);
    }
    // A body that stops half way.
    {
        const int fd = testing::connect_loopback(port_);
        ASSERT_GE(fd, 0);
        const std::string head = "POST /save_thumbnail/s HTTP/1.1\r\nAuthorization: Bearer " + server_.token +
                                 "\r\nContent-Length: 100\r\n\r\n\xFF\xD8\xFF";
        ASSERT_TRUE(testing::send_all(fd, head));
        EXPECT_EQ(testing::read_all(fd), "");
        ::close(fd);
    }
    EXPECT_TRUE(testing::wait_until([&] { return capture.contains("Connection timed out"); }))
        << ::testing::PrintToString(capture.lines());
    // Nothing was stored from the stalled body.
    EXPECT_EQ(call("GET", "/project_thumbnail/s").status, 404);
}

}  // namespace
}  // namespace orvik::supervisor_server
