/*
 * Checks the parts of a project start that need no running servers: the Host's address, the
 * replacement of ports that cannot be used, and the errors when a folder cannot be made. The port
 * tests save a config, create a conflict, call rotate_taken_ports and then compare the record in
 * memory, the log line and mostly the stored file. Real sockets stand for other programs, so those
 * tests depend on closing them and on putting back the port source, which is shared state. The
 * folder test runs coroutines to their end on one runtime.
 */
#include "stacks/project_supervisor.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/file.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/testing.hpp"
#include "stacks/garage_server.hpp"
#include "stacks/paths.hpp"
#include "stacks/postgres.hpp"
#include "stacks/project_config.hpp"
#include "stacks/projects_index.hpp"
#include "support/files.hpp"
#include "support/ports.hpp"
#include "support/test_env.hpp"

namespace orvik::project_supervisor {
namespace {

namespace fs = std::filesystem;

TEST(HostUrl, IsTheLoopbackAddressWithThePort) {
    // The numeric address is used and not "localhost", which may resolve to the IPv6 loopback
    // first.
    EXPECT_EQ(host_url_for(3000), "http://127.0.0.1:3000");
    EXPECT_EQ(host_url_for(65535), "http://127.0.0.1:65535");
}

// A stored record with two equal ports: the later one is moved as a taken one would be
// (same log line, saved), so the start does not fail on it every time.
TEST(RotateTakenPorts, MovesAPortEqualToAnEarlierOne) {
    // The lambdas capture nothing, so they convert to plain function pointers. moved lists the
    // ports that must change, in the order pg, host, s3, rpc, where the earlier of two equal ports
    // stays.
    struct Case {
        const char* what;
        void (*make_equal)(ProjectConfig&);
        std::vector<std::string> moved;
    };
    // In the last case the assignment runs from right to left: the RPC port takes the value of
    // pg_port, and the dereferenced optional hands it on to s3 and host. Three ports then have to
    // move.
    const Case cases[] = {
        {"host = pg", [](ProjectConfig& c) { c.host_port = c.pg_port; }, {"host_port"}},
        {"s3 = host", [](ProjectConfig& c) { c.s3_port = c.host_port; }, {"s3_port"}},
        {"rpc = pg", [](ProjectConfig& c) { c.garage_rpc_port = c.pg_port; }, {"garage_rpc_port"}},
        {"all four equal",
         [](ProjectConfig& c) { c.host_port = c.s3_port = *(c.garage_rpc_port = c.pg_port); },
         {"host_port", "s3_port", "garage_rpc_port"}},
    };
    for (const auto& c : cases) {
        // Each case has its own directory, so no case sees a config saved by the one before.
        testing::TempDir tmp;
        const AppHandle app = testing::make_app(tmp.path());
        auto config = project_config::build_new("p1", "P", "p", "zk", std::nullopt, std::nullopt);
        ASSERT_TRUE(config) << config.error();
        config->storage = StorageEngine::garage;
        // The optional must hold a value before make_equal and the dereferences below. The
        // neighbour of the S3 port is only a filler.
        if (!config->garage_rpc_port) config->garage_rpc_port = static_cast<std::uint16_t>(config->s3_port + 1);
        c.make_equal(*config);
        ASSERT_TRUE(project_config::save(app, *config));
        // Taken after the ports were made equal, so it holds the old values that the log lines
        // must name.
        const ProjectConfig before = *config;

        log::Capture cap;
        ASSERT_TRUE(rotate_taken_ports(app, *config)) << c.what;
        // All four ports are compared with each other, which also catches a fresh port that
        // collides with one that stayed.
        const std::vector<std::uint16_t> ports{config->pg_port, config->host_port, config->s3_port,
                                               *config->garage_rpc_port};
        EXPECT_EQ(std::set<std::uint16_t>(ports.begin(), ports.end()).size(), 4u) << c.what;
        EXPECT_EQ(config->pg_port, before.pg_port) << c.what << ": the first of equal ports stays";
        // The old value per port name. With four equal ports all three lines report the same
        // number, which was the PostgreSQL port.
        const std::map<std::string, std::uint16_t> stored{
            {"host_port", before.host_port}, {"s3_port", before.s3_port}, {"garage_rpc_port", *before.garage_rpc_port}};
        for (const auto& name : c.moved)
            EXPECT_TRUE(cap.contains(name + " squatted, rotating old=" + std::to_string(stored.at(name))))
                << c.what << " " << name;
        // The stored file must match the record in memory; otherwise the next start would meet the
        // old ports again.
        EXPECT_EQ(project_config::load(app, "p1"), *config) << c.what << ": saved";
    }
}

// A port that another program holds on [::1] alone is moved like one held on 127.0.0.1:
// "localhost" reaches that program first.
TEST(RotateTakenPorts, MovesAPortHeldOnTheIpv6Loopback) {
    testing::TempDir tmp;
    const AppHandle app = testing::make_app(tmp.path());
    auto config = project_config::build_new("p1", "P", "p", "zk", std::nullopt, std::nullopt);
    ASSERT_TRUE(config) << config.error();
    ASSERT_TRUE(project_config::save(app, *config));
    const std::uint16_t held = config->host_port;

    // The socket is bound to ::1 alone, so the same port stays free on 127.0.0.1. A check of the
    // IPv4 address only would miss it and keep the port.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(held);
    addr.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
    // The backlog of 1 is enough, as the test accepts no connection; the port only has to be held
    // while the rotation runs.
    ASSERT_EQ(::listen(fd, 1), 0);

    log::Capture cap;
    ASSERT_TRUE(rotate_taken_ports(app, *config));
    ::close(fd);
    EXPECT_NE(config->host_port, held);
    EXPECT_TRUE(cap.contains("host_port squatted, rotating old=" + std::to_string(held)));
    EXPECT_EQ(project_config::load(app, "p1"), *config);
}

// The fresh port a rotation draws is checked on [::1] too: one that another program holds
// there alone is drawn again.
TEST(RotateTakenPorts, AFreshPortHeldOnTheIpv6LoopbackIsDrawnAgain) {
    testing::TempDir tmp;
    const AppHandle app = testing::make_app(tmp.path());
    auto config = project_config::build_new("p1", "P", "p", "zk", std::nullopt, std::nullopt);
    ASSERT_TRUE(config) << config.error();
    ASSERT_TRUE(project_config::save(app, *config));
    const std::uint16_t taken = config->host_port;

    // Another program: a listener on the Host's port (127.0.0.1), and one on [::1] alone at
    // the port the system hands out first. (Address reuse on: the tests' port source keeps
    // the ports it handed out bound.)
    auto listen_on = [](sockaddr* addr, socklen_t len, int family) {
        // Returns a listening socket, or -1 with errno left for the caller's message. SO_REUSEADDR
        // has to be set before bind to have an effect on it.
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 || ::bind(fd, addr, len) != 0 ||
            ::listen(fd, 1) != 0)
            return -1;
        return fd;
    };
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(taken);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int taken_fd = listen_on(reinterpret_cast<sockaddr*>(&v4), sizeof v4, AF_INET);
    ASSERT_GE(taken_fd, 0) << errno;
    // The port stays 0 here, so the system chooses one at bind and getsockname below reads back
    // which it was.
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    const int v6_fd = listen_on(reinterpret_cast<sockaddr*>(&v6), sizeof v6, AF_INET6);
    ASSERT_GE(v6_fd, 0) << errno;
    socklen_t len = sizeof v6;
    ASSERT_EQ(::getsockname(v6_fd, reinterpret_cast<sockaddr*>(&v6), &len), 0);
    const std::uint16_t v6_only = ntohs(v6.sin6_port);

