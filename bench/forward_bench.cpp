// The control server's reverse proxy (/forward_http/) against the same Host reached directly
// and through nginx's proxy_pass, in one run: a large body streamed end to end (throughput,
// and this process's resident memory while it flows), and small pages (requests per second
// from several connections at once).
//
// One project stack is started with the Host stand-in. nginx (nginx-light, installed by
// `scripts/setup.sh --bench`) runs with a configuration of our own in a scratch directory.
// Run as an unprivileged user (PostgreSQL refuses root), from the build directory:
//   bench/forward_bench.sh [build dir]

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "control_server/supervisor_server.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/process.hpp"
#include "shell/app_handle.hpp"
#include "shell/path_service.hpp"
#include "stacks/machine_supervisor.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvik;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kLargeBody = 1ull << 30;

// Resident memory of this process in KiB.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Why the last fetch of this thread came out short: the answer's first line, the bytes
// after the head and how the connection ended.
thread_local std::string last_fetch;

// One GET with "Connection: close"; returns the bytes received after the head (framing
// included), or -1 on a failure.
long long fetch(std::uint16_t port, const std::string& target, const std::string& extra = {}) {
    int fd = connect_to(port);
    if (fd < 0) return -1;
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + extra + "\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        ::close(fd);
        return -1;
    }
    static thread_local std::vector<char> buf(1 << 18);
    long long total = 0;
    std::size_t head_scan = 0;
    std::string head;
    bool in_body = false;
    int recv_errno = 0;
    std::string tail;  // the last bytes of the body
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) recv_errno = errno;
        if (n <= 0) break;
        if (in_body) {
            total += n;
            tail.append(buf.data(), static_cast<std::size_t>(n));
            if (tail.size() > 5) tail.erase(0, tail.size() - 5);
            continue;
        }
        head.append(buf.data(), static_cast<std::size_t>(n));
        if (auto at = head.find("\r\n\r\n", head_scan); at != std::string::npos) {
            in_body = true;
            total += static_cast<long long>(head.size() - at - 4);
            if (!head.starts_with("HTTP/1.1 200") && !head.starts_with("HTTP/1.0 200")) total = -1;
            if (total < 0) break;
        } else {
            head_scan = head.size() >= 3 ? head.size() - 3 : 0;
        }
    }
    ::close(fd);
    last_fetch = "first line \"" + head.substr(0, head.find('\r')) + "\", " + std::to_string(total) +
                 " bytes after the head, " + (recv_errno ? std::strerror(recv_errno) : std::string("closed by the server")) +
                (tail == "0\r\n\r\n" ? ", after the last chunk" : ", without the last chunk");
    return total;
}

struct Env {
    fs::path root;
    std::optional<AppHandle> app;
    async::Runtime rt;
    std::shared_ptr<machine_supervisor::LockedMachineSupervisor> sup;
    supervisor_server::SupervisorServer server;
    std::uint16_t control_port = 0;
    std::uint16_t host_port = 0;
    std::uint16_t nginx_port = 0;
    std::optional<process::Child> nginx;

