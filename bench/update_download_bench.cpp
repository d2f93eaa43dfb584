// A release archive downloaded from the release-server stand-in on the loopback interface,
// through the updater's resumable transfer and with `curl -o` from the same server in the
// same run, each ending with its file flushed to disk (the transfer syncs its part file; the
// curl side is synced after curl has written it, within the timed span). Reported beside the
// times: the progress reports per second that reach the status (after the 250 ms throttle),
// the growth of the resident set during the transfer, and the time from a cancel to the end
// of the download.
//
// Size: ORVIK_BENCH_DOWNLOAD_MIB (default 1024). Run through bench/update_download_bench.sh,
// which prints the ratio.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/async.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/testing.hpp"
#include "updater/update_transfer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

fs::path source_dir() {
    if (const char* v = std::getenv("ORVIK_SOURCE_DIR")) return v;
    return fs::path(__FILE__).parent_path().parent_path();
}

std::uint64_t rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
    }
    return 0;
}

struct Env {
    Env() {
        char tmpl[] = "/tmp/orvik-dl-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        root = tmpl;
        fs::create_directories(root / "srv");
        const char* mib_text = std::getenv("ORVIK_BENCH_DOWNLOAD_MIB");
        size = static_cast<std::uint64_t>(mib_text ? std::stoull(mib_text) : 1024) << 20;
        {
            // Incompressible enough and quick to make: a repeated random block.
            std::string block(1 << 20, '\0');
            std::ifstream rnd("/dev/urandom", std::ios::binary);
            rnd.read(block.data(), static_cast<std::streamsize>(block.size()));
            std::ofstream out(root / "srv" / "a.tar.gz", std::ios::binary);
            for (std::uint64_t done = 0; done < size; done += block.size()) {
                out.write(block.data(),
                          static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
            }
        }
        log::set_filter(*log::Filter::parse("error"));
        process::Command cmd("/usr/bin/node");
        cmd.arg((source_dir() / "standins" / "release" / "server.js").string())
            .arg((root / "srv").string())
            .set_stdout(process::Stdio::piped())
            .kill_on_drop();
        auto child = cmd.spawn();
        if (!child) throw std::runtime_error(child.error().render());
        server.emplace(std::move(*child));
        auto out = server->take_stdout();
        ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) & ~O_NONBLOCK);
        std::string line;
        char c = 0;
        while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
        std::smatch m;
        if (!std::regex_match(line, m, std::regex("listening (\\d+)"))) throw std::runtime_error(line);
        url = fmt::format("http://127.0.0.1:{}/files/a.tar.gz", m[1].str());
    }
    ~Env() {
        server.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
    std::uint64_t size = 0;
    std::string url;
    std::optional<process::Child> server;
};

Env& env() {
    static Env e;
    return e;
}

void BM_Curl(benchmark::State& state) {
    Env& e = env();
    const fs::path out = e.root / "curl.out";
    for (auto _ : state) {
        fs::remove(out);
        const std::string cmd = fmt::format("curl -s -o '{}' '{}'", out.string(), e.url);
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
        // The updater's transfer ends with the file flushed to disk: so does this side.
        const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) state.SkipWithError("fsync of curl's file failed");
        if (fd >= 0) ::close(fd);
    }
    if (fs::file_size(out) != e.size) state.SkipWithError("curl: wrong size");
    state.SetBytesProcessed(static_cast<std::int64_t>(e.size * state.iterations()));
    fs::remove(out);
}

void BM_Transfer(benchmark::State& state) {
    Env& e = env();
    const fs::path part = e.root / "ours.part";
    updater::HttpClient client;
    double reports_per_s = 0;
    double rss_growth_mib = 0;
    for (auto _ : state) {
        fs::remove(part);
        std::atomic<std::uint64_t> reports{0};
        std::atomic<bool> done{false};
        const std::uint64_t rss_before = rss_kib();
        std::atomic<std::uint64_t> rss_peak{rss_before};
        std::thread sampler([&] {
            while (!done) {
                rss_peak = std::max<std::uint64_t>(rss_peak, rss_kib());
                std::this_thread::sleep_for(20ms);
            }
        });
        auto reporter = std::make_shared<updater::ProgressReporter>(
            std::nullopt, [&](std::uint64_t, std::optional<std::uint64_t>, auto) { ++reports; });
        const auto start = Clock::now();
        auto r =
            async::block_on(async::Runtime::global(),
                            updater::download(updater::DownloadRequest{client, e.url, part, updater::RetryPolicy{},
                                                                       [reporter](const updater::DownloadEvent& ev) {
                                                                           (*reporter)(ev);
                                                                       }},
                                              async::CancelToken{}));
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        done = true;
        sampler.join();
        if (!r || *r != e.size) state.SkipWithError("download failed");
        reports_per_s = static_cast<double>(reports) / secs;
        rss_growth_mib = static_cast<double>(rss_peak - rss_before) / 1024.0;
    }
    state.counters["reports_per_s"] = reports_per_s;
    state.counters["rss_growth_MiB"] = rss_growth_mib;
    state.SetBytesProcessed(static_cast<std::int64_t>(e.size * state.iterations()));
    fs::remove(part);
}

void BM_CancelLatency(benchmark::State& state) {
    Env& e = env();
    const fs::path part = e.root / "cancel.part";
    updater::HttpClient client;
    for (auto _ : state) {
        fs::remove(part);
        async::CancelToken cancel;
        std::atomic<Clock::time_point> cancelled_at{};
        std::thread canceller([&] {
            while (fs::exists(part) ? fs::file_size(part) < (64u << 20) : true) std::this_thread::sleep_for(1ms);
            cancelled_at = Clock::now();
            cancel.cancel();
        });
        auto r = async::block_on(async::Runtime::global(),
                                 updater::download(updater::DownloadRequest{client, e.url, part, updater::RetryPolicy{},
                                                                            [](const updater::DownloadEvent&) {}},
                                                   cancel));
        const auto ended = Clock::now();
        canceller.join();
        if (r) state.SkipWithError("the download ended before the cancel");
        state.SetIterationTime(std::chrono::duration<double>(ended - cancelled_at.load()).count());
    }
    fs::remove(part);
}

BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Transfer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CancelLatency)->Unit(benchmark::kMicrosecond)->Iterations(5)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
