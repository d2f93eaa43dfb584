#pragma once
// Database preparation before the Host starts: the Host bundle's two scripts, run to
// completion at every start, make sure the project database and its schema exist.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "shell/app_handle.hpp"

namespace orvik::host_init {

using namespace std::chrono_literals;
using async::Duration;

// The project database as the scripts reach it.
struct HostDb {
    std::string host = "127.0.0.1";
    std::string user;
    std::string password;
    std::string database;
    std::uint16_t port = 0;

    // "postgres://<user>:<password>@<host>:<port>/<database>", nothing escaped.
    std::string database_url() const;
    // The same address with the maintenance database "postgres".
    std::string admin_database_url() const;
};

// The scripts run under the machine supervisor's lock, so a hung script would block every
// start, stop and quit: each gets a generous time limit, after which it is killed.
struct Timings {
    Duration script_limit = 10min;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The name a script is shown under: the last component of its path, or "?" when that is
// not valid UTF-8.
std::string script_display_name(const std::filesystem::path& script);

// Runs ensure-db.mjs and then init.mjs from the Host bundle's scripts directory, each to
// completion. Errors carry the context "host_init::run".
async::Task<Status> run(const AppHandle& app, const HostDb& db, std::string_view zelk_secret_key, Timings timings = {});

// Runs one script with the node program, our environment plus `env` (in order), and our
// standard streams. Errors: context "spawn <name>" over the OS error; "<name> exited with
// <status>"; "<name> did not finish within <limit>" (the script is then killed).
async::Task<Status> run_node(const std::filesystem::path& node, const std::filesystem::path& script, EnvList env,
                             Duration limit);

}  // namespace orvik::host_init
