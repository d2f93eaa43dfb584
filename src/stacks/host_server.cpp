#include "stacks/host_server.hpp"

#include <array>
#include <cerrno>
#include <map>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/net.hpp"
#include "core/text.hpp"
#include "stacks/runtime.hpp"

namespace orvik::host_server {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orvik_desktop_lib::host_server";

// One read of at most buf.size() bytes: the byte count, 0 at end of input, or the error.
// Cancellation (the time limit) unwinds as an exception so the caller sees a time-out.
async::Task<std::pair<boost::system::error_code, std::size_t>> read_once(tcp::socket& socket,
                                                                         std::span<char> buf) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == asio::error::eof) co_return std::pair{boost::system::error_code{}, std::size_t{0}};
    co_return std::pair{ec, n};
}

}  // namespace

json::Value host_secrets(const ProjectConfig& config, std::string_view database_url, bool leave_out_auth_secret) {
    // std::map orders names by byte value, which is the order the object is written in.
    std::map<std::string, std::string> members{
        {"DATABASE_URL", std::string(database_url)},
        {"ZELK_SECRET_KEY", config.zelk_secret_key},
        {"ORVIK_SECRETS_KEY", config.secrets_key.value_or("")},
        {"S3_ACCESS_KEY", config.s3_access_key_id},
        {"S3_SECRET_KEY", config.s3_secret_access_key},
        {"S3_ACCESS_KEY_ID", config.s3_access_key_id},
        {"S3_SECRET_ACCESS_KEY", config.s3_secret_access_key},
        {"AWS_ACCESS_KEY_ID", config.s3_access_key_id},
        {"AWS_SECRET_ACCESS_KEY", config.s3_secret_access_key},
    };
    if (!leave_out_auth_secret) members.emplace("BETTER_AUTH_SECRET", config.better_auth_secret);
    json::Value out = json::Value::object();
    for (auto& [name, value] : members) out[name] = std::move(value);
    return out;
}

Result<std::string> secrets_line(const json::Value& secrets) {
    // The writer would replace bad bytes silently; a damaged secret must not reach the Host.
    for (const auto& [name, value] : secrets.items()) {
        if (value.is_string() && !text::valid_utf8(value.get_ref<const std::string&>()))
            return fail("secret {} is not valid UTF-8", name);
    }
    return json::compact(secrets) + "\n";
}

EnvList s3_env(const ProjectConfig& config) {
    return {
        {"S3_ENDPOINT", fmt::format("http://127.0.0.1:{}", config.s3_port)},
        {"S3_BUCKET", config.s3_bucket},
        {"S3_PRIVATE_BUCKET", config.s3_private_bucket},
        {"S3_REGION", "us-east-1"},
        {"S3_PUBLIC_URL", "/media"},
        {"S3_BACKEND", "direct"},
    };
}

void apply_s3_env(process::Command& cmd, const ProjectConfig& config) {
    for (auto& [name, value] : s3_env(config)) cmd.env(std::move(name), std::move(value));
}

EnvList host_env(std::uint16_t port, bool worker_enabled) {
    return {
        {"NODE_ENV", "production"},
        {"NEXT_TELEMETRY_DISABLED", "1"},
        {"HOSTNAME", "localhost"},
        {"PORT", std::to_string(port)},
        {"ORVIK_ENV", "desktop"},
        {"BETTER_AUTH_URL", fmt::format("http://127.0.0.1:{}", port)},
        {"WORKER_ENABLED", worker_enabled ? "true" : "false"},
    };
}

std::vector<std::string> node_args(const fs::path& preload, const fs::path& entry) {
    return {"--dns-result-order=ipv4first", "--require", preload.string(), entry.string()};
}

bool port_is_free(const asio::ip::address_v4& address, std::uint16_t port) { return net::port_is_free(address, port); }

Status judge_status_answer(std::string_view answer) {
    if (answer.size() < 12) return fail("short http response ({} bytes)", answer.size());
    if (answer[9] != '2') return fail("non-2xx from /api/zelk/status");
    return {};
}

async::Task<Status> probe_status(tcp::endpoint endpoint, Duration connect_limit, Duration read_limit) {
    auto socket = co_await net::connect(endpoint, connect_limit);
    if (!socket) {
        if (socket.error().os_error() == ETIMEDOUT) co_return fail("probe connect timeout");
        co_return fail(std::move(socket.error()).context("probe connect"));
    }
    auto [write_ec, written] = co_await asio::async_write(
        *socket, asio::buffer(kStatusRequest.data(), kStatusRequest.size()), asio::as_tuple(asio::use_awaitable));
    if (write_ec || written != kStatusRequest.size())
        co_return fail(async::error_from(write_ec ? write_ec : asio::error::broken_pipe).context("probe write"));

    std::array<char, 32> buf{};
    auto read = co_await async::with_timeout(read_once(*socket, buf), read_limit);
    if (!read) co_return fail("probe read timeout");
    if (read->first) co_return fail(async::error_from(read->first).context("probe read"));
    co_return judge_status_answer(std::string_view(buf.data(), read->second));
}

