#include "stacks/qorlan_server.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <system_error>

#include "core/file.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/text.hpp"
#include "stacks/paths.hpp"
#include "stacks/resources.hpp"

namespace orvik::qorlan_server {

namespace fs = std::filesystem;
using tcp = net::tcp;

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib::qorlan_server";
constexpr int kFreshPortAttempts = 16;
// Fresh ports a start moves to when the other loopback address of its port stays held by
// another socket, before it fails.
constexpr int kFreshPortsAtStart = 3;
// "GET / HTTP/1.0", CR LF, "Host: 127.0.0.1", CR LF, CR LF: 35 bytes.
constexpr std::string_view kProbeRequest = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";

bool present(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

Result<std::uint16_t> fresh_port() {
    for (int attempt = 0; attempt < kFreshPortAttempts; ++attempt) {
        auto addrs = net::resolve("localhost", 0);
        if (!addrs) return fail(std::move(addrs.error()).context("bind free port"));
        auto port = net::bind_ephemeral(*addrs);
        if (!port) return fail(std::move(port.error()).context("bind free port"));
        if (port_is_free(*port)) return *port;
    }
    return fail("no free loopback port for the Qorlan");
}

// A fresh port, remembered for the next runs; a failure to remember it is only a warning (the
// port is used anyway).
Result<std::uint16_t> remembered_fresh_port(const fs::path& port_file) {
    auto port = fresh_port();
    if (!port) return fail(std::move(port.error()));
    if (auto s = write_port_file(port_file, *port); !s) {
        log::warn(kLogTarget, "could not remember the Qorlan port", {{"err", s.error().render()}, {"path", port_file}});
    }
    return *port;
}

}  // namespace

bool port_is_free(std::uint16_t port) {
    // Free when the server can listen on the first address of "localhost" and the port can be
    // held on the other one, as the start takes it: binds only, no connection is tried.
    auto addrs = net::resolve("localhost", port);
    return addrs && !addrs->empty() && net::loopback_port_can_be_held(addrs->front());
}

std::optional<std::uint16_t> read_port_file(const fs::path& path) {
    auto text = file::read_text(path);
    if (!text) return std::nullopt;
    std::uint16_t port = 0;
    const json::Field fields[] = {json::bind_field("port", true, port)};
    if (!json::parse_record(*text, "PortRecord", fields)) return std::nullopt;
    // Port 0 would ask the system for any port: it is no remembered port.
    if (port == 0) return std::nullopt;
    return port;
}

Status write_port_file(const fs::path& path, std::uint16_t port) {
    if (path.has_parent_path()) {
        const fs::path dir = path.parent_path();
        if (auto st = file::create_dirs(dir, fmt::format("create {}", dir.string())); !st) return st;
    }
    json::Value v = json::Value::object();
    v["port"] = port;
    fs::path temp = path;
    temp += ".tmp";
    return file::write_atomic({path, temp, false}, json::compact(v));
}

std::string cloud_origin_from_env() {
    if (const char* v = std::getenv("ORVIK_CLOUD_QZ_URL")) {
        std::string_view s(v);
        if (text::valid_utf8(s) && !text::trim_white_space(s).empty()) return std::string(s);
    }
    return ORVIK_DEFAULT_CLOUD_ORIGIN;
}

std::string make_auth_secret() {
    // Nine words of four letters: 44 characters, about 169 bits. A byte picks a letter when it
    // is below the largest multiple of 26 that fits, so every letter is as likely.
    constexpr std::size_t kWords = 9, kLetters = 4;
    constexpr unsigned kBelow = 256 - 256 % 26;
    std::string out;
    std::array<std::uint8_t, 64> pool{};
    std::size_t used = pool.size();
    for (std::size_t w = 0; w < kWords; ++w) {
        if (w > 0) out += '-';
        for (std::size_t l = 0; l < kLetters;) {
            if (used == pool.size()) {
                text::random_bytes(pool);
                used = 0;
            }
            const unsigned b = pool[used++];
            if (b >= kBelow) continue;
            out += static_cast<char>('a' + b % 26);
            ++l;
        }
    }
    text::wipe(std::span<char>(reinterpret_cast<char*>(pool.data()), pool.size()));
    return out;
}

bool valid_auth_secret(std::string_view s) {
    if (s.size() != kAuthSecretLength || s.front() == '-' || s.back() == '-') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '-') {
            if (s[i + 1] == '-') return false;
        } else if (s[i] < 'a' || s[i] > 'z') {
            return false;
        }
    }
    return true;
}

