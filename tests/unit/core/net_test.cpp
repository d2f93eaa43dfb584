/*
 * Checks URL parsing, the loopback and internal address rules, port probing and TCP connects, the
 * last two against real sockets on this machine. The URL tests are tables of text and expected
 * verdicts. The port and connect tests take a free port number first, then open a socket on it to
 * change what the probes see; closing that socket gives the port back. Async connects run on a
 * Runtime local to their test and are driven to the end with block_on.
 */
#include "core/net.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/hostile_urls.hpp"

using namespace std::chrono_literals;
namespace async = orvik::async;
namespace net = orvik::net;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;
using net::tcp;

namespace {

// A listening socket held for the test; optionally IPv6-only.
class Listener {
public:
    // Failures are not thrown: if socket() fails, fd_ is -1, bind fails too, and ok() reports
    // false. A test has to check ok() before it relies on the port being taken.
    Listener(const tcp::endpoint& at, int backlog = 16) {
        fd_ = ::socket(at.address().is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        // Keeps an IPv6 socket to IPv6 alone, whatever the system default for dual-stack sockets
        // is.
        if (at.address().is_v6()) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        // Address reuse as every server sets it (ports picked in tests stay bound meanwhile).
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ok_ = ::bind(fd_, at.data(), static_cast<socklen_t>(at.size())) == 0 && ::listen(fd_, backlog) == 0;
    }
    ~Listener() { ::close(fd_); }
    // A copy would close the same descriptor a second time, by then perhaps one that belongs to
    // something else.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

tcp::endpoint v4(std::uint16_t port) { return {address_v4::loopback(), port}; }
tcp::endpoint v6(std::uint16_t port) { return {address_v6::loopback(), port}; }

// A failure is recorded without ending the test, and 0 is returned in place of a port.
std::uint16_t free_port() {
    auto p = net::pick_free_port();
    EXPECT_TRUE(p) << p.error();
    return p.value_or(0);
}

}  // namespace

TEST(NetUrl, ReadsTheParts) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* userinfo;
        const char* host;
        const char* port;
        const char* path;
        // The port after defaults are applied, while port keeps the text as written: "00080" stays
        // "00080" there and becomes 80 here. An empty port gives 80 for http and 443 for https,
        // but 0 for the schemes orvik and about.
        std::uint16_t effective_port;
    };
    const Case cases[] = {
        {"http://localhost/", "http", "", "localhost", "", "/", 80},
        {"https://localhost", "https", "", "localhost", "", "", 443},
        {"HTTP://User:Pw@LocalHost:8080/a/B?q=1#f", "http", "User:Pw", "localhost", "8080", "/a/B", 8080},
        {"http://a@b@localhost/", "http", "a@b", "localhost", "", "/", 80},
        {"http://[::1]:3000/x", "http", "", "[::1]", "3000", "/x", 3000},
        {"ws://127.0.0.1:0/", "ws", "", "127.0.0.1", "0", "/", 0},
        {"http://127.0.0.1:65535", "http", "", "127.0.0.1", "65535", "", 65535},
        {"http://127.0.0.1:00080/", "http", "", "127.0.0.1", "00080", "/", 80},
        {"http://127.0.0.1:/", "http", "", "127.0.0.1", "", "/", 80},
        {"orvik://localhost/index.html", "orvik", "", "localhost", "", "/index.html", 0},
        {"about:blank", "about", "", "", "", "blank", 0},
    };
    for (const auto& c : cases) {
        auto u = net::parse_url(c.url);
        ASSERT_TRUE(u) << c.url;
        EXPECT_EQ(u->scheme, c.scheme) << c.url;
        EXPECT_EQ(u->userinfo, c.userinfo) << c.url;
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->path, c.path) << c.url;
        EXPECT_EQ(u->effective_port, c.effective_port) << c.url;
    }
    // 65536 is one past the largest port, and the twenty-digit port would overflow even a 64-bit
    // integer. A sign is refused although +1 would be in range.
    for (const char* bad : {"", "not a url", "///", ":x", "1http://x/", "http://x:65536/", "http://x:1:2/",
                            "http://[::1/", "http://[::1]x/", "http://[x]/", "http://a b/", "http://a\\b/",
                            "http://x:-1/", "http://x:+1/", "http://x\x7f/", "http://x:99999999999999999999/"})
        EXPECT_FALSE(net::parse_url(bad)) << bad;
}

