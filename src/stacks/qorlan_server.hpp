#pragma once
// The Qorlan server: the Node.js web server that serves the program's interface. It runs
// as a child process on the loopback interface at a port remembered from run to run in
// `qorlan.json`, and the main window is navigated to it once it answers HTTP.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/child_server.hpp"
#include "core/error.hpp"
#include "core/net.hpp"
#include "core/process.hpp"
#include "shell/app_handle.hpp"

namespace orvik::qorlan_server {

using namespace std::chrono_literals;

// Every wait of this module (the vocabulary of core/child_server.hpp); tests shorten them.
struct Timings {
    async::Duration ready_within = 45s;     // the readiness wait of start()
    async::Duration connect_limit = 800ms;  // one probe's connect
    async::Duration read_limit = 800ms;     // one probe's read
    async::Duration probe_pause = 300ms;    // between probes
    async::Duration stop_grace = 5s;        // SIGTERM to SIGKILL
    // How long the other loopback address may stay bound by a socket that takes no connection
    // (a predecessor's hold the system has not released yet) before the start fails.
    async::Duration hold_within = 5s;
};

class QorlanServer {
public:
    // Finds node and the bundle, and chooses the port: the remembered one when it is still
    // free, else a fresh one, which is remembered. The record holds no process yet.
    static Result<QorlanServer> create(const AppHandle& app, std::string supervisor_url, std::string supervisor_token,
                                       Timings timings = {});

    QorlanServer(QorlanServer&&) noexcept = default;
    QorlanServer& operator=(QorlanServer&&) noexcept = default;
    // Dropping the record kills a running server.
    ~QorlanServer() = default;

    // Starts the server with its output appended to `log_file` and returns once it answers
    // HTTP from a socket it listens on itself and nobody else can answer at its address: on
    // whichever loopback address (127.0.0.1, ::1) the server does not listen, this process
    // holds the port (net::LoopbackHold) until stop(). When another socket keeps the port
    // there (after `hold_within`), the server is stopped and started again on a fresh port,
    // which is remembered (a warning "Qorlan port {} on {} is held by another process —
    // moving to a fresh one"); url() and port() then give the new one. The wait ends at once,
    // with the exit status, when the server exits meanwhile. On a readiness failure the
    // process stays in the record (dropping it kills it). Error when three fresh ports in a
    // row are held that way: "Qorlan port {} on {} is held by another process".
    async::Task<Status> start(std::filesystem::path log_file);

    // Probes until the server answers HTTP from a socket of its own, it exits, or `limit`
    // has passed. Errors: "Qorlan server exited with {} before it was ready", "Qorlan server
    // not ready within {limit}: {last probe error}" (a listener of another process gives
    // "port {} is answered by another process").
    async::Task<Status> wait_ready(async::Duration limit);

    // SIGTERM, up to the grace period, then SIGKILL; then lets go of the port. Never fails.
    async::Task<void> stop();

    // Tells a task beside the one that holds the record when the server's process ends.
    struct ExitWatch {
        process::ExitWatch process;
        // Set before stop() signals the process: an end that was asked for.
        std::shared_ptr<const std::atomic<bool>> stopping;
    };
    // Error: "no child process" before start().
    Result<ExitWatch> watch_exit() const;

    const std::string& url() const { return url_; }
    std::uint16_t port() const { return port_; }
    const std::string& host() const { return host_; }
    const std::filesystem::path& ui_dir() const { return ui_dir_; }
    bool has_child() const { return server_.has_child(); }
    std::optional<pid_t> pid() const { return server_.pid(); }

private:
    QorlanServer() = default;
    // Opens the log file and spawns the server on the record's port.
    async::Task<Status> spawn(const std::filesystem::path& log_file, const std::string& secret);
    // Holds the port on the other loopback address: nothing when held, the address another
    // socket keeps when it is still held by it after `hold_within`.
    async::Task<Result<std::optional<net::tcp::endpoint>>> hold_address();

    child_server::ChildServer server_;
    net::LoopbackHold hold_;
    std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
    std::filesystem::path node_;
    std::filesystem::path ui_dir_;
    std::filesystem::path entry_;
    std::string host_ = "localhost";
    std::string url_;
    std::string supervisor_url_;
    std::string supervisor_token_;
    std::string cloud_origin_;
    std::filesystem::path secret_file_;
    std::filesystem::path port_file_;
    std::uint16_t port_ = 0;
    Timings timings_;
};

// Whether the port is free for the Qorlan server as its start takes it: a listening socket
// can be bound at the first address of "localhost" (address reuse on, as the server binds
// it), and the other loopback address can be held there (no address reuse: another socket
// bound there, listening or not, makes the port taken). See net::loopback_port_can_be_held.
bool port_is_free(std::uint16_t port);

// The remembered port: {"port":N} (or [N]); members besides `port` are ignored. Anything
// unreadable or invalid, and a port of 0, counts as none.
std::optional<std::uint16_t> read_port_file(const std::filesystem::path& path);
// Writes {"port":N}, creating the directory.
Status write_port_file(const std::filesystem::path& path, std::uint16_t port);

// ORVIK_CLOUD_QZ_URL when set, valid UTF-8 and not blank (used untrimmed); else the default
// cloud origin (a build setting).
std::string cloud_origin_from_env();
// The session-signing secret handed to the server (BETTER_AUTH_SECRET): one per
// installation, made on first use and kept in the data directory (mode 0600). Its form is
// what the server expects: 44 characters, lowercase words joined by hyphens.
inline constexpr std::string_view kAuthSecretFile = "qorlan-auth-secret";
inline constexpr std::size_t kAuthSecretLength = 44;
// A fresh secret: nine random words of four letters from the system's random source.
std::string make_auth_secret();
bool valid_auth_secret(std::string_view secret);
// The secret stored at `path`, or a fresh one stored there (atomically, flushed) when there
// is no file. Errors: "the Qorlan auth secret in {} is not 44 lowercase letters and hyphens;
// remove the file to have a new one made" (the file is kept); "read the Qorlan auth secret
// {}", "store the Qorlan auth secret {}" over the OS error.
Result<std::string> load_auth_secret(const std::filesystem::path& path);

}  // namespace orvik::qorlan_server