Result<HostServer> HostServer::create(const AppHandle& app, std::uint16_t port, Timings timings) {
    auto node = runtime::node_bin(app);
    if (!node) return fail(std::move(node.error()));
    auto root = runtime::host_resources_root(app);
    if (!root) return fail(std::move(root.error()));
    HostServer h;
    h.node_program_ = std::move(*node);
    h.app_dir_ = *root / "app" / "apps" / "host";
    h.entry_script_ = h.app_dir_ / "server.js";
    std::error_code ec;
    (void)fs::status(h.entry_script_, ec);
    if (ec) return fail("host server.js missing at {} — run bundle-host.mjs", h.entry_script_.string());
    h.port_ = port;
    h.timings_ = timings;
    return h;
}

std::string HostServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

async::Task<Status> HostServer::start(const fs::path& log_file, std::string_view database_url,
                                      const ProjectConfig& config, bool worker_enabled) {
    if (child_) co_return fail("host server already started");
    // Deleting config.json would not help here: the existing cluster needs its password.
    if (!port_is_free(asio::ip::address_v4::loopback(), port_))
        co_return fail("host port {} is already in use — close the other process", port_);

    if (log_file.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(log_file.parent_path(), ec);
        if (ec)
            co_return fail(
                Error::from_errno(ec.value()).context(fmt::format("create logs dir {}", log_file.parent_path().string())));
    }
    auto out = process::open_append(log_file, 0666);
    if (!out) co_return fail(std::move(out.error()).context(fmt::format("open host log file {}", log_file.string())));
    auto err = out->duplicate();
    if (!err) co_return fail(std::move(err.error()).context("clone host log file handle"));

    log::info(kTarget, "starting host server", {{"port", port_}, {"log", log_file}});
    const std::string host_url = url();
    const fs::path preload = app_dir_ / "orvik-preload.cjs";
    auto secrets = secrets_line(host_secrets(config, database_url, false));
    if (!secrets) co_return fail(std::move(secrets.error()));

    process::Command cmd(node_program_.string());
    cmd.args(node_args(preload, entry_script_)).current_dir(app_dir_);
    for (auto& [name, value] : host_env(port_, worker_enabled)) cmd.env(std::move(name), std::move(value));
    apply_s3_env(cmd, config);
    cmd.set_stdin(process::Stdio::piped())
        .set_stdout(process::Stdio::fd(std::move(*out)))
        .set_stderr(process::Stdio::fd(std::move(*err)))
        .kill_on_drop();
    auto child = cmd.spawn();
    if (!child) co_return fail(std::move(child.error()).context("spawn host server.js"));
    if (auto wrote = co_await child->write_stdin(std::move(*secrets)); !wrote)
        co_return fail(std::move(wrote.error()).context("write host secrets to stdin"));  // child killed on drop
    child_.emplace(std::move(*child));

    if (auto ready = co_await wait_ready(timings_.ready_deadline); !ready) co_return ready;
    log::info(kTarget, "host server ready", {{"url", host_url}});
    co_return Status{};
}

async::Task<Status> HostServer::wait_ready(Duration deadline) {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port_);
    const auto began = async::Clock::now();
    for (;;) {
        auto probe = co_await probe_status(endpoint, timings_.connect_limit, timings_.read_limit);
        if (probe) co_return Status{};
        // A Host that has gone will never answer: report its exit instead of waiting on.
        if (child_) {
            if (auto exited = child_->try_wait(); exited && *exited)
                co_return fail("host server exited with {} before it was ready", **exited);
        }
        if (async::Clock::now() - began >= deadline)
            co_return fail("host server not ready within {}: {}", async::format_duration(deadline),
                           probe.error().outer());
        co_await async::sleep(timings_.probe_pause);
    }
}

async::Task<void> HostServer::stop() {
    if (!child_) co_return;
    process::Child child = std::move(*child_);
    child_.reset();
    log::info(kTarget, "stopping host server");
    const std::string line =
        fmt::format("host did not exit within {}, sending SIGKILL", async::format_duration(timings_.stop_grace));
    (void)co_await child.stop(timings_.stop_grace, [&line] { log::debug(kTarget, line); });
}

}  // namespace orvik::host_server
