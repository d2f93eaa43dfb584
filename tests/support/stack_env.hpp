#pragma once
// Helpers for tests that run whole project stacks: waits for the test's timings, the child
// processes of this test process, held ports, stand-in modes, and a PostgreSQL cluster made
// once per test program and copied into each project (initdb takes seconds).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "shell/app_handle.hpp"
#include "stacks/project_config.hpp"
#include "stacks/project_supervisor.hpp"

namespace orvik::testing {

// Timings for stacks under test: generous readiness deadlines (they only bound failures
// on a loaded machine), short pauses, and stop graces that a well-behaved child never uses.
project_supervisor::Timings stack_timings();

// Polls `done` every few milliseconds until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// The processes whose parent is this process and that have not exited (zombies excluded).
std::vector<pid_t> live_children();
// Waits until this process has no live child.
bool wait_no_children(std::chrono::milliseconds limit = std::chrono::seconds(30));

// A component's process id (anything with pid() giving an optional pid), or -1 when there
// is no component or no process.
template <class C>
int pid_of(const C* component) {
    if (component == nullptr) return -1;
    const auto pid = component->pid();
    return pid ? static_cast<int>(*pid) : -1;
}

// Whether a listening socket could be bound at 127.0.0.1:port right now.
bool port_free(std::uint16_t port);

// A listening socket on 127.0.0.1 that keeps a port taken while it lives.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool holding() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Sets an environment variable (inherited by children) for its lifetime.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// The password of the shared template cluster's superuser.
std::string template_db_password();
// Copies the template cluster (made with initdb on first use, on `rt`) to `pgdata`, which
// must not exist yet or be empty. The project's `db_password` must be template_db_password().
void seed_pgdata(async::Runtime& rt, const AppHandle& app, const std::filesystem::path& pgdata);

// Gives a saved project the template's database password and seeds its cluster.
void seed_project(async::Runtime& rt, const AppHandle& app, ProjectConfig& config);

// A new Garage project saved under `id`, with the template's database password and its
// cluster seeded (no initdb at its start).
ProjectConfig make_seeded_project(async::Runtime& rt, const AppHandle& app, const std::string& id);

}  // namespace orvik::testing