TEST(NetUrl, OneLoopbackRuleForHostileAddresses) {
    for (const auto& h : orvik::testing::kHostileUrls) {
        const std::string url = orvik::testing::with_port(h.url, 4321);
        // The expected verdict sits beside each address in the table, so a new entry needs no
        // change here.
        EXPECT_EQ(net::is_loopback_url(url), h.loopback) << url;
    }
    for (const char* host : {"localhost", "127.0.0.1", "127.255.255.255", "127.0.0.0", "[::1]", "[0:0:0:0:0:0:0:1]"})
        EXPECT_TRUE(net::is_loopback_host(host)) << host;
    // Near misses: a trailing dot, a missing or extra octet, an octet above 255 or with a leading
    // zero, IPv6 without brackets or with a zone, and an IPv4-mapped address.
    for (const char* host : {"", "localhost.", "127.0.0.1.", "127.0.0.256", "127.0.0", "127.0.0.1.2", "128.0.0.1",
                             "127.00.0.1", "::1", "[::2]", "[::1%lo]", "[::ffff:127.0.0.1]", "a.localhost"})
        EXPECT_FALSE(net::is_loopback_host(host)) << host;
}

TEST(NetUrl, InternalAddressesAreThisMachineAndItsNetwork) {
    // make_address throws on text it cannot read, so a mistyped table entry fails the test instead
    // of passing as an external address.
    auto internal = [](const char* text) { return net::is_internal_address(boost::asio::ip::make_address(text)); };
    for (const char* a : {"127.0.0.1", "127.255.255.254", "0.0.0.0", "0.1.2.3", "10.0.0.1", "10.255.255.255",
                          "172.16.0.1", "172.31.255.255", "192.168.1.1", "169.254.169.254", "::1", "::", "fe80::1",
                          "febf::1", "fc00::1", "fdff::1", "::ffff:127.0.0.1", "::ffff:10.1.2.3", "::ffff:192.168.0.1"})
        EXPECT_TRUE(internal(a)) << a;
    for (const char* a : {"1.1.1.1", "9.255.255.255", "11.0.0.0", "172.15.255.255", "172.32.0.0", "192.167.255.255",
                          "192.169.0.0", "169.253.255.255", "169.255.0.0", "128.0.0.1", "100.64.0.1", "2001:db8::1",
                          "fec0::1", "fbff::1", "::ffff:8.8.8.8", "::2"})
        EXPECT_FALSE(internal(a)) << a;
    // Hosts as written: names other than "localhost" are judged only once resolved.
    for (const char* host :
         {"localhost", "127.0.0.1", "10.0.0.7", "192.168.1.1", "[::1]", "[fe80::1]", "[::ffff:127.0.0.1]"})
        EXPECT_TRUE(net::is_internal_host(host)) << host;
    // 127.1, 2130706433 and 0x7f.0.0.1 are other spellings of 127.0.0.1. They are not read as
    // addresses here, so they fall under the rule for names.
    for (const char* host : {"updates.example.com", "8.8.8.8", "[2001:db8::1]", "127.1", "2130706433", "0x7f.0.0.1",
                             "localhost.", "127.0.0.1.example.com", "[fe80::1%eth0]", ""})
        EXPECT_FALSE(net::is_internal_host(host)) << host;
}

TEST(NetPorts, PickedPortIsFreeUntilSomeoneListens) {
    const auto port = free_port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(net::port_is_free(address_v4::loopback(), port));
    EXPECT_TRUE(net::can_listen(v4(port)));
    {
        // The inner scope matters: the destructor closes the socket at its end, and the checks
        // after it expect the port to be free again.
        Listener taken(v4(port));
        ASSERT_TRUE(taken.ok());
        EXPECT_FALSE(net::port_is_free(address_v4::loopback(), port));
        EXPECT_FALSE(net::loopback_port_can_be_held(v4(port)));
    }
    EXPECT_TRUE(net::port_is_free(address_v4::loopback(), port));
    // (The tests keep the picked port bound on 127.0.0.1, address reuse on: a server binds
    // there as before.)
    EXPECT_TRUE(net::loopback_port_can_be_held(v4(port)));
}

