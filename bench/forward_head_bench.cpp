// /forward_http/ passing on a Host's answer head of many header lines, each of its own name
// with an empty value (up to the 1 MiB head limit: about 125,000 of them): the time from the
// request to the caller's last byte. The Host is a thread of this process that answers every
// request on a kept connection with the same head and no body.
//
//   build/default/bench/forward_head_bench --benchmark_filter=100000

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "control_server/routes.hpp"
#include "core/async.hpp"
#include "core/net.hpp"

namespace {

using namespace orvik;

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Answers each request head it reads with `answer`, on one connection at a time.
class Host {
public:
    explicit Host(std::string answer) : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            std::abort();
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Host() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

private:
    void serve() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string in;
            char buf[4096];
            while (!stopping_) {
                pollfd r{fd, POLLIN, 0};
                if (::poll(&r, 1, 20) <= 0) continue;
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
                for (auto end = in.find("\r\n\r\n"); end != std::string::npos; end = in.find("\r\n\r\n")) {
                    in.erase(0, end + 4);
                    if (!send_all(fd, answer_)) break;
                }
            }
            ::close(fd);
        }
    }

    std::string answer_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// One request through forward_http_streamed, its answer read to the end by the caller.
async::Task<std::size_t> forward_once(std::string host_url) {
    const auto ex = co_await async::this_executor();
    auto listener = net::Listener::bind(ex, "127.0.0.1:0");
    auto port = listener->local_port();
    auto caller = co_await net::Stream::connect_loopback(*port);
    auto served = co_await listener->accept();
    if (!caller || !served) std::abort();
    // The caller reads while the answer is written: a head of 1 MiB does not fit the
    // sockets' buffers.
    std::atomic<std::size_t> got{0};
    std::atomic<bool> done{false};
    async::spawn(
        caller->executor(),
        [](net::Stream& c, std::atomic<std::size_t>& n, std::atomic<bool>& end) -> async::Task<void> {
            std::array<char, 65536> buf;
            for (;;) {
                auto r = co_await c.read_some(buf);
                if (!r || *r == 0) break;
                n += *r;
            }
            end = true;
        }(*caller, got, done),
        "caller");
    auto st = co_await supervisor_server::forward_http_streamed(*served, std::move(host_url), "key", "GET", "/", {}, "",
                                                                supervisor_server::Limits{});
    if (!st) std::abort();
    served->close();
    while (!done) co_await async::sleep(std::chrono::microseconds(200));
    co_return got.load();
}

void BM_ForwardHeadLines(benchmark::State& state) {
    const auto lines = static_cast<std::size_t>(state.range(0));
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    for (std::size_t i = 0; i < lines; ++i) head += fmt::format("x-{}:\r\n", i);
    head += "\r\n";
    Host host(std::move(head));
    async::Runtime rt{{.task_threads = 2, .blocking_threads = 1, .loops = 2}};
    for (auto _ : state) benchmark::DoNotOptimize(async::block_on(rt, forward_once(host.url())));
}

}  // namespace

BENCHMARK(BM_ForwardHeadLines)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
