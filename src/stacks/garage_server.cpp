/*
 * Writes the store's config file, runs the store as a child process on loopback ports and prepares
 * it so that the project's key can use both buckets. start() fixes the order: check the ports,
 * write the config, spawn, wait for RPC, bootstrap, wait for S3. Bootstrap runs the same program
 * as short-lived commands against the running server, so it has to follow the RPC wait. The free
 * functions build the config text and read the plain-text output of those commands. Command lines
 * and error output pass through redact() before they go into an error.
 */
#include "stacks/garage_server.hpp"

#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/file.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/text.hpp"
#include "stacks/resources.hpp"

namespace orvik::garage_server {

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib::garage_server";
constexpr std::string_view kRedacted = "<redacted>";

// Plain comparisons also work for the negative char values that UTF-8 bytes can have, which
// std::isspace does not accept.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first whitespace-separated word of `s`, empty when there is none.
std::string_view first_word(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size() && is_ws(s[b])) ++b;
    std::size_t e = b;
    while (e < s.size() && !is_ws(s[e])) ++e;
    // For empty or all-blank input both indexes equal the size, and substr at the size gives an
    // empty view rather than throwing.
    return s.substr(b, e - b);
}

// The cast drops fractions: 1500 ms reads "1s" and 500 ms reads "0s". The result is used in
// messages, not for timing.
std::string whole_seconds(Duration d) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

// Returns the value as a TOML basic string with its quotes, so a path or secret holding a quote, a
// backslash or a line break can't end the string early: a"b becomes "a\"b".
std::string toml_string(std::string_view value) {
    std::string out = "\"";
    for (char ch : value) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the c < 0x20 test
        // below; the cast keeps them out of it, so UTF-8 text is copied unchanged.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{:04X}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string config_text(const std::filesystem::path& metadata_dir, const std::filesystem::path& data_dir,
                        std::uint16_t rpc_port, std::string_view rpc_secret, std::uint16_t s3_port) {
    // The bind and public addresses are the same loopback address, so the node advertises exactly
    // where it listens and other machines can't reach it there.
    std::string rpc_addr = toml_string(fmt::format("127.0.0.1:{}", rpc_port));
    return fmt::format(
        "# Written by Orvik Desktop on every project start (ADR-179).\n"
        "# Derived from the project's config.json \u2014 edits here do not survive.\n"
        "metadata_dir = {}\n"
        "data_dir = {}\n"
        "db_engine = \"sqlite\"\n"
        "replication_factor = 1\n"
        "rpc_bind_addr = {}\n"
        "rpc_public_addr = {}\n"
        "rpc_secret = {}\n"
        "\n"
        "[s3_api]\n"
        "s3_region = \"us-east-1\"\n"
        "api_bind_addr = {}\n",
        toml_string(metadata_dir.string()), toml_string(data_dir.string()), rpc_addr, rpc_addr, toml_string(rpc_secret),
        toml_string(fmt::format("127.0.0.1:{}", s3_port)));
}

// Scans the status output line by line and takes the first word of the first line with the marker
// as the node's id. No such line gives nullopt, which bootstrap() takes to mean that the layout is
// already in place.
std::optional<std::string> node_awaiting_role(std::string_view output) {
    while (!output.empty()) {
        std::size_t nl = output.find('\n');
        // On a last line without a line feed nl is npos, and substr then takes all that is left.
        std::string_view line = output.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find("NO ROLE ASSIGNED") != std::string_view::npos) return std::string(first_word(line));
        if (nl == std::string_view::npos) break;
        output.remove_prefix(nl + 1);
    }
    return std::nullopt;
}

bool lists_key(std::string_view output, std::string_view key_id) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    for (std::size_t i = 0; i < output.size();) {
        while (i < output.size() && blank(output[i])) ++i;
        const std::size_t start = i;
        while (i < output.size() && !blank(output[i])) ++i;
        // Whole words are compared, so a key id that is just the start of a longer one doesn't
        // match. The i > start test drops the empty word after trailing blanks, so an empty key_id
        // is not found.
        if (i > start && output.substr(start, i - start) == key_id) return true;
    }
    return false;
}