// A port is held on the other loopback address without address reuse: any socket there,
// listening or only bound, with address reuse or without, makes the port taken, though a bind
// on 127.0.0.1 succeeds.
TEST(NetPorts, TakenWhenTheOtherAddressHasAnySocket) {
    struct Case {
        std::string name;
        bool listen;
        bool reuse;
    };
    const std::vector<Case> cases = {
        {"a listener", true, true}, {"a bound socket", false, false}, {"a bound socket with reuse", false, true}};
    for (const Case& c : cases) {
        const auto port = free_port();
        // A raw socket instead of a Listener, which listens and sets address reuse in every case;
        // here both have to vary.
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (c.reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const tcp::endpoint at = v6(port);
        // A failed bind is taken to mean that the machine has no IPv6 loopback. The descriptor is
        // closed first because GTEST_SKIP returns from the test.
        if (::bind(fd, at.data(), static_cast<socklen_t>(at.size())) != 0) {
            ::close(fd);
            GTEST_SKIP() << "no IPv6 loopback here";
        }
        if (c.listen) ASSERT_EQ(::listen(fd, 1), 0);
        EXPECT_TRUE(net::port_is_free(address_v4::loopback(), port)) << c.name;
        EXPECT_FALSE(net::loopback_port_can_be_held(v4(port))) << c.name;
        ::close(fd);
        EXPECT_TRUE(net::loopback_port_can_be_held(v4(port))) << c.name;
    }
}

TEST(NetPorts, ResolveAndBindEphemeral) {
    // Port 0 is carried into the addresses, so the bind below lets the kernel choose the port.
    auto addrs = net::resolve("localhost", 0);
    ASSERT_TRUE(addrs) << addrs.error();
    ASSERT_FALSE(addrs->empty());
    for (const auto& a : *addrs) EXPECT_TRUE(a.address().is_loopback()) << a;

    auto port = net::bind_ephemeral(*addrs);
    ASSERT_TRUE(port) << port.error();
    EXPECT_NE(*port, 0);

    // An empty list is an error, not a success with port 0.
    auto none = net::bind_ephemeral({});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().render(), "no address to bind");

    // The top-level name "invalid" is reserved and does not resolve.
    EXPECT_FALSE(net::resolve("no-such-host.invalid", 80));
}

TEST(NetConnect, BlockingConnectWithinALimit) {
    const auto port = free_port();
    EXPECT_FALSE(net::connects_within(v4(port), 250ms));  // refused
    Listener l(v4(port));
    ASSERT_TRUE(l.ok());
    // The long limit costs nothing when the connect succeeds and leaves room for a loaded machine.
    EXPECT_TRUE(net::connects_within(v4(port), 30s));
}

TEST(NetConnect, AsyncConnectSucceedsRefusesAndTimesOut) {
    async::Runtime rt({.task_threads = 2, .blocking_threads = 1});
    const auto port = free_port();
    auto refused = async::block_on(rt, net::connect(v4(port), 500ms));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "Connection refused");

    // A listener that never accepts, with its backlog full: further connects hang. The first
    // connect fits in the backlog (no short limit for it); after it, a short limit for each.
    Listener full(v4(port), 0);
    ASSERT_TRUE(full.ok());
    std::vector<tcp::socket> fillers;
    auto first = async::block_on(rt, net::connect(v4(port), 60s));
    ASSERT_TRUE(first) << first.error();
    fillers.push_back(std::move(*first));
    bool timed_out = false;
    // How many connects fit before the queue is full is up to the kernel, so up to eight are tried
    // and the first timeout ends the loop. With a backlog of 0 the first may already hang.
    for (int i = 0; i < 8 && !timed_out; ++i) {
        auto r = async::block_on(rt, net::connect(v4(port), 100ms));
        if (r) {
            fillers.push_back(std::move(*r));
        } else {
            EXPECT_EQ(r.error().os_error(), ETIMEDOUT) << r.error();
            EXPECT_EQ(r.error().render(), "Connection timed out");
            timed_out = true;
        }
    }
    EXPECT_TRUE(timed_out);
}

TEST(NetConnect, WaitConnectablePollsUntilTheDeadline) {
    async::Runtime rt({.task_threads = 2, .blocking_threads = 1});
    const auto port = free_port();

    const auto start = async::Clock::now();
    // Nothing listens yet, so the wait has to last the full 150ms of its last argument even though
    // single connects are refused early.
    EXPECT_FALSE(async::block_on(rt, net::wait_connectable(v4(port), 50ms, 20ms, 150ms)));
    const auto took = async::Clock::now() - start;
    EXPECT_GE(took, 150ms);

    // Declared outside the thread so that the listener outlives the thread that opens it. The join
    // below comes before its destruction, so the assignment is finished by then.
    std::unique_ptr<Listener> later;
    std::thread opener([&later, port] {
        // The delay lets the wait meet refusals first, so that success comes from a later attempt.
        std::this_thread::sleep_for(100ms);
        later = std::make_unique<Listener>(v4(port));
    });
    EXPECT_TRUE(async::block_on(rt, net::wait_connectable(v4(port), 50ms, 20ms, 120s)));
    opener.join();
}
