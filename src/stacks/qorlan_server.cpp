#include "stacks/qorlan_server.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "core/file.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/text.hpp"
#include "stacks/paths.hpp"
#include "stacks/runtime.hpp"

namespace orvik::qorlan_server {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = net::tcp;

namespace {

constexpr std::string_view kLog = "orvik_desktop_lib::qorlan_server";
constexpr int kFreshPortAttempts = 16;
constexpr auto kPortProbeConnect = 250ms;
// "GET / HTTP/1.0", CR LF, "Host: 127.0.0.1", CR LF, CR LF: 35 bytes.
constexpr std::string_view kProbeRequest = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";

bool present(const fs::path& p) {
    struct stat st {};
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

// One read of at most buf.size() bytes; 0 at end of stream. A cancelled read unwinds
// (throws) so that the time limit around it sees the cancellation.
async::Task<Result<std::size_t>> read_once(tcp::socket& socket, asio::mutable_buffer buf) {
    auto [ec, n] = co_await socket.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(async::error_from(ec));
    co_return n;
}

async::Task<Result<std::size_t>> write_all(tcp::socket& socket, std::string_view data) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(async::error_from(ec));
    co_return n;
}

// One readiness probe: true when the answer begins with "HTTP/".
async::Task<Result<bool>> probe(const tcp::endpoint& endpoint, const Timings& t) {
    auto socket = co_await net::connect(endpoint, t.probe_connect);
    if (!socket) {
        const int os = socket.error().os_error();
        if (os == ETIMEDOUT || os == ECANCELED) co_return fail("probe connect timeout");
        co_return fail(std::move(socket.error()).context("probe connect"));
    }
    if (auto w = co_await write_all(*socket, kProbeRequest); !w) {
        co_return fail(std::move(w.error()).context("probe write"));
    }
    char buf[16];
    auto n = co_await async::with_timeout(read_once(*socket, asio::buffer(buf)), t.probe_read);
    boost::system::error_code ignored;
    socket->close(ignored);
    if (!n) co_return fail("probe read timeout");
    if (!*n) co_return fail(std::move(n->error()).context("probe read"));
    const std::string_view got(buf, **n);
    co_return got.size() >= 5 && got.starts_with("HTTP/");
}

}  // namespace

bool port_is_free(std::uint16_t port) { return net::loopback_port_looks_free(port, kPortProbeConnect); }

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
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("create {}", path.parent_path().string())));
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

std::string auth_secret() { return ORVIK_QORLAN_AUTH_SECRET; }

Result<QorlanServer> QorlanServer::create(const AppHandle& app, std::string supervisor_url,
                                          std::string supervisor_token) {
    auto node = runtime::node_bin(app);
    if (!node) return std::unexpected(node.error());
    auto resources = runtime::resource_dir(app);
    if (!resources) return std::unexpected(resources.error());
    fs::path ui = *resources / "resources" / "qorlan" / "app" / "apps" / "qorlan" / "ui";
    fs::path entry = ui / "qorlan-entry.cjs";
    if (!present(entry) || !present(ui / "server.js")) {
        return fail("Qorlan entry missing at {} (or its server.js) \u2014 run bundle-host.mjs (bundle-qorlan)",
                    entry.string());
    }
    auto data = paths::data_dir(app);
    if (!data) return std::unexpected(data.error());
    const fs::path port_file = *data / "qorlan.json";

    std::uint16_t port = 0;
    auto remembered = read_port_file(port_file);
    if (remembered && port_is_free(*remembered)) {
        port = *remembered;
    } else {
        if (remembered) log::warn(kLog, "remembered Qorlan port is taken \u2014 moving to a fresh one", {{"port", *remembered}});
        auto fresh = fresh_port();
        if (!fresh) return std::unexpected(fresh.error());
        port = *fresh;
        if (auto s = write_port_file(port_file, port); !s) {
            log::warn(kLog, "could not remember the Qorlan port", {{"err", s.error().render()}, {"path", port_file}});
        }
    }

    QorlanServer q;
    q.node_ = std::move(*node);
    q.ui_dir_ = std::move(ui);
    q.entry_ = std::move(entry);
    q.port_ = port;
    q.url_ = fmt::format("http://{}:{}", q.host_, port);
    q.supervisor_url_ = std::move(supervisor_url);
    q.supervisor_token_ = std::move(supervisor_token);
    q.cloud_origin_ = cloud_origin_from_env();
    return q;
}

async::Task<Status> QorlanServer::start(fs::path log_file) {
    if (child_) co_return fail("Qorlan server already started");

    if (log_file.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(log_file.parent_path(), ec);
        if (ec) {
            co_return fail(Error::from_errno(ec.value())
                               .context(fmt::format("create logs dir {}", log_file.parent_path().string())));
        }
    }
    auto out = process::open_append(log_file, 0666);
    if (!out) co_return fail(std::move(out.error()).context(fmt::format("open Qorlan log file {}", log_file.string())));
    auto err = out->duplicate();
    if (!err) co_return fail(std::move(err.error()).context("clone Qorlan log handle"));

    log::info(kLog, "starting Qorlan server", {{"port", port_}, {"log", log_file}});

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
        .env("BETTER_AUTH_SECRET", auth_secret())
        .env("DATABASE_URL", "postgres://localhost:5432/unused")
        .set_stdin(process::Stdio::null())
        .set_stdout(process::Stdio::fd(std::move(*out)))
        .set_stderr(process::Stdio::fd(std::move(*err)))
        .kill_on_drop();
    auto child = cmd.spawn();
    if (!child) co_return fail(std::move(child.error()).context("spawn Qorlan server.js"));
    child_ = std::move(*child);

    if (auto s = co_await wait_ready(host_, port_, timings_); !s) co_return s;
    log::info(kLog, "Qorlan server ready", {{"url", url_}});
    co_return Status{};
}

async::Task<void> QorlanServer::stop() {
    if (!child_) co_return;
    process::Child child = std::move(*child_);
    child_.reset();
    log::info(kLog, "stopping Qorlan server");
    const std::string grace = async::format_duration(timings_.stop_grace);
    (void)co_await child.stop(timings_.stop_grace, [&grace] {
        log::debug(kLog, fmt::format("Qorlan did not exit within {}, sending SIGKILL", grace));
    });
}

async::Task<Status> wait_ready(std::string host, std::uint16_t port, Timings t) {
    auto addrs = net::resolve(host, port);
    if (!addrs) co_return fail(std::move(addrs.error()).context("resolve Qorlan addr"));
    if (addrs->empty()) co_return fail("no addrs for Qorlan host");
    const tcp::endpoint endpoint = addrs->front();

    const auto started = async::Clock::now();
    std::string last_error;
    for (;;) {
        auto ready = co_await probe(endpoint, t);
        if (ready && *ready) co_return Status{};
        last_error = ready ? std::string("no HTTP response yet") : ready.error().outer();
        if (async::Clock::now() - started >= t.ready_limit) break;
        co_await async::sleep(t.probe_pause);
    }
    co_return fail("Qorlan server not ready within {}: {}", async::format_duration(t.ready_limit), last_error);
}

}  // namespace orvik::qorlan_server
