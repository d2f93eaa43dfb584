/*
 * Supplies what tests of whole project stacks need: timings, polling waits, a scan of /proc for
 * child processes, held ports, scoped environment variables and ready-made database clusters. The
 * seeding functions build on each other: make_seeded_project creates a configuration, seed_project
 * saves it with the shared password, and seed_pgdata copies the template cluster into place. The
 * template is made on first use, kept in a global under template_mutex and reused by later calls.
 * Errors while seeding are thrown, whereas PortHolder reports its own through holding().
 */
#include "support/stack_env.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/net.hpp"
#include "stacks/paths.hpp"
#include "stacks/postgres.hpp"
#include "support/test_env.hpp"

namespace orvik::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

project_supervisor::Timings stack_timings() {
    project_supervisor::Timings t;
    t.pg.ready_within = 90s;
    t.pg.probe_pause = 50ms;
    t.pg.stop_grace = 20s;
    t.init.script_limit = 120s;
    t.garage.rpc_ready_within = 90s;
    t.garage.s3_ready_within = 90s;
    t.garage.probe_pause = 50ms;
    t.garage.layout_settle = 10ms;
    t.garage.cli_limit = 60s;
    t.garage.status_limit = 60s;
    t.garage.stop_grace = 20s;
    t.host.ready_within = 90s;
    t.host.probe_pause = 50ms;
    t.host.stop_grace = 20s;
    t.worker.first_pause = 100ms;
    t.worker.stop_grace = 20s;
    t.worker.stop_wait = 30s;
    return t;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Tested before the deadline, so a limit of zero still calls done once, and a condition
        // met during the last sleep still counts.
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
}

std::vector<pid_t> live_children() {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process may end between the listing and this read; it is then skipped.
        if (!std::getline(stat, line)) continue;
        // "pid (comm) S ppid ...": the name may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        // Skips the parenthesis and the space after it: "42 (a (b) c) S 17" leaves "S 17", so
        // state is S and ppid is 17.
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        long ppid = 0;
        if (!(rest >> state >> ppid)) continue;
        if (ppid == self && state != 'Z' && state != 'X') out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

bool wait_no_children(std::chrono::milliseconds limit) {
    return wait_until([] { return live_children().empty(); }, limit);
}

bool port_free(std::uint16_t port) { return net::port_is_free(boost::asio::ip::address_v4::loopback(), port); }

PortHolder::PortHolder(std::uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Address reuse as every server sets it (ports picked in tests stay bound meanwhile).
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
        ::close(fd_);
        // Keeps the destructor from closing the descriptor again and makes holding() give false.
        fd_ = -1;
    }
}

PortHolder::~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    // Copied before setenv, which may invalidate the pointer. An unset variable leaves previous_
    // empty, and the destructor then removes the name instead of setting it to an empty text.
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

// Fixed, because the password is given to the cluster at initdb and the copies all share it.
std::string template_db_password() { return "0123456789abcdef0123456789abcdef"; }

namespace {

std::mutex template_mutex;
std::unique_ptr<TempDir> template_root;

fs::path template_pgdata(async::Runtime& rt, const AppHandle& app) {
    std::lock_guard lock(template_mutex);
    // The lock is held through initdb, so concurrent first callers wait for one cluster instead of
    // each making their own.
    if (!template_root) {
        auto root = std::make_unique<TempDir>();
        const fs::path pgdata = root->path() / "pgdata";
        auto pg = postgres::Postgres::create(app, pgdata, 1, std::string(project_supervisor::kDbUser),
                                             template_db_password());
        if (!pg) throw std::runtime_error("template cluster: " + pg.error().render());
        auto made = async::block_on(rt, pg->initdb_if_needed());
        if (!made) throw std::runtime_error("template cluster: " + made.error().render());
        // Stored only after initdb has succeeded. A failure leaves template_root null and removes
        // the half-made directory, so the next call starts afresh.
        template_root = std::move(root);
    }
    return template_root->path() / "pgdata";
}

}  // namespace

void seed_pgdata(async::Runtime& rt, const AppHandle& app, const fs::path& pgdata) {
    const fs::path from = template_pgdata(rt, app);
    fs::create_directories(pgdata.parent_path());
    std::error_code ec;
    // remove takes away only an empty directory. A filled one stays, its error is dropped, and the
    // copy below throws at the first file that already exists.
    fs::remove(pgdata, ec);  // an empty directory made with the project
    fs::copy(from, pgdata, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // PostgreSQL will not start on a data directory open to other users, so the mode becomes 0700.
    fs::permissions(pgdata, fs::perms::owner_all);
}

void seed_project(async::Runtime& rt, const AppHandle& app, ProjectConfig& config) {
    // config is changed in place, so the caller's object holds the password too. It must be set
    // before the save, or the stored project would not match its cluster.
    config.db_password = template_db_password();
    if (auto saved = project_config::save(app, config); !saved) throw std::runtime_error(saved.error().render());
    auto pgdata = paths::project_pgdata_dir(app, config.project_id);
    if (!pgdata) throw std::runtime_error(pgdata.error().render());
    seed_pgdata(rt, app, *pgdata);
}

ProjectConfig make_seeded_project(async::Runtime& rt, const AppHandle& app, const std::string& id) {
    // For the id "a1" the derived texts are "Project a1" and "zelk-a1".
    auto cfg = project_config::build_new(id, "Project " + id, id, "zelk-" + id, std::nullopt, std::nullopt);
    if (!cfg) throw std::runtime_error("build_new: " + cfg.error().render());
    seed_project(rt, app, *cfg);
    return *cfg;
}

}  // namespace orvik::testing
