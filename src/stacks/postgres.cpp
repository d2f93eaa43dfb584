/*
 * Runs one PostgreSQL cluster through its life: initdb into a staging directory, server start,
 * readiness check and shutdown. create() looks up the programs and fills the record, then
 * initdb_if_needed() has to leave a cluster behind before start() can serve it, and stop() ends
 * the server that start() put into server_. The free functions do the text work for those steps:
 * they build argument lists, hash the data directory into a socket folder name, and read
 * postmaster.pid. That pid file is used twice, before the spawn to clear a leftover and during the
 * readiness probe to tie the answering port to our own process. cause_in_line picks the failure
 * reason from standard error for both programs.
 */
#include "stacks/postgres.hpp"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <memory>
#include <system_error>

#include <botan/mac.h>
#include <fmt/format.h>

#include "core/file.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/text.hpp"
#include "stacks/resources.hpp"

namespace orvik::postgres {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib::postgres";

// SipHash-1-3 under the all-zero key of `bytes`, as a 64-bit number.
std::uint64_t siphash13_zero_key(std::span<const std::uint8_t> bytes) {
    auto mac = Botan::MessageAuthenticationCode::create_or_throw("SipHash(1,3)");
    const std::array<std::uint8_t, 16> key{};
    mac->set_key(key.data(), key.size());
    mac->update(bytes.data(), bytes.size());
    const auto out = mac->final();
    std::uint64_t v = 0;
    // Walks from the last byte down to the first, so out[0] ends up as the lowest byte of the
    // number.
    for (std::size_t i = out.size(); i-- > 0;) v = (v << 8) | out[i];  // little-endian
    return v;
}

// Writes the password file for one initdb run: a fresh name beside the data directory,
// created exclusively with permissions 0600.
Result<fs::path> write_password_file(const fs::path& data_dir, std::string_view password) {
    // A bare relative name such as "pgdata" has no parent path, so the file then goes into the
    // current directory. The file must stay outside the directory initdb fills, because initdb
    // refuses one that is not empty.
    const fs::path dir = data_dir.has_parent_path() ? data_dir.parent_path() : fs::path(".");
    fs::path pwfile = dir / fmt::format(".{}.pwfile-{}", data_dir.filename().string(), text::random_hex(8));
    const file::Create how{.mode = fs::perms::owner_read | fs::perms::owner_write, .exclusive = true};
    // initdb takes the password from the first line of the file, hence the newline after it.
    if (auto written = file::write_file(pwfile, std::string(password) + "\n", how); !written)
        return fail(std::move(written.error()));
    return pwfile;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// The severity counts only at the start of the line or after white space, so "NONFATAL: x" gives
// nothing while "[12] FATAL:  x" gives "FATAL:  x". FATAL is searched through the whole line
// before PANIC is tried. The result is a view into `line` and is valid only as long as that text.
std::optional<std::string_view> cause_in_line(std::string_view line) {
    for (const std::string_view severity : {"FATAL:", "PANIC:"}) {
        for (std::size_t at = line.find(severity); at != std::string_view::npos; at = line.find(severity, at + 1)) {
            if (at == 0 || is_space(line[at - 1])) return line.substr(at);
        }
    }
    return std::nullopt;
}

// Splits the path at "/" and feeds the component bytes, without separators, into one stream that
// is then hashed. Thus "/a//b/" and "/a/./b" give the same folder as "/a/b", while ".." is kept as
// an ordinary component. A restart with the same path therefore finds the same folder name.
std::string socket_dir(const fs::path& data_dir) {
    const std::string& p = data_dir.native();
    std::vector<std::uint8_t> stream;
    stream.reserve(p.size() + 8);
    std::uint64_t counter = 0;
    std::size_t i = 0;
    // The bound is inclusive so that i may equal the size after a trailing "/"; that last chunk is
    // empty and is skipped. After the final component i becomes size + 1 and the loop ends.
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        const std::string_view chunk(p.data() + i, j - i);
        const bool after_separator = i > 0;
        if (!chunk.empty() && !(chunk == "." && after_separator)) {
            stream.insert(stream.end(), chunk.begin(), chunk.end());
            // Mixes in where the components end, which the joined bytes no longer show. "ab/c" and
            // "a/bc" both stream "abc", but the counter ends as 2^62 + 2^61 for the first and 2^63
            // + 2^60 for the second.
            counter = std::rotr(counter + chunk.size(), 2);
        }
        i = j + 1;
    }
    for (int k = 0; k < 8; ++k) stream.push_back(static_cast<std::uint8_t>(counter >> (8 * k)));
    // Keeps the low 32 bits, which fill exactly eight hex digits. The folder name is thus 22
    // characters however deep the data directory lies, well within the length limit of Unix socket
    // paths.
    const auto h = static_cast<std::uint32_t>(siphash13_zero_key(stream));
    return fmt::format("/tmp/orvik-pg-{:08x}", h);
}

std::optional<std::int32_t> parse_postmaster_pid(std::string_view text) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    bool negative = false;
    // At most one sign is taken: "+42" gives 42, while "+-42" fails at the "-" in the digit loop.
    // A sign with nothing after it is rejected by the empty check that follows.
    if (!line.empty() && (line.front() == '+' || line.front() == '-')) {
        negative = line.front() == '-';
        line.remove_prefix(1);
    }
    if (line.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (const char c : line) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        // Checked after each digit, so v cannot overflow 64 bits on a long run of digits. 2^31
        // itself is let through because -2147483648 is a valid result; the range check after the
        // sign is applied rejects the positive 2147483648.
        if (v > std::int64_t{1} << 31) return std::nullopt;
    }
    if (negative) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

bool postmaster_reports_ready(std::string_view text, pid_t pid) {
    // An unparsable first line gives nullopt, which also differs from pid and so counts as not
    // ready. A file left by an earlier server fails here even if its status line says "ready".
    if (parse_postmaster_pid(text) != pid) return false;
    std::string_view rest = text;
    // Drops seven lines so that rest begins at the eighth. A file with fewer than seven newlines
    // is still incomplete and counts as not ready.
    for (int line = 1; line < 8; ++line) {
        const auto nl = rest.find('\n');
        if (nl == std::string_view::npos) return false;
        rest.remove_prefix(nl + 1);
    }
    std::string_view status = rest.substr(0, rest.find('\n'));
    while (!status.empty() && is_space(status.back())) status.remove_suffix(1);
    return status == "ready";
}

void clear_stale_postmaster_pid(const fs::path& data_dir) {
    const fs::path pid_file = data_dir / "postmaster.pid";
    auto text = file::read_text(pid_file);
    // No file, or one that cannot be read, leaves nothing to clear.
    if (!text) return;
    const auto pid = parse_postmaster_pid(*text);
    // kill() reads zero and negative numbers as process groups, so they must not reach the call
    // below. PostgreSQL itself writes a negative id for a standalone backend; such a file is left
    // in place.
    if (!pid || *pid <= 0) return;
    // Signal 0 delivers nothing and just tests whether the process can be signalled.
    if (::kill(*pid, 0) == 0) {
        log::debug(kLogTarget, "postmaster.pid names a live process — leaving alone", {{"pid", *pid}});
        return;
    }
    std::error_code ec;
    fs::remove(pid_file, ec);
    if (ec) {
        log::warn(kLogTarget, "failed to remove stale postmaster.pid",
                  {{"err", Error::from_errno(ec.value()).render()}});
        return;
    }
    log::info(kLogTarget, "removed stale postmaster.pid", {{"pid", *pid}});
}

// The password travels by file because command line arguments show up in process listings.
// --no-sync makes initdb return without waiting for its files to reach the disk, and --no-locale
// selects the C locale.
std::vector<std::string> initdb_args(const fs::path& data_dir, std::string_view user, const fs::path& password_file) {
    return {"--pgdata",
            data_dir.string(),
            "--username",
            std::string(user),
            "--auth-host=scram-sha-256",
            "--auth-local=scram-sha-256",
            "--pwfile=" + password_file.string(),
            "--encoding=UTF8",
            "--no-locale",
            "--no-sync"};
}

std::vector<std::string> server_args(const fs::path& data_dir, std::uint16_t port, std::string_view socket_directory) {
    return {"-D", data_dir.string(),    "-h", "127.0.0.1",
            "-p", std::to_string(port), "-k", std::string(socket_directory)};
}

Result<Postgres> Postgres::create(const AppHandle& app, fs::path data_dir, std::uint16_t port, std::string user,
                                  std::string password, Timings timings) {
    auto server = resources::postgres_bin(app, "postgres");
    if (!server) return fail(std::move(server.error()));
    auto initdb = resources::postgres_bin(app, "initdb");
    if (!initdb) return fail(std::move(initdb.error()));
    auto root = resources::programs_root(app);
    if (!root) return fail(std::move(root.error()));
    Postgres pg;
    pg.server_ = child_server::ChildServer({.log_target = kLogTarget, .name = "postgres"});
    pg.data_dir_ = std::move(data_dir);
    pg.server_program_ = std::move(*server);
    pg.initdb_program_ = std::move(*initdb);
    // Used for the shared library directory only; the program paths come from the lookups above.
    pg.pg_root_ = *root / "postgres-linux-amd64";
    pg.user_ = std::move(user);
    pg.password_ = std::move(password);
    pg.port_ = port;
    pg.timings_ = timings;
    return pg;
}

std::string Postgres::lib_dir() const { return (pg_root_ / "lib").string(); }

async::Task<Status> Postgres::initdb_if_needed() {
    std::error_code ec;
    // If the marker cannot be examined, the cluster counts as missing and initdb runs. An existing
    // cluster still survives that, since the final rename fails on a directory that is not empty.
    if (fs::exists(data_dir_ / "PG_VERSION", ec) && !ec) {
        log::debug(kLogTarget, "pgdata already initialised", {{"pgdata", data_dir_}});
        co_return Status{};
    }
    log::info(kLogTarget, "running initdb", {{"pgdata", data_dir_}});
    const fs::path parent = data_dir_.has_parent_path() ? data_dir_.parent_path() : fs::path(".");
    if (auto st = file::create_dirs(parent); !st) co_return fail(std::move(st.error()));
    // initdb fills a directory of its own, renamed onto the data directory once it has
    // succeeded: an interrupted run never leaves a cluster that looks initialised. What an
    // earlier, interrupted run left there is ours and unfinished.
    const fs::path staging = parent / fmt::format(".{}.initdb", data_dir_.filename().string());
    // A staging directory that does not exist is no error here.
    fs::remove_all(staging, ec);
    if (ec) co_return fail(Error::from_errno(ec.value()).context(fmt::format("rm -rf {}", staging.string())));
    // Removed on every way out but the rename, the task's cancellation included.
    std::unique_ptr<const fs::path, void (*)(const fs::path*)> remove_staging(&staging, [](const fs::path* p) {
        std::error_code ignored;
        fs::remove_all(*p, ignored);
    });
    auto password_file = write_password_file(data_dir_, password_);
    if (!password_file) co_return fail(std::move(password_file.error()));
    // Removed whatever happens below, the task's cancellation included.
    std::unique_ptr<const fs::path, void (*)(const fs::path*)> remove_file(&*password_file, [](const fs::path* p) {
        std::error_code ignored;
        fs::remove(*p, ignored);
    });

    // initdb gets the staging path, not data_dir_. The child is declared after both clean-up
    // guards, so on the way out it is destroyed before they delete its files.
    process::Command cmd(initdb_program_.string());
    cmd.args(initdb_args(staging, user_, *password_file))
        .env("LD_LIBRARY_PATH", lib_dir())
        .env("DYLD_LIBRARY_PATH", lib_dir())
        .set_stderr(process::Stdio::piped())
        .kill_on_drop();
    auto child = cmd.spawn();
    if (!child) co_return fail(std::move(child.error()).context("spawn initdb"));
    process::FailureLine said(cause_in_line);  // why it failed, in its own words
    auto status = co_await async::with_timeout(process::wait_relaying_stderr(*child, said), timings_.initdb_limit);
    // The outer result fails on the time limit, the inner one when waiting fails, and the
    // innermost value is the exit status. After a timeout initdb is killed and reaped first, so it
    // no longer writes into the staging directory when the guard removes it.
    if (!status) {
        (void)child->kill();
        (void)co_await child->wait();
        co_return fail("initdb did not finish within {}", async::format_duration(timings_.initdb_limit));
    }
    if (!*status) co_return fail(std::move(status->error()).context("wait for initdb"));
    if (!(*status)->success()) co_return fail("{}", process::exit_failure("initdb", **status, said.text()));
    // Onto the data directory: absent, or the empty one made with the project.
    fs::rename(staging, data_dir_, ec);
    if (ec)
        co_return fail(Error::from_errno(ec.value())
                           .context(fmt::format("rename {} to {}", staging.string(), data_dir_.string())));
    (void)remove_staging.release();
    co_return Status{};
}

async::Task<Status> Postgres::start() {
    // A start that failed after the spawn also leaves its process in server_, so a retry is
    // refused while that process is held.
    if (server_.has_child()) co_return fail("postgres already started");
    // Has to come before the spawn; afterwards the pid file would be the new server's own.
    clear_stale_postmaster_pid(data_dir_);
    log::info(kLogTarget, "starting postgres", {{"port", port_}});

    // The shared /tmp path is only used when it is a private folder of ours: anything else
    // there (another user may make it first) is left alone and a fresh folder taken instead.
    std::string sockets = socket_dir(data_dir_);
    if (auto ok = file::create_private_dir(sockets); !ok) {
        // mkdtemp replaces the six X in place and creates the folder with permissions 0700.
        std::string fresh = sockets + "-XXXXXX";
        if (::mkdtemp(fresh.data()) == nullptr) co_return fail(Error::from_errno(errno));
        log::warn(kLogTarget, "postgres socket folder is not ours, using a fresh one",
                  {{"dir", sockets}, {"err", ok.error().render()}, {"fresh", fresh}});
        sockets = std::move(fresh);
    }
    socket_directory_ = sockets;

    process::Command cmd(server_program_.string());
    cmd.args(server_args(data_dir_, port_, sockets))
        .env("LD_LIBRARY_PATH", lib_dir())
        .env("DYLD_LIBRARY_PATH", lib_dir())
        .set_stderr(process::Stdio::piped());
    if (auto ok = co_await server_.start(std::move(cmd), "spawn postgres"); !ok) co_return fail(std::move(ok.error()));
    // Its output still reaches ours; the line that says why it stopped is kept for the start's error.
    const process::StderrRelay said =
        process::StderrRelay::start(co_await async::this_executor(), server_.take_stderr(), cause_in_line);

    const net::tcp::endpoint endpoint = net::loopback(port_);
    // One readiness attempt. The connection shows that something listens on the port and is
    // dropped without sending anything; the pid file then shows that it is our process and past
    // its startup. While the server is still starting, either step may fail, and wait_ready tries
    // again after probe_pause until ready_within has passed.
    auto probe = [this, endpoint]() -> async::Task<Status> {
        auto socket = co_await net::connect(endpoint, timings_.connect_limit);
        if (!socket) co_return fail(std::move(socket.error()));
        // Whoever answers the port must be our server: its own pid file says so.
        auto text = file::read(data_dir_ / "postmaster.pid");
        const auto pid = server_.pid();
        if (!text || !pid || !postmaster_reports_ready(*text, *pid))
            co_return fail("postmaster.pid does not report ready");
        co_return Status{};
    };
    auto ready = co_await server_.wait_ready(probe, timings_.ready_within, timings_.probe_pause);
    if (!ready) {
        // The exit status is set when the server ended during the wait; otherwise the time ran out
        // and the process is still held in server_ for stop() to end.
        if (ready.error().exited) {
            std::string text =
                fmt::format("postgres exited with {} before accepting connections", *ready.error().exited);
            if (const std::string why = co_await said.failure_line(timings_.output_within); !why.empty())
                text += ": " + why;
            co_return fail(std::move(text));
        }
        co_return fail("postgres did not accept connections within {}", async::format_duration(timings_.ready_within));
    }
    log::info(kLogTarget, fmt::format("postgres ready on 127.0.0.1:{}", port_));
    co_return Status{};
}

// SIGINT is PostgreSQL's fast shutdown: SIGTERM's smart shutdown would wait for every open
// session (a user's psql) and end in a SIGKILL and a crash recovery.
async::Task<void> Postgres::stop() { co_await server_.stop("stopping postgres", timings_.stop_grace, SIGINT); }

}  // namespace orvik::postgres