// Reads the number after the first "--version" in the text: "layout apply --version 3" gives 3.
// Without the flag the result is nullopt, and the caller picks the default.
std::optional<std::uint32_t> layout_version_to_apply(std::string_view output) {
    constexpr std::string_view kFlag = "--version";
    std::size_t at = output.find(kFlag);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view word = first_word(output.substr(at + kFlag.size()));
    // One leading plus sign is accepted, so "+3" is parsed as "3".
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    return text::parse_unsigned<std::uint32_t>(word);
}

// Replaces the secrets one after another, each pass working on the result of the one before. With
// the secret "k1", the text "use k1 now" becomes "use <redacted> now".
std::string redact_secrets(std::string text, std::initializer_list<std::string_view> secrets) {
    for (std::string_view secret : secrets) {
        // An empty secret would match at every position without moving `from` forward, and the
        // loop below would not end.
        if (secret.empty()) continue;
        std::string out;
        std::size_t from = 0;
        for (std::size_t at; (at = text.find(secret, from)) != std::string::npos; from = at + secret.size()) {
            out.append(text, from, at - from);
            out += kRedacted;
        }
        out.append(text, from);
        text = std::move(out);
    }
    return text;
}

Result<GarageServer> GarageServer::create(const AppHandle& app, const ProjectConfig& config,
                                          std::filesystem::path metadata_dir, std::filesystem::path data_dir,
                                          Timings timings) {
    // Both RPC settings are optional in the project config; refusing here lets the later code
    // dereference them without a check.
    if (!config.garage_rpc_port) {
        return fail("project is on Garage but has no garage_rpc_port \u2014 config was not migrated");
    }
    if (!config.garage_rpc_secret) {
        return fail("project is on Garage but has no garage_rpc_secret \u2014 config was not migrated");
    }
    auto program = resources::garage_bin(app);
    if (!program) return fail(std::move(program.error()));

    GarageServer g;
    g.server_ = child_server::ChildServer({.log_target = kLogTarget, .name = "garage", .kill_level = log::Level::warn});
    g.program_ = std::move(*program);
    // The config path has to be built before metadata_dir is moved from on the next line.
    g.config_path_ = metadata_dir / "garage.toml";
    g.metadata_dir_ = std::move(metadata_dir);
    g.data_dir_ = std::move(data_dir);
    g.rpc_secret_ = *config.garage_rpc_secret;
    g.bucket_ = config.s3_bucket;
    g.private_bucket_ = config.s3_private_bucket;
    g.key_id_ = config.s3_access_key_id;
    g.secret_key_ = config.s3_secret_access_key;
    g.s3_port_ = config.s3_port;
    g.rpc_port_ = *config.garage_rpc_port;
    g.timings_ = timings;
    return g;
}

// Masks the S3 secret key and the RPC secret; the key id stays readable.
std::string GarageServer::redact(std::string text) const {
    return redact_secrets(std::move(text), {secret_key_, rpc_secret_});
}

async::Task<Status> GarageServer::start() {
    if (server_.has_child()) co_return fail("garage already started");

    // Testing both ports before the spawn gives an error that names the busy port, instead of a
    // child that exits during the waits below. Another process can still take a port after the
    // test.
    if (!net::loopback_can_listen(s3_port_)) {
        co_return fail("garage {} port {} is already in use \u2014 close the other process", "s3", s3_port_);
    }
    if (!net::loopback_can_listen(rpc_port_)) {
        co_return fail("garage {} port {} is already in use \u2014 close the other process", "rpc", rpc_port_);
    }

    // The config must be on disk before the spawn, because the child is told its path through
    // GARAGE_CONFIG_FILE.
    if (auto written = co_await write_config(); !written) co_return fail(std::move(written.error()));

    log::info(kLogTarget, "starting garage", {{"port", s3_port_}, {"rpc", rpc_port_}, {"meta", metadata_dir_}});

    process::Command cmd(program_.string());
    cmd.arg("server").env("GARAGE_CONFIG_FILE", config_path_.string());
    if (auto ok = co_await server_.start(std::move(cmd), "spawn garage"); !ok) co_return fail(std::move(ok.error()));

    // The commands in bootstrap() need a node that answers RPC, so this wait comes first. S3 is
    // checked last, so success means that key, buckets and listener are all ready.
    if (auto r = co_await wait_rpc(timings_.rpc_ready_within); !r) co_return fail(std::move(r.error()));
    if (auto r = co_await bootstrap(); !r) co_return fail(std::move(r.error()));
    if (auto r = co_await wait_s3(timings_.s3_ready_within); !r) co_return fail(std::move(r.error()));

    log::info(kLogTarget, fmt::format("garage ready on 127.0.0.1:{}", s3_port_));
    co_return Status{};
}

