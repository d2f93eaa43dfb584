#pragma once
// The project's Garage object store: its configuration file, the server process, the
// wait for its RPC, the single-node bootstrap (layout, buckets, key) through Garage's
// command-line interface, the wait for its S3 port, and the bounded stop.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/child_server.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "shell/app_handle.hpp"
#include "stacks/project_config.hpp"

namespace orvik::garage_server {

using namespace std::chrono_literals;
using async::Duration;

// Every wait of the store (the vocabulary of core/child_server.hpp); tests shorten them.
struct Timings {
    Duration rpc_ready_within = 20s;  // status must succeed within this
    Duration s3_ready_within = 20s;   // the S3 port must accept within this
    Duration probe_pause = 300ms;     // between two attempts of either wait
    Duration connect_limit = 800ms;   // one connect to the S3 port
    Duration layout_settle = 500ms;   // after a layout was applied
    Duration cli_limit = 30s;         // one command-line call of the bootstrap
    Duration status_limit = 30s;      // one status call (the RPC wait, the bootstrap's first look)
    Duration stop_grace = 5s;         // SIGTERM to SIGKILL
};

// A TOML basic string (with its quotes) holding `value`: quote, backslash and control
// characters are escaped, everything else is written as it is.
std::string toml_string(std::string_view value);

// The text of `garage.toml`.
std::string config_text(const std::filesystem::path& metadata_dir, const std::filesystem::path& data_dir,
                        std::uint16_t rpc_port, std::string_view rpc_secret, std::uint16_t s3_port);

// The id of a node the status output lists without a role ("NO ROLE ASSIGNED"), if any.
std::optional<std::string> node_awaiting_role(std::string_view status_output);

// Whether the output of `key list` names the key id (a word of one of its lines).
bool lists_key(std::string_view key_list_output, std::string_view key_id);

// The version that `layout show` asks to apply ("--version N"), if it names one.
std::optional<std::uint32_t> layout_version_to_apply(std::string_view layout_output);

// `text` with every occurrence of each non-empty secret replaced by "<redacted>", in order.
std::string redact_secrets(std::string text, std::initializer_list<std::string_view> secrets);

class GarageServer {
public:
    // Fails when the configuration has no RPC port or secret, or the program is missing.
    static Result<GarageServer> create(const AppHandle& app, const ProjectConfig& config,
                                       std::filesystem::path metadata_dir, std::filesystem::path data_dir,
                                       Timings timings = {});

    GarageServer(GarageServer&&) noexcept = default;
    GarageServer& operator=(GarageServer&&) noexcept = default;
    // Dropping a record whose store runs kills the store (SIGKILL).
    ~GarageServer() = default;

    // Writes the configuration, starts the store and returns once it is laid out and its
    // S3 port accepts connections on a socket the store itself listens on. Either wait ends
    // at once, with the exit status, when the store exits meanwhile. After a failure the process (if spawned) stays in the
    // record until stop() or the record is dropped.
    async::Task<Status> start();
    // SIGTERM, up to the grace period, then SIGKILL. Never fails; nothing to do when the
    // store is not running.
    async::Task<void> stop();

    // Runs one command-line call to completion (within the call limit) and returns its
    // standard output. Errors show the command line and the standard error, redacted.
    async::Task<Result<std::string>> cli(std::vector<std::string> args);
    // `text` with the secret key and the RPC secret replaced by "<redacted>".
    std::string redact(std::string text) const;

    // The steps of start(), in order.
    async::Task<Status> write_config();
    async::Task<Status> wait_rpc(Duration limit);
    async::Task<Status> bootstrap();
    async::Task<Status> wait_s3(Duration limit);

    const std::filesystem::path& config_path() const { return config_path_; }
    // The server's process id while it runs.
    std::optional<pid_t> pid() const { return server_.pid(); }

private:
    GarageServer() = default;
    async::Task<Result<std::string>> cli(std::vector<std::string> args, Duration limit);

    child_server::ChildServer server_;
    std::filesystem::path program_;
    std::filesystem::path config_path_;
    std::filesystem::path metadata_dir_;
    std::filesystem::path data_dir_;
    std::string rpc_secret_;
    std::string bucket_;
    std::string private_bucket_;
    std::string key_id_;
    std::string secret_key_;
    std::uint16_t s3_port_ = 0;
    std::uint16_t rpc_port_ = 0;
    Timings timings_;
};

}  // namespace orvik::garage_server