    Env() {
        process::ignore_sigpipe();
        log::set_filter(*log::Filter::parse("warn"));
        std::string tmpl = (fs::temp_directory_path() / "orvik-forward-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        root = tmpl;
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        const char* res = std::getenv("ORVIK_TEST_RESOURCE_DIR");
        auto service = std::make_shared<shell::PathService>("qel.orvik.desktop", "Orvik");
        service->set_resource_dir(res ? fs::path(res) : fs::current_path());
        app.emplace(std::move(service));

        machine_supervisor::Timings timings;
        timings.project.host.ready_within = std::chrono::seconds(120);
        sup = std::make_shared<machine_supervisor::LockedMachineSupervisor>(timings);
        auto started = async::block_on(rt, supervisor_server::start(*app, sup));
        if (!started) throw std::runtime_error(started.error().render());
        server = *started;
        control_port = static_cast<std::uint16_t>(std::atoi(server.url.substr(server.url.rfind(':') + 1).c_str()));

        auto made = async::block_on(rt, [](Env& e) -> async::Task<Result<std::uint16_t>> {
            auto guard = co_await e.sup->mutex.lock();
            auto cfg = co_await e.sup->supervisor.create_project(*e.app, "bench", "Bench", "bench", "bench-zelk-key",
                                                                  std::nullopt, std::nullopt);
            if (!cfg) co_return fail(std::move(cfg.error()));
            auto p = co_await e.sup->supervisor.start_project(*e.app, "bench");
            if (!p) co_return fail(std::move(p.error()));
            co_return (*p)->supervisor.host_port();
        }(*this));
        if (!made) throw std::runtime_error("project start: " + made.error().render());
        host_port = *made;
        start_nginx();
    }

    ~Env() {
        // SIGTERM lets the master end its worker; a SIGKILL of the master would leave it.
        if (nginx && nginx->signal(SIGTERM)) (void)async::block_on(rt, nginx->wait());
        nginx.reset();
        async::block_on(rt, sup->supervisor.stop_all());
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    void start_nginx() {
        auto port = net::pick_free_port();
        if (!port) throw std::runtime_error("no free port for nginx");
        nginx_port = *port;
        const fs::path dir = root / "nginx";
        fs::create_directories(dir / "logs");
        std::ofstream conf(dir / "nginx.conf");
        // Streams like the control server does: no buffering of the Host's answer.
        conf << "daemon off;\nworker_processes 1;\npid " << (dir / "nginx.pid").string() << ";\n"
             << "error_log " << (dir / "logs/error.log").string() << " warn;\n"
             << "events { worker_connections 1024; }\n"
             << "http {\n  access_log off;\n"
             << "  client_body_temp_path " << (dir / "body").string() << ";\n"
             << "  proxy_temp_path " << (dir / "proxy").string() << ";\n"
             << "  fastcgi_temp_path " << (dir / "fastcgi").string() << ";\n"
             << "  uwsgi_temp_path " << (dir / "uwsgi").string() << ";\n"
             << "  scgi_temp_path " << (dir / "scgi").string() << ";\n"
             << "  upstream host { server 127.0.0.1:" << host_port << "; keepalive 32; keepalive_timeout 30s; }\n"
             << "  server {\n    listen 127.0.0.1:" << nginx_port << ";\n"
             << "    location / {\n      proxy_pass http://host;\n      proxy_http_version 1.1;\n"
             << "      proxy_set_header Connection \"\";\n      proxy_set_header Host localhost;\n"
             << "      proxy_set_header X-Zelk-Key bench-zelk-key;\n      proxy_buffering off;\n"
             << "      proxy_read_timeout 120s;\n    }\n  }\n}\n";
        conf.close();
        auto child = process::Command("/usr/sbin/nginx")
                         .arg("-p")
                         .arg(dir.string())
                         .arg("-c")
                         .arg((dir / "nginx.conf").string())
                         .kill_on_drop()
                         .spawn();
        if (!child) throw std::runtime_error("nginx: " + child.error().render());
        nginx.emplace(std::move(*child));
        for (int i = 0; i < 200; ++i) {
            int fd = connect_to(nginx_port);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        throw std::runtime_error("nginx did not listen");
    }

    std::string bearer() const { return "Authorization: Bearer " + server.token + "\r\n"; }
};

Env& env() {
    static Env e;
    return e;
}

enum class Path { direct, proxy, nginx };

std::pair<std::uint16_t, std::string> route(Path p, const std::string& host_target) {
    Env& e = env();
    switch (p) {
        case Path::direct: return {e.host_port, host_target};
        case Path::proxy: return {e.control_port, "/forward_http/bench" + host_target};
        case Path::nginx: return {e.nginx_port, host_target};
    }
    return {0, ""};
}

void large_body(benchmark::State& state, Path p) {
    Env& e = env();
    const auto [port, target] = route(p, "/fwd/big?bytes=" + std::to_string(kLargeBody));
    const std::string extra = p == Path::proxy ? e.bearer() : std::string();
    long peak = 0, before = 0;
    for (auto _ : state) {
        before = rss_kib();
        std::atomic<bool> done{false};
        std::thread sampler([&] {
            while (!done) {
                peak = std::max(peak, rss_kib());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const auto t0 = Clock::now();
        const long long got = fetch(port, target, extra);
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        done = true;
        sampler.join();
        if (got < static_cast<long long>(kLargeBody)) {
            state.SkipWithError(("short body: " + last_fetch).c_str());
            return;
        }
        state.SetIterationTime(secs);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeBody));
    state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
    state.counters["rss_peak_MiB"] = static_cast<double>(peak) / 1024.0;
}

void small_pages(benchmark::State& state, Path p) {
    Env& e = env();
    const auto [port, target] = route(p, "/fwd/small");
    const std::string extra = p == Path::proxy ? e.bearer() : std::string();
    const int clients = static_cast<int>(state.range(0));
    const auto span = std::chrono::seconds(3);
    for (auto _ : state) {
        std::atomic<long> done{0}, failed{0};
        const auto t0 = Clock::now();
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back([&, port = port, target = target] {
                while (Clock::now() - t0 < span) {
                    if (fetch(port, target, extra) > 0) ++done;
                    else ++failed;
                }
            });
        }
        for (auto& t : threads) t.join();
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(secs);
        state.counters["req_per_s"] = static_cast<double>(done.load()) / secs;
        state.counters["failed"] = static_cast<double>(failed.load());
    }
}

BENCHMARK_CAPTURE(large_body, direct, Path::direct)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(large_body, forward_http, Path::proxy)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(large_body, nginx, Path::nginx)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(small_pages, direct, Path::direct)->Arg(8)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(small_pages, forward_http, Path::proxy)->Arg(8)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(small_pages, nginx, Path::nginx)->Arg(8)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