async::Task<Status> GarageServer::write_config() {
    std::string text = config_text(metadata_dir_, data_dir_, rpc_port_, rpc_secret_, s3_port_);
    // The lambda borrows `this` and the local text; both must stay alive until the blocking work
    // ends, which awaiting it here ensures for the text.
    co_return co_await async::run_blocking([this, &text]() -> Status {
        if (auto st = file::create_dirs(metadata_dir_); !st) return st;
        if (auto st = file::create_dirs(data_dir_); !st) return st;
        // The temporary file, garage.toml.tmp, sits beside its target in the metadata directory,
        // which is why that directory is created first.
        std::filesystem::path temp = config_path_;
        temp += ".tmp";
        if (auto r = file::write_atomic({config_path_, temp}, text); !r) {
            return fail(r.error().cause().context(fmt::format("write {}", config_path_.string())));
        }
        return {};
    });
}

async::Task<Result<std::string>> GarageServer::cli(std::vector<std::string> args) {
    co_return co_await cli(std::move(args), timings_.cli_limit);
}

// Runs one command to its end and returns its standard output. A failure to run, a timeout or an
// unsuccessful exit becomes an error that shows the redacted command line.
async::Task<Result<std::string>> GarageServer::cli(std::vector<std::string> args, Duration limit) {
    std::string joined;
    for (const auto& a : args) {
        if (!joined.empty()) joined += ' ';
        joined += a;
    }
    // A key import carries the secret key among its arguments, so the joined text is masked before
    // any message can use it.
    const std::string shown = redact(std::move(joined));

    process::Command cmd(program_.string());
    // Null standard input means a command that asks a question reads end of input instead of
    // waiting for an answer.
    cmd.args(args)
        .env("GARAGE_CONFIG_FILE", config_path_.string())
        .env("GARAGE_RPC_SECRET", rpc_secret_)
        .set_stdin(process::Stdio::null())
        .set_stdout(process::Stdio::piped())
        .set_stderr(process::Stdio::piped());
    // A hung call would hold the machine-wide lock for good: every call has a time limit.
    auto out = co_await process::run(std::move(cmd), limit);
    if (!out) co_return fail(std::move(out.error().context(fmt::format("garage {}", shown))));
    if (!out->status.success()) {
        std::string err = text::utf8_lossy(out->stderr_text);
        // The program's error text may repeat its arguments, so it is masked as well. Standard
        // output goes back unmasked to the parsers in bootstrap().
        co_return fail("garage {} failed: {}", shown, redact(std::string(text::trim_white_space(err))));
    }
    co_return text::utf8_lossy(out->stdout_text);
}

async::Task<Status> GarageServer::wait_rpc(Duration limit) {
    // The closure is a named local because its coroutine reads `this` through the closure object,
    // which must outlive each suspended probe.
    auto probe = [this]() -> async::Task<Status> {
        std::vector<std::string> args{"status"};
        auto r = co_await cli(std::move(args), timings_.status_limit);
        if (!r) co_return fail(std::move(r.error()));
        co_return Status{};
    };
    // Every probe is a `status` command with its own shorter limit; `limit` bounds the whole wait.
    auto ready = co_await server_.wait_ready(probe, limit, timings_.probe_pause);
    if (ready) co_return Status{};
    // An exited child is reported apart from a timeout, as its exit status says more than the
    // elapsed time.
    if (ready.error().exited) co_return fail("garage exited with {} before it answered RPC", *ready.error().exited);
    co_return fail("garage node did not answer RPC within {}", whole_seconds(limit));
}

