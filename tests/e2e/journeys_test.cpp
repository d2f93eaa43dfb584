// The whole program as a user uses it: the window's page creates and starts a project, the
// program is killed, quit from the tray or relaunched, and after every journey no process of
// the run is left.

#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/net.hpp"
#include "core/process.hpp"
#include "support/display.hpp"
#include "support/files.hpp"
#include "support/program.hpp"

namespace orvik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[maybe_unused]] auto* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// Runs `body` as a call of the page to its own server's action `path` and gives
// {status, body}.
Result<json::Value> page_call(ProgramHarness& p, const std::string& method, const std::string& path,
                              const std::string& body = "") {
    const std::string init =
        method == "POST" ? R"({ method: "POST", headers: { "Content-Type": "application/json" }, body: )" +
                               json::Value(body.empty() ? "{}" : body).dump() + " }"
                         : "{}";
    return p.page("const r = await fetch(" + json::Value(path).dump() + ", " + init +
                  ");\nconst text = await r.text();\nlet parsed = null;\ntry { parsed = JSON.parse(text); } "
                  "catch { parsed = text; }\nreturn { status: r.status, body: parsed };");
}

// The window shows the Qorlan page.
::testing::AssertionResult on_qorlan_page(ProgramHarness& p) {
    if (!p.wait_log({"Qorlan ready \u2014 navigating main window to Qorlan"}))
        return ::testing::AssertionFailure() << "no navigation to Qorlan\n" << p.log_text();
    auto href = p.page("return location.href;");
    if (!href) return ::testing::AssertionFailure() << href.error().render();
    if (!href->is_string() || href->get<std::string>().find("http://localhost:") != 0)
        return ::testing::AssertionFailure() << "the page is at " << href->dump();
    return ::testing::AssertionSuccess();
}

// The page creates a project; its id.
Result<std::string> create_project(ProgramHarness& p, const std::string& name) {
    auto r = page_call(p, "POST", "/api/create", json::Value{{"name", name}}.dump());
    if (!r) return fail(std::move(r.error()));
    if ((*r)["status"] != 200 || !(*r)["body"].contains("project_id"))
        return fail("create: {}", r->dump());
    return (*r)["body"]["project_id"].get<std::string>();
}

// The page starts the project; the answer's body.
Result<json::Value> start_project(ProgramHarness& p, const std::string& id) {
    auto r = page_call(p, "POST", "/api/start/" + id);
    if (!r) return fail(std::move(r.error()));
    if ((*r)["status"] != 200) return fail("start: {}", r->dump());
    return (*r)["body"];
}

Result<json::Value> project_config(ProgramHarness& p, const std::string& id) {
    return json::parse(read_file(p.data_dir() / "projects" / id / "config.json"));
}