Result<std::string> load_auth_secret(const fs::path& path) {
    auto text = file::read_secret_text(path);
    if (text) {
        if (valid_auth_secret(*text)) return std::move(*text);
        text::wipe(*text);
        // Written only by us, whole: anything else was put there by someone else, and
        // replacing it would end every session of the interface without a word.
        return fail(
            "the Qorlan auth secret in {} is not {} lowercase letters and hyphens; remove the file to have a "
            "new one made",
            path.string(), kAuthSecretLength);
    }
    if (text.error().os_error() != ENOENT)
        return fail(std::move(text.error()).context(fmt::format("read the Qorlan auth secret {}", path.string())));
    std::string secret = make_auth_secret();
    fs::path temp = path;
    temp += ".tmp";
    if (auto wrote = file::write_atomic({path, temp, true}, secret); !wrote) {
        text::wipe(secret);
        return fail(std::move(wrote.error()).context(fmt::format("store the Qorlan auth secret {}", path.string())));
    }
    return secret;
}

Result<QorlanServer> QorlanServer::create(const AppHandle& app, std::string supervisor_url,
                                          std::string supervisor_token, Timings timings) {
    auto node = resources::node_bin(app);
    if (!node) return fail(std::move(node.error()));
    auto res_dir = resources::resource_dir(app);
    if (!res_dir) return fail(std::move(res_dir.error()));
    fs::path ui = *res_dir / "resources" / "qorlan" / "app" / "apps" / "qorlan" / "ui";
    fs::path entry = ui / "qorlan-entry.cjs";
    if (!present(entry) || !present(ui / "server.js")) {
        return fail("Qorlan entry missing at {} (or its server.js) \u2014 run bundle-host.mjs (bundle-qorlan)",
                    entry.string());
    }
    auto data = paths::data_dir(app);
    if (!data) return fail(std::move(data.error()));
    fs::path port_file = *data / "qorlan.json";
    fs::path secret_file = *data / kAuthSecretFile;

    std::uint16_t port = 0;
    auto remembered = read_port_file(port_file);
    if (remembered && port_is_free(*remembered)) {
        port = *remembered;
    } else {
        if (remembered)
            log::warn(kLogTarget, "remembered Qorlan port is taken \u2014 moving to a fresh one",
                      {{"port", *remembered}});
        auto fresh = remembered_fresh_port(port_file);
        if (!fresh) return fail(std::move(fresh.error()));
        port = *fresh;
    }

    QorlanServer q;
    q.server_ = child_server::ChildServer({.log_target = kLogTarget, .name = "Qorlan"});
    q.timings_ = timings;
    q.node_ = std::move(*node);
    q.ui_dir_ = std::move(ui);
    q.entry_ = std::move(entry);
    q.port_ = port;
    q.url_ = fmt::format("http://{}:{}", q.host_, port);
    q.port_file_ = std::move(port_file);
    q.supervisor_url_ = std::move(supervisor_url);
    q.supervisor_token_ = std::move(supervisor_token);
    q.cloud_origin_ = cloud_origin_from_env();
    q.secret_file_ = std::move(secret_file);
    return q;
}

async::Task<Status> QorlanServer::start(fs::path log_file) {
    if (server_.has_child()) co_return fail("Qorlan server already started");

    auto secret = load_auth_secret(secret_file_);
    if (!secret) co_return fail(std::move(secret.error()));
    struct Wipe {
        std::string& s;
        ~Wipe() { text::wipe(s); }
    } wipe_secret{*secret};

    for (int fresh_ports = 0;; ++fresh_ports) {
        if (auto ok = co_await spawn(log_file, *secret); !ok) co_return fail(std::move(ok.error()));
        if (auto s = co_await wait_ready(timings_.ready_within); !s) co_return fail(std::move(s.error()));
        auto squatted = co_await hold_address();
        if (!squatted) co_return fail(std::move(squatted.error()));
        if (!*squatted) break;
        // Another socket keeps the port on the other loopback address, where it could answer
        // "localhost" in the server's place: the server moves to a fresh port, remembered as
        // for a remembered port found taken.
        const std::string held_by_another =
            fmt::format("Qorlan port {} on {} is held by another process", port_, (*squatted)->address().to_string());
        if (fresh_ports == kFreshPortsAtStart) co_return fail(held_by_another);
        log::warn(kLogTarget, held_by_another + " \u2014 moving to a fresh one",
                  {{"port", port_}, {"address", (*squatted)->address().to_string()}});
        co_await server_.stop({}, timings_.stop_grace);
        auto port = remembered_fresh_port(port_file_);
        if (!port) co_return fail(std::move(port.error()));
        port_ = *port;
        url_ = fmt::format("http://{}:{}", host_, port_);
    }
    log::info(kLogTarget, "Qorlan server ready", {{"url", url_}});
    co_return Status{};
}

