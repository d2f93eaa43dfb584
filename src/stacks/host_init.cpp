/*
 * Runs two Node scripts one after the other: ensure-db.mjs for the database itself, then init.mjs
 * for its schema. run_scripts finds the node program and the scripts folder, builds an environment
 * per script and hands it to run_node, which spawns the process and waits for it. The first
 * failure ends the sequence, so init.mjs runs only after ensure-db.mjs has exited with success.
 * Database addresses and the secret key travel in the environment, not on the command line.
 */
#include "stacks/host_init.hpp"

#include <optional>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "stacks/resources.hpp"

namespace orvik::host_init {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib::host_init";

std::string url_with_database(const HostDb& db, std::string_view database) {
    return fmt::format("postgres://{}:{}@{}:{}/{}", db.user, db.password, db.host, db.port, database);
}

async::Task<Status> run_scripts(const AppHandle& app, const HostDb& db, std::string_view zelk_secret_key,
                                Timings timings) {
    auto node = resources::node_bin(app);
    if (!node) co_return fail(std::move(node.error()));
    auto root = resources::host_root(app);
    if (!root) co_return fail(std::move(root.error()));
    const fs::path scripts = *root / "scripts";

    log::info(kLogTarget, fmt::format("ensuring database {}", db.database));
    EnvList ensure_env;
    // The target database may not exist yet, so the script connects through the maintenance
    // database and gets the wanted name separately.
    ensure_env.emplace_back("ADMIN_DATABASE_URL", db.admin_database_url());
    ensure_env.emplace_back("TARGET_DB_NAME", db.database);
    if (auto ok = co_await run_node(*node, scripts / "ensure-db.mjs", std::move(ensure_env), timings.script_limit); !ok)
        co_return ok;

    log::info(kLogTarget, fmt::format("initializing schema for {}", db.database));
    EnvList init_env;
    init_env.emplace_back("DATABASE_URL", db.database_url());
    init_env.emplace_back("ZELK_SECRET_KEY", std::string(zelk_secret_key));
    co_return co_await run_node(*node, scripts / "init.mjs", std::move(init_env), timings.script_limit);
}

}  // namespace

std::string HostDb::database_url() const { return url_with_database(*this, database); }

std::string HostDb::admin_database_url() const { return url_with_database(*this, "postgres"); }

std::string script_display_name(const fs::path& script) {
    const std::string name = script.filename().string();
    return text::valid_utf8(name) ? name : "?";
}

async::Task<Status> run(const AppHandle& app, const HostDb& db, std::string_view zelk_secret_key, Timings timings) {
    co_return with_context(co_await run_scripts(app, db, zelk_secret_key, timings), "host_init::run");
}

async::Task<Status> run_node(const fs::path& node, const fs::path& script, EnvList env, Duration limit) {
    const std::string name = script_display_name(script);
    process::Command cmd(node.string());
    cmd.arg(script.string());
    for (auto& [k, v] : env) cmd.env(std::move(k), std::move(v));
    // The pipe is what wait_relaying_stderr reads from; the text kept in `said` ends up in the
    // exit error below.
    cmd.set_stderr(process::Stdio::piped());
    auto child = cmd.spawn();
    if (!child) co_return fail(std::move(child.error()).context(fmt::format("spawn {}", name)));

    process::FailureLine said;  // why it failed, in its own words
    auto status = co_await async::with_timeout(process::wait_relaying_stderr(*child, said), limit);
    // The result has three layers: empty means the limit passed, an error inside means the wait
    // itself failed, and the innermost value is the exit status. After the kill the child is still
    // waited for, so that no zombie process stays behind.
    if (!status) {
        (void)child->kill();
        (void)co_await child->wait();
        co_return fail("{} did not finish within {}", name, async::format_duration(limit));
    }
    if (!*status) co_return fail(std::move(status->error()).context(fmt::format("wait for {}", name)));
    if (!(*status)->success()) co_return fail("{}", process::exit_failure(name, **status, said.text()));
    co_return Status{};
}

}  // namespace orvik::host_init