// Runs `sql` with psql as the project's database user with the password from its
// config.json; the output (tuples only) or the error.
Result<std::string> psql(ProgramHarness& p, const json::Value& config, const std::string& sql) {
    process::Command cmd("/usr/lib/postgresql/15/bin/psql");
    cmd.args(std::vector<std::string>{"-X", "-w", "-h", "127.0.0.1", "-p",
                                      std::to_string(config["pg_port"].get<int>()), "-U", "orvik", "-d",
                                      "orvik_host", "-v", "ON_ERROR_STOP=1", "-tAc", sql})
        .env("PGPASSWORD", config["db_password"].get<std::string>())
        .set_stdout(process::Stdio::piped())
        .set_stderr(process::Stdio::piped());
    auto out = async::block_on(p.runtime(), process::run(std::move(cmd), kStepLimit));
    if (!out) return fail(std::move(out.error()));
    if (!out->status.success()) return fail("psql: {}", out->stderr_text);
    std::string s = out->stdout_text;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// The processes of the run other than the program itself.
std::vector<ProcInfo> children_of_run(ProgramHarness& p) {
    std::vector<ProcInfo> out;
    for (auto& proc : p.processes())
        if (proc.pid != p.pid()) out.push_back(std::move(proc));
    return out;
}

bool has_process(const std::vector<ProcInfo>& procs, const std::string& needle) {
    for (const auto& proc : procs)
        if (proc.cmdline.find(needle) != std::string::npos || proc.comm.find(needle) != std::string::npos)
            return true;
    return false;
}

// Ends the program from the tray and checks that it ends in order.
void quit_from_tray(ProgramHarness& p) {
    ASSERT_TRUE(p.tray().click(p.pid(), "Quit Orvik", kStepLimit)) << p.log_text();
    auto status = p.wait_exit();
    ASSERT_TRUE(status) << p.log_text();
    EXPECT_TRUE(WIFEXITED(*status)) << *status << "\n" << p.log_text();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << p.log_text();
    EXPECT_FALSE(fs::exists(p.pid_file()));
}

TEST(Journeys, AKilledProgramIsSweptAtTheNextStartAndTheProjectKeepsItsData) {
    auto h = ProgramHarness::create();
    ASSERT_TRUE(h) << h.error().render();
    ProgramHarness& p = **h;
    ASSERT_TRUE(p.launch());
    ASSERT_TRUE(on_qorlan_page(p));

    auto id = create_project(p, "Crash Journey");
    ASSERT_TRUE(id) << id.error().render() << "\n" << p.log_text();
    auto started = start_project(p, *id);
    ASSERT_TRUE(started) << started.error().render() << "\n" << p.log_text();
    auto config = project_config(p, *id);
    ASSERT_TRUE(config) << config.error().render();
    auto wrote = psql(p, *config, "CREATE TABLE journey (note text); INSERT INTO journey VALUES ('before the crash');");
    ASSERT_TRUE(wrote) << wrote.error().render();

    const auto old_run = children_of_run(p);
    ASSERT_TRUE(has_process(old_run, "postgres")) << describe(old_run);
    ASSERT_TRUE(has_process(old_run, "qorlan-entry.cjs")) << describe(old_run);
    const pid_t first = p.pid();
    p.kill_program();
    ASSERT_TRUE(fs::exists(p.pid_file()));

    const std::size_t from = p.log_size();
    ASSERT_TRUE(p.launch());
    EXPECT_TRUE(p.wait_log({"swept stale sidecar process group from previous Orvik.app crash",
                            "pgid=" + std::to_string(first), "killed_ok=true"},
                           from))
        << p.log_text();
    auto left = p.wait_gone(old_run);
    EXPECT_TRUE(left.empty()) << describe(left);

    // The new instance starts the project again, with the row written before the crash.
    ASSERT_TRUE(p.wait_log({"Qorlan ready \u2014 navigating main window to Qorlan"}, from)) << p.log_text();
    auto again = start_project(p, *id);
    ASSERT_TRUE(again) << again.error().render() << "\n" << p.log_text();
    auto read_back = psql(p, *config, "SELECT note FROM journey;");
    ASSERT_TRUE(read_back) << read_back.error().render();
    EXPECT_EQ(*read_back, "before the crash");

    quit_from_tray(p);
    auto survivors = p.survivors();
    EXPECT_TRUE(survivors.empty()) << describe(survivors);
}

TEST(Journeys, TrayQuitWithAProjectRunningEndsEveryChild) {
    auto h = ProgramHarness::create();
    ASSERT_TRUE(h) << h.error().render();
    ProgramHarness& p = **h;
    ASSERT_TRUE(p.launch());
    ASSERT_TRUE(on_qorlan_page(p));
    auto id = create_project(p, "Quit Journey");
    ASSERT_TRUE(id) << id.error().render() << "\n" << p.log_text();
    auto started = start_project(p, *id);
    ASSERT_TRUE(started) << started.error().render() << "\n" << p.log_text();
    const auto children = children_of_run(p);
    ASSERT_TRUE(has_process(children, "postgres")) << describe(children);

    quit_from_tray(p);
    EXPECT_TRUE(p.wait_log({"stopping all projects", "count=1"})) << p.log_text();
    auto left = p.wait_gone(children);
    EXPECT_TRUE(left.empty()) << describe(left);
    auto survivors = p.survivors();
    EXPECT_TRUE(survivors.empty()) << describe(survivors);
}

TEST(Journeys, FirstStartCreatesStartsOpensAndStopsAProject) {
    auto h = ProgramHarness::create();
    ASSERT_TRUE(h) << h.error().render();
    ProgramHarness& p = **h;
    ASSERT_TRUE(p.launch());
    // From the splash to the Qorlan page.
    ASSERT_TRUE(on_qorlan_page(p));

    auto id = create_project(p, "First Journey");
    ASSERT_TRUE(id) << id.error().render() << "\n" << p.log_text();
    auto started = start_project(p, *id);
    ASSERT_TRUE(started) << started.error().render() << "\n" << p.log_text();

    // A page of the project's Host, opened by the page through the control server's forwarding.
    auto opened = page_call(p, "GET", "/host/" + *id + "/fwd/echo?from=page");
    ASSERT_TRUE(opened) << opened.error().render();
    EXPECT_EQ((*opened)["status"], 200) << opened->dump();
    EXPECT_EQ((*opened)["body"]["url"], "/fwd/echo?from=page") << opened->dump();
    // And straight through /forward_http/ with the token the program hands its children.
    auto direct = p.control("GET", "/forward_http/" + *id + "/fwd/echo?direct=1");
    ASSERT_TRUE(direct) << direct.error().render();
    EXPECT_EQ(direct->status, 200) << direct->body;

    auto config = project_config(p, *id);
    ASSERT_TRUE(config) << config.error().render();
    auto who = psql(p, *config, "SELECT current_user;");
    ASSERT_TRUE(who) << who.error().render();
    EXPECT_EQ(*who, "orvik");

    const auto project_children = children_of_run(p);
    auto stopped = page_call(p, "POST", "/api/stop/" + *id);
    ASSERT_TRUE(stopped) << stopped.error().render();
    EXPECT_EQ((*stopped)["status"], 200) << stopped->dump();

    // Every port of the project is free again.
    std::vector<int> ports{(*config)["pg_port"].get<int>(), (*config)["host_port"].get<int>(),
                           (*config)["s3_port"].get<int>()};
    if ((*config)["garage_rpc_port"].is_number()) ports.push_back((*config)["garage_rpc_port"].get<int>());
    for (int port : ports) {
        const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
        bool free = false;
        while (!(free = net::port_is_free(boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port))) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(free) << "port " << port << "\n" << describe(p.processes());
    }
    EXPECT_FALSE(has_process(p.processes(), "postgres")) << describe(p.processes());

    quit_from_tray(p);
    auto left = p.wait_gone(project_children);
    EXPECT_TRUE(left.empty()) << describe(left);
    auto survivors = p.survivors();
    EXPECT_TRUE(survivors.empty()) << describe(survivors);
}

TEST(Journeys, RelaunchWithAProjectRunningLeavesNothingOfTheOldInstance) {
    auto h = ProgramHarness::create();
    ASSERT_TRUE(h) << h.error().render();
    ProgramHarness& p = **h;
    ASSERT_TRUE(p.launch());
    ASSERT_TRUE(on_qorlan_page(p));
    auto id = create_project(p, "Relaunch Journey");
    ASSERT_TRUE(id) << id.error().render() << "\n" << p.log_text();
    auto started = start_project(p, *id);
    ASSERT_TRUE(started) << started.error().render() << "\n" << p.log_text();

    const ProcInfo old_program = p.program();
    const auto old_run = children_of_run(p);
    const std::size_t from = p.log_size();
    // The page does not wait for the answer: the instance that would give it goes away.
    auto asked = p.page("__ORVIK__.invoke('restart_app'); return true;");
    ASSERT_TRUE(asked) << asked.error().render();

    ASSERT_TRUE(p.adopt_successor(old_program)) << p.log_text();
    auto old_left = p.wait_gone(old_run);
    EXPECT_TRUE(old_left.empty()) << describe(old_left);
    EXPECT_TRUE(p.wait_gone({old_program}).empty()) << p.log_text();
    ASSERT_TRUE(p.wait_log({"Qorlan ready \u2014 navigating main window to Qorlan"}, from)) << p.log_text();

    auto again = start_project(p, *id);
    ASSERT_TRUE(again) << again.error().render() << "\n" << p.log_text();

    quit_from_tray(p);
    auto survivors = p.survivors();
    EXPECT_TRUE(survivors.empty()) << describe(survivors);
}

}  // namespace
}  // namespace orvik::testing
