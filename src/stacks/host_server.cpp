/*
 * Launches a Node.js web server for one project and decides when it may be used. create resolves
 * the paths; start checks the port, opens the log, prepares secrets, arguments and environment,
 * spawns the process and then polls it through wait_ready. Plain settings go into the environment,
 * while the database address and the keys go through standard input. server_ owns the process
 * across these calls, so a start that fails while waiting leaves a child that stop has to end.
 */
#include "stacks/host_server.hpp"

#include <map>
#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/net.hpp"
#include "core/text.hpp"
#include "stacks/resources.hpp"

namespace orvik::host_server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib::host_server";

}  // namespace

// The two S3 credentials are repeated under three pairs of names with equal values, so a change to
// one pair has to be made to the others too. A missing secrets_key is sent as an empty string,
// which keeps the member ORVIK_SECRETS_KEY in the object.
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
    // JSON escapes line breaks inside strings, so the newline added here is the only raw one and
    // marks the end of the object.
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

// Node takes its own options only before the script path, so the entry script must stay last. The
// module given to --require is loaded before that script runs.
std::vector<std::string> node_args(const fs::path& preload, const fs::path& entry) {
    return {"--dns-result-order=ipv4first", "--require", preload.string(), entry.string()};
}

// Relies on the fixed layout of a status line: in "HTTP/1.1 204" the version fills bytes 0 to 7,
// byte 8 is the space and bytes 9 to 11 are the code. That makes 12 bytes the shortest usable
// answer, and byte 9 alone decides: '2' passes, the '5' of a 503 fails.
Status judge_status_answer(std::string_view answer) {
    if (answer.size() < 12) return fail("short http response ({} bytes)", answer.size());
    if (answer[9] != '2') return fail("non-2xx from /api/zelk/status");
    return {};
}

async::Task<Status> probe_status(std::uint16_t port, Duration connect_limit, Duration read_limit) {
    // 32 bytes are enough, since the judgement needs just the first 12 and the body is of no
    // interest.
    auto answer = co_await net::http_probe(net::loopback(port), kStatusRequest, 32, connect_limit, read_limit);
    if (!answer) co_return fail(std::move(answer.error()));
    co_return judge_status_answer(*answer);
}

Result<HostServer> HostServer::create(const AppHandle& app, std::uint16_t port, Timings timings) {
    auto node = resources::node_bin(app);
    if (!node) return fail(std::move(node.error()));
    auto root = resources::host_root(app);
    if (!root) return fail(std::move(root.error()));
    HostServer h;
    h.server_ = child_server::ChildServer({.log_target = kLogTarget, .name = "host"});
    h.node_program_ = std::move(*node);
    h.app_dir_ = *root / "app" / "apps" / "host";
    h.entry_script_ = h.app_dir_ / "server.js";
    // With the error_code overload a missing script shows up in `ec` instead of as an exception.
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
    // A child kept after a failed wait counts as well, so stop has to come before another attempt.
    if (server_.has_child()) co_return fail("host server already started");
    // Deleting config.json would not help here: the existing cluster needs its password.
    if (!net::loopback_can_listen(port_))
        co_return fail("host port {} is already in use — close the other process", port_);

    auto log = child_server::open_log(log_file, "open host log file {}", "clone host log file handle");
    if (!log) co_return fail(std::move(log.error()));

    log::info(kLogTarget, "starting host server", {{"port", port_}, {"log", log_file}});
    const std::string host_url = url();
    const fs::path preload = app_dir_ / "orvik-preload.cjs";
    // Built before the spawn, so that a damaged secret ends the start while there is still no
    // process to clean up.
    auto secrets = secrets_line(host_secrets(config, database_url, false));
    if (!secrets) co_return fail(std::move(secrets.error()));

    process::Command cmd(node_program_.string());
    cmd.args(node_args(preload, entry_script_)).current_dir(app_dir_);
    for (auto& [name, value] : host_env(port_, worker_enabled)) cmd.env(std::move(name), std::move(value));
    apply_s3_env(cmd, config);
    // Standard input is a pipe because the secrets line is written to it after the spawn. The two
    // log handles are moved into the command and must not be used here afterwards.
    cmd.set_stdin(process::Stdio::piped())
        .set_stdout(process::Stdio::fd(std::move(log->out)))
        .set_stderr(process::Stdio::fd(std::move(log->err)));
    if (auto ok = co_await server_.start(std::move(cmd), "spawn host server.js", std::move(*secrets),
                                         "write host secrets to stdin");
        !ok)
        co_return ok;

    if (auto ready = co_await wait_ready(timings_.ready_within); !ready) co_return fail(std::move(ready.error()));
    log::info(kLogTarget, "host server ready", {{"url", host_url}});
    co_return Status{};
}

async::Task<Status> HostServer::wait_ready(Duration deadline) {
    // A probe succeeds only when both checks pass. The port was free before the spawn, but another
    // process may have taken it since, and its 2xx must not be mistaken for the Host's.
    auto probe = [this]() -> async::Task<Status> {
        if (auto answered = co_await probe_status(port_, timings_.connect_limit, timings_.read_limit); !answered)
            co_return answered;
        co_return server_.owns_listener(port_);
    };
    auto ready = co_await server_.wait_ready(probe, deadline, timings_.probe_pause);
    if (ready) co_return Status{};
    // An exit is reported with its status; otherwise the time ran out, and the last failed probe
    // tells what was wrong.
    if (ready.error().exited) co_return fail("host server exited with {} before it was ready", *ready.error().exited);
    co_return fail("host server not ready within {}: {}", async::format_duration(deadline), ready.error().last);
}

async::Task<void> HostServer::stop() { co_await server_.stop("stopping host server", timings_.stop_grace); }

}  // namespace orvik::host_server