    // The system's first answer is that port (free on 127.0.0.1); later ones its own.
    int draws = 0;
    net::set_port_source([&](std::span<const net::tcp::endpoint>) -> Result<std::uint16_t> {
        if (draws++ == 0) return v6_only;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t any_len = sizeof any;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &any_len) != 0)
            return fail_errno(errno);
        ::close(fd);
        return ntohs(any.sin_port);
    });
    log::Capture cap;
    // The result is kept and asserted only after the clean-up below. An assertion here would leave
    // the test with the sockets open and the custom source still set.
    const auto moved = rotate_taken_ports(app, *config);
    testing::hold_picked_ports();
    ::close(taken_fd);
    ::close(v6_fd);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_TRUE(cap.contains("host_port squatted, rotating old=" + std::to_string(taken)));
    // The first draw must be refused, so at least one more follows. The exact number is open,
    // since a later draw may be refused as well.
    EXPECT_GE(draws, 2);
    EXPECT_NE(config->host_port, taken);
    EXPECT_NE(config->host_port, v6_only);
}

// The folders whose creation failure is the operating system's error alone, with no context
// of its own: each found a regular file on its way.
TEST(FolderErrors, AreTheOperatingSystemsErrorAlone) {
    // The step receives references and is a coroutine, so both arguments must live until it has
    // finished. The loop below ensures this by blocking on the task within the same iteration.
    struct Case {
        std::string name;
        // Makes the step fail, given the app and a regular file on the folder's way.
        std::function<async::Task<Status>(const AppHandle&, const fs::path&)> step;
    };
    // Two steps use the blocked path, because their folders are passed in. The other two derive
    // theirs from the app, so they ignore it and put a regular file at the data directory or the
    // projects root themselves.
    const std::vector<Case> cases = {
        {"the index's folder",
         [](const AppHandle& app, const fs::path&) -> async::Task<Status> {
             auto data = paths::data_dir(app);
             fs::create_directories(data->parent_path());
             testing::write_file(*data, "a file where the data directory belongs");
             co_return projects_index::write(app, {});
         }},
        {"the parent of PostgreSQL's data folder",
         [](const AppHandle& app, const fs::path& blocked) -> async::Task<Status> {
             auto pg = postgres::Postgres::create(app, blocked / "project" / "pgdata", 5432, "orvik", "pw");
             if (!pg) co_return fail(std::move(pg.error()));
             co_return co_await pg->initdb_if_needed();
         }},
        {"Garage's folders",
         [](const AppHandle& app, const fs::path& blocked) -> async::Task<Status> {
             auto config = project_config::build_new("p1", "P", "p", "zk", std::nullopt, std::nullopt);
             if (!config) co_return fail(std::move(config.error()));
             auto garage = garage_server::GarageServer::create(app, *config, blocked / "meta", blocked / "data");
             if (!garage) co_return fail(std::move(garage.error()));
             co_return co_await garage->start();
         }},
        {"the project's folder",
         [](const AppHandle& app, const fs::path&) -> async::Task<Status> {
             auto config = project_config::build_new("p1", "P", "p", "zk", std::nullopt, std::nullopt);
             if (!config) co_return fail(std::move(config.error()));
             auto root = paths::projects_root_dir(app);
             fs::create_directories(root->parent_path());
             testing::write_file(*root, "a file where the projects root belongs");
             auto started = co_await ProjectSupervisor::start(app, std::move(*config));
             if (!started) co_return fail(std::move(started.error()));
             co_return Status{};
         }},
    };
    // One runtime serves all cases; block_on returns only when the step is done, so the cases do
    // not overlap.
    async::Runtime rt;
    for (const Case& c : cases) {
        // The steps leave files where folders belong, so each case needs a new directory.
        testing::TempDir tmp;
        const AppHandle app = testing::make_app(tmp.path());
        const fs::path blocked = tmp.path() / "blocked";
        testing::write_file(blocked, "a file where a folder belongs");
        const Status st = async::block_on(rt, c.step(app, blocked));
        ASSERT_FALSE(st) << c.name;
        // The whole text is compared, so a prefix such as the "mkdir -p" that project_config::save
        // adds would fail here.
        EXPECT_EQ(st.error().render(), "Not a directory") << c.name;
    }
}

}  // namespace
}  // namespace orvik::project_supervisor