async::Task<Status> QorlanServer::spawn(const fs::path& log_file, const std::string& secret) {
    auto log = child_server::open_log(log_file, "open Qorlan log file {}", "clone Qorlan log handle");
    if (!log) co_return fail(std::move(log.error()));

    log::info(kLogTarget, "starting Qorlan server", {{"port", port_}, {"log", log_file}});

    process::Command cmd(node_.string());
    cmd.arg(entry_.string())
        .current_dir(ui_dir_)
        .env("NODE_ENV", "production")
        .env("NEXT_TELEMETRY_DISABLED", "1")
        .env("HOSTNAME", host_)
        .env("PORT", std::to_string(port_))
        .env("ORVIK_LOCAL_QORLAN", "1")
        .env("ORVIK_SUPERVISOR_URL", supervisor_url_)
        .env("ORVIK_SUPERVISOR_TOKEN", supervisor_token_)
        .env("ORVIK_CLOUD_QZ_URL", cloud_origin_)
        .env("ORVIK_OPERATOR_HANDSHAKE", "1")
        .env("ORVIK_OPERATOR_SIGN", "1")
        .env("BETTER_AUTH_URL", url_)
        .env("BETTER_AUTH_SECRET", secret)
        .env("DATABASE_URL", "postgres://localhost:5432/unused")
        .set_stdin(process::Stdio::null())
        .set_stdout(process::Stdio::fd(std::move(log->out)))
        .set_stderr(process::Stdio::fd(std::move(log->err)));
    co_return co_await server_.start(std::move(cmd), "spawn Qorlan server.js");
}

async::Task<void> QorlanServer::stop() {
    if (server_.has_child()) stopping_->store(true);
    co_await server_.stop("stopping Qorlan server", timings_.stop_grace);
    hold_ = {};
}

Result<QorlanServer::ExitWatch> QorlanServer::watch_exit() const {
    auto watch = server_.watch_exit();
    if (!watch) return fail(std::move(watch.error()));
    return ExitWatch{std::move(*watch), stopping_};
}

async::Task<Result<std::optional<tcp::endpoint>>> QorlanServer::hold_address() {
    // The window is sent to "localhost", which names both loopback addresses, and a browser
    // tries ::1 first: whichever of them the server does not listen on must not be free for
    // another user's listener to answer in its place. An address bound by a socket that takes
    // no connection may be one about to go (the hold of the instance this one replaces, whose
    // release the system may finish after that process has ended): it is asked again for a
    // while before the start moves to a fresh port.
    const auto deadline = async::Clock::now() + timings_.hold_within;
    for (;;) {
        auto hold = net::hold_loopback_port(port_);
        if (!hold) co_return fail(std::move(hold.error()).context(fmt::format("hold Qorlan port {}", port_)));
        std::optional<tcp::endpoint> squatted;
        for (const auto& taken : hold->taken()) {
            // Taken: by the server's own listener (which answers there), or by someone else.
            if (!net::connects_within(taken, timings_.connect_limit)) {
                squatted = taken;
                break;
            }
        }
        if (squatted) {
            if (async::Clock::now() < deadline) {
                co_await async::sleep(100ms);
                continue;
            }
            co_return squatted;
        }
        if (auto ours = server_.owns_listener(port_); !ours) co_return fail(std::move(ours.error()));
        for (const auto& held : hold->held())
            log::debug(kLogTarget, "holding the Qorlan port on the other loopback address",
                       {{"address", held.address().to_string()}, {"port", port_}});
        hold_ = std::move(*hold);
        co_return std::optional<tcp::endpoint>();
    }
}

async::Task<Status> QorlanServer::wait_ready(async::Duration limit) {
    auto addrs = net::resolve(host_, port_);
    if (!addrs) co_return fail(std::move(addrs.error()).context("resolve Qorlan addr"));
    if (addrs->empty()) co_return fail("no addrs for Qorlan host");
    const tcp::endpoint endpoint = addrs->front();

    auto probe = [this, endpoint]() -> async::Task<Status> {
        auto got = co_await net::http_probe(endpoint, kProbeRequest, 16, timings_.connect_limit, timings_.read_limit);
        if (!got) co_return fail(std::move(got.error()));
        if (!got->starts_with("HTTP/")) co_return fail("no HTTP response yet");
        co_return server_.owns_listener(port_);
    };
    auto ready = co_await server_.wait_ready(probe, limit, timings_.probe_pause);
    if (ready) co_return Status{};
    if (ready.error().exited) co_return fail("Qorlan server exited with {} before it was ready", *ready.error().exited);
    co_return fail("Qorlan server not ready within {}: {}", async::format_duration(limit), ready.error().last);
}

}  // namespace orvik::qorlan_server