// Runs on every start, so its steps must tolerate a store that was set up before: the layout is
// changed only for a node without a role, and failed bucket creation is just logged.
async::Task<Status> GarageServer::bootstrap() {
    std::vector<std::string> args{"status"};
    auto status = co_await cli(std::move(args), timings_.status_limit);
    if (!status) co_return fail(std::move(status.error()));

    if (auto node = node_awaiting_role(*status)) {
        log::debug(kLogTarget, "garage: assigning layout", {{"node", *node}});
        args = {"layout", "assign", "-z", "desktop", "-c", "1G", *node};
        if (auto r = co_await cli(std::move(args)); !r) {
            co_return fail(std::move(r.error()));
        }
        args = {"layout", "show"};
        auto shown = co_await cli(std::move(args));
        if (!shown) co_return fail(std::move(shown.error()));
        // The version to apply is read from the staged layout's output, with 1 as the fallback
        // when no number can be read there.
        std::uint32_t version = layout_version_to_apply(*shown).value_or(1);
        args = {"layout", "apply", "--version", std::to_string(version)};
        if (auto r = co_await cli(std::move(args)); !r) {
            co_return fail(std::move(r.error()));
        }
        co_await async::sleep(timings_.layout_settle);
    }

    const std::array<const std::string*, 2> buckets{&bucket_, &private_bucket_};
    for (const std::string* bucket : buckets) {
        args = {"bucket", "create", *bucket};
        // Creation also fails when the bucket is already there. The error is not examined; a
        // bucket that is really missing makes the grant below fail instead.
        if (auto r = co_await cli(std::move(args)); !r) {
            log::debug(kLogTarget, fmt::format("garage: bucket create said: {}", r.error().outer()),
                       {{"bucket", *bucket}});
        }
    }

    // The key is imported only while the store does not know it (the first start): the
    // secret is on the command line, which every user of the machine can read, once at
    // most. A listing that fails imports nothing; an import that failed leaves no key. Either
    // way granting it below fails.
    args = {"key", "list"};
    if (auto listed = co_await cli(std::move(args)); !listed) {
        log::debug(kLogTarget, fmt::format("garage: key list said: {}", listed.error().render()));
    } else if (!lists_key(*listed, key_id_)) {
        args = {"key", "import", "--yes", key_id_, secret_key_, "-n", "orvik-desktop"};
        if (auto r = co_await cli(std::move(args)); !r) {
            log::debug(kLogTarget, fmt::format("garage: key import said: {}", r.error().render()));
        }
    }

    // This is the step that decides: errors logged above surface here if they left the key or a
    // bucket missing. Granting runs on each start for both buckets, and the first failure ends the
    // bootstrap.
    for (const std::string* bucket : buckets) {
        args = {"bucket", "allow", "--read", "--write", "--key", key_id_, *bucket};
        if (auto r = co_await cli(std::move(args)); !r) {
            co_return fail(std::move(r.error().context(fmt::format("garage: authorize key on {}", *bucket))));
        }
    }
    co_return Status{};
}

async::Task<Status> GarageServer::wait_s3(Duration limit) {
    auto probe = [this]() -> async::Task<Status> {
        if (auto socket = co_await net::connect(net::loopback(s3_port_), timings_.connect_limit); !socket)
            co_return fail(std::move(socket.error()));
        // An accepted connection alone could come from another process that took the port after
        // start() tested it, so the probe also asks whether the listener belongs to this child.
        co_return server_.owns_listener(s3_port_);
    };
    auto ready = co_await server_.wait_ready(probe, limit, timings_.probe_pause);
    if (ready) co_return Status{};
    // As in wait_rpc(), an exit and a timeout get separate messages.
    if (ready.error().exited)
        co_return fail("garage exited with {} before its S3 API accepted connections", *ready.error().exited);
    co_return fail("garage S3 API did not accept connections within {}", whole_seconds(limit));
}

async::Task<void> GarageServer::stop() { co_await server_.stop("stopping garage", timings_.stop_grace); }

}  // namespace orvik::garage_server
