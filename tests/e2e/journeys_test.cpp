// The whole program as a user uses it: the window's page creates and starts a project, the
// program is killed, quit from the tray or relaunched, and after every journey no process of
// the run is left.

#include <sys/wait.h>

#include <csignal>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/net.hpp"
#include "core/process.hpp"
#include "support/coordinator.hpp"
#include "support/display.hpp"
#include "support/files.hpp"
#include "support/program.hpp"
#include "support/stack_env.hpp"
#include "support/test_env.hpp"

namespace orvik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[maybe_unused]] auto* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// Runs `body` as a call of the page to its own server's action `path` and gives
// {status, body}.
Result<json::Value> page_call(ProgramHarness& p, const std::string& method, const std::string& path,
                              const std::string& body = "") {
    const std::string init = method == "POST"
                                 ? R"({ method: "POST", headers: { "Content-Type": "application/json" }, body: )" +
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
    if ((*r)["status"] != 200 || !(*r)["body"].contains("project_id")) return fail("create: {}", r->dump());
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
    cmd.args(std::vector<std::string>{"-X", "-w", "-h", "127.0.0.1", "-p", std::to_string(config["pg_port"].get<int>()),
                                      "-U", "orvik", "-d", "orvik_host", "-v", "ON_ERROR_STOP=1", "-tAc", sql})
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
        if (proc.cmdline.find(needle) != std::string::npos || proc.comm.find(needle) != std::string::npos) return true;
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

// The page calls the program's command `name` with `args` (a JSON object's text) and gives
// {ok: answer} or {err: error text}.
Result<json::Value> invoke(ProgramHarness& p, const std::string& name, const std::string& args = "{}") {
    return p.page("try {\n  return { ok: await __ORVIK__.invoke(" + json::Value(name).dump() + ", " + args +
                  ") };\n} catch (e) {\n  return { err: String(e) };\n}");
}

// The page pairs the machine with the coordinator stand-in and has the agent started.
::testing::AssertionResult pair_machine(ProgramHarness& p, const Coordinator& coordinator) {
    auto paired = invoke(
        p, "redeem_pair",
        json::Value{{"code", "ok"}, {"machineName", "Journey Machine"}, {"lumdarUrl", coordinator.origin()}}.dump());
    if (!paired) return ::testing::AssertionFailure() << paired.error().render();
    const json::Value& answer = (*paired)["ok"];
    if (!answer.is_object() || answer["outcome"] != "paired" || answer["machine_name"] != "Journey Machine")
        return ::testing::AssertionFailure() << "redeem_pair: " << paired->dump() << "\n" << p.log_text();
    auto refreshed = invoke(p, "refresh_ferrowick");
    if (!refreshed) return ::testing::AssertionFailure() << refreshed.error().render();
    if ((*refreshed)["ok"] != true)
        return ::testing::AssertionFailure() << "refresh_ferrowick: " << refreshed->dump() << "\n" << p.log_text();
    return ::testing::AssertionSuccess();
}

// What the agent stand-in with pid `pid` recorded of its start (its standard input, its
// environment), once it has written it.
Result<json::Value> agent_record(const fs::path& dump, pid_t pid) {
    Result<json::Value> found = fail("the agent {} recorded nothing in {}", pid, dump.string());
    wait_until(
        [&] {
            if (!fs::exists(dump)) return false;
            auto record = json::parse(read_file(dump));
            if (!record || !record->is_object() || (*record)["pid"] != pid) return false;
            found = std::move(*record);
            return true;
        },
        kStepLimit);
    return found;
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

    ASSERT_NO_FATAL_FAILURE(quit_from_tray(p));
    auto survivors = p.survivors();
    EXPECT_TRUE(survivors.empty()) << describe(survivors);
}

TEST(Journeys, TrayQuitWithAProjectAndTheAgentRunningEndsEveryChild) {
    Coordinator coordinator(async::Runtime::global());
    auto h = ProgramHarness::create();
    ASSERT_TRUE(h) << h.error().render();
    ProgramHarness& p = **h;
    ASSERT_TRUE(p.launch());
    ASSERT_TRUE(on_qorlan_page(p));
    ASSERT_TRUE(pair_machine(p, coordinator));
    auto agent = p.wait_child("ferrowick");
    ASSERT_TRUE(agent) << agent.error().render() << "\n" << p.log_text();
    auto id = create_project(p, "Quit Journey");
    ASSERT_TRUE(id) << id.error().render() << "\n" << p.log_text();
    auto started = start_project(p, *id);
    ASSERT_TRUE(started) << started.error().render() << "\n" << p.log_text();
    const auto children = children_of_run(p);
    ASSERT_TRUE(has_process(children, "postgres")) << describe(children);
    ASSERT_TRUE(has_process(children, "ferrowick")) << describe(children);

    ASSERT_NO_FATAL_FAILURE(quit_from_tray(p));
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

    ASSERT_NO_FATAL_FAILURE(quit_from_tray(p));
    auto left = p.wait_gone(project_children);
    EXPECT_TRUE(left.empty()) << describe(left);
    auto survivors = p.survivors();
    EXPECT_TRUE(survivors.empty()) << describe(survivors);
}

// Relaunches from the page with a project running: nothing of the old instance is left, and
// the new one starts the project again.
void relaunch_with_a_project_running(ProgramHarness& p, bool foreign_pid_file) {
    if (foreign_pid_file) fs::create_symlink(p.root() / "elsewhere.pid", p.pid_file());
    ASSERT_TRUE(p.launch());
    if (foreign_pid_file)
        EXPECT_TRUE(p.wait_log({"WARN", "the pid file is not ours", "path=" + p.pid_file().string()})) << p.log_text();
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
    if (foreign_pid_file)
        EXPECT_TRUE(p.wait_log({"relaunch with no pid file of this run: stopping every child first"}, from))
            << p.log_text();
    auto old_left = p.wait_gone(old_run);
    EXPECT_TRUE(old_left.empty()) << describe(old_left);
    EXPECT_TRUE(p.wait_gone({old_program}).empty()) << p.log_text();
    ASSERT_TRUE(p.wait_log({"Qorlan ready \u2014 navigating main window to Qorlan"}, from)) << p.log_text();

    auto again = start_project(p, *id);
    ASSERT_TRUE(again) << again.error().render() << "\n" << p.log_text();

    ASSERT_NO_FATAL_FAILURE(quit_from_tray(p));
    if (foreign_pid_file) EXPECT_TRUE(fs::is_symlink(p.pid_file()));
    auto survivors = p.survivors();
    EXPECT_TRUE(survivors.empty()) << describe(survivors);
}

// With its own pid file the new instance sweeps what the old one left; with a pid file that is
// not the run's (a link here, another user's file on a shared machine) the old instance
// stops its children itself before it relaunches.
TEST(Journeys, RelaunchWithAProjectRunningLeavesNothingOfTheOldInstance) {
    for (const bool foreign_pid_file : {false, true}) {
        SCOPED_TRACE(foreign_pid_file ? "a pid file that is not the run's" : "the run's own pid file");
        auto h = ProgramHarness::create();
        ASSERT_TRUE(h) << h.error().render();
        ASSERT_NO_FATAL_FAILURE(relaunch_with_a_project_running(**h, foreign_pid_file));
    }
}

// The display goes away under the program (the X server ended with the desktop session, or
// the virtual one of the run command): the program stops every child in order and ends.
TEST(Journeys, LosingTheDisplayWithAProjectRunningEndsEveryChild) {
    auto display = Xvfb::start();
    ASSERT_TRUE(display) << display.error().render();
    auto h = ProgramHarness::create({{"DISPLAY", (*display)->display()}});
    ASSERT_TRUE(h) << h.error().render();
    ProgramHarness& p = **h;
    ASSERT_TRUE(p.launch());
    ASSERT_TRUE(on_qorlan_page(p));
    auto id = create_project(p, "Display Journey");
    ASSERT_TRUE(id) << id.error().render() << "\n" << p.log_text();
    auto started = start_project(p, *id);
    ASSERT_TRUE(started) << started.error().render() << "\n" << p.log_text();
    const auto children = children_of_run(p);
    ASSERT_TRUE(has_process(children, "postgres")) << describe(children);

    (*display)->kill();
    EXPECT_TRUE(p.wait_log({"lost the connection to the display", "display=" + (*display)->display()})) << p.log_text();
    auto status = p.wait_exit();
    ASSERT_TRUE(status) << p.log_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << p.log_text();
    EXPECT_TRUE(p.wait_log({"stopping all projects", "count=1"})) << p.log_text();
    EXPECT_TRUE(p.wait_log({"machine supervisor stopped"})) << p.log_text();
    EXPECT_FALSE(fs::exists(p.pid_file()));
    auto left = p.wait_gone(children);
    EXPECT_TRUE(left.empty()) << describe(left);
    auto survivors = p.survivors();
    EXPECT_TRUE(survivors.empty()) << describe(survivors);
}

TEST(Journeys, PairingStartsTheAgentWithTheTokenTheWatchdogBringsItBackAndUnpairingStopsIt) {
    Coordinator coordinator(async::Runtime::global());
    TempDir dumps;
    const fs::path dump = dumps.path() / "agent.json";
    auto h = ProgramHarness::create({{"ORVIK_STANDIN_FERROWICK_DUMP", dump.string()}});
    ASSERT_TRUE(h) << h.error().render();
    ProgramHarness& p = **h;
    ASSERT_TRUE(p.launch());
    ASSERT_TRUE(on_qorlan_page(p));
    auto qorlan = p.qorlan();
    ASSERT_TRUE(qorlan) << qorlan.error().render();
    // The line the agent must get on its standard input: the control server's token, the
    // same one the Qorlan server was handed.
    const std::string token_line = json::Value{{"supervisor_token", qorlan->supervisor_token}}.dump() + "\n";

    ASSERT_TRUE(pair_machine(p, coordinator));
    EXPECT_TRUE(fs::exists(p.data_dir() / "machine.json"));
    auto agent = p.wait_child("ferrowick");
    ASSERT_TRUE(agent) << agent.error().render() << "\n" << p.log_text();
    auto first = agent_record(dump, agent->pid);
    ASSERT_TRUE(first) << first.error().render();
    EXPECT_EQ((*first)["stdin"], token_line);
    EXPECT_EQ((*first)["env"]["SUPERVISOR_URL"], qorlan->supervisor_url);
    EXPECT_EQ((*first)["env"]["LUMDAR_URL"], coordinator.origin());

    // A killed agent is started again by the watchdog, with the token again.
    const std::size_t from = p.log_size();
    ASSERT_EQ(::kill(agent->pid, SIGKILL), 0);
    EXPECT_TRUE(p.wait_log({"ferrowick watchdog: child gone, respawning"}, from)) << p.log_text();
    auto again = p.wait_child("ferrowick", kStepLimit, {*agent});
    ASSERT_TRUE(again) << again.error().render() << "\n" << p.log_text();
    auto second = agent_record(dump, again->pid);
    ASSERT_TRUE(second) << second.error().render();
    EXPECT_EQ((*second)["stdin"], token_line);

    // Unpairing forgets the pairing and stops the agent.
    auto unpaired = invoke(p, "unpair_machine");
    ASSERT_TRUE(unpaired) << unpaired.error().render();
    EXPECT_EQ(*unpaired, (json::Value{{"ok", nullptr}})) << p.log_text();
    EXPECT_FALSE(fs::exists(p.data_dir() / "machine.json"));
    auto left = p.wait_gone({*again});
    EXPECT_TRUE(left.empty()) << describe(left);
    auto state = invoke(p, "get_app_state");
    ASSERT_TRUE(state) << state.error().render();
    EXPECT_EQ((*state)["ok"]["paired"], false) << state->dump();
    EXPECT_EQ((*state)["ok"]["ferrowick_running"], false) << state->dump();

    ASSERT_NO_FATAL_FAILURE(quit_from_tray(p));
    auto survivors = p.survivors();
    EXPECT_TRUE(survivors.empty()) << describe(survivors);
}

// The page's own commands, called from the Qorlan page in the program's window: a real
// project is started, stopped and deleted, and what the permission check, the dispatcher and
// the argument reader refuse comes back to the page as an error text.
TEST(Journeys, TheQorlanPageRunsAProjectThroughTheCommands) {
    auto h = ProgramHarness::create();
    ASSERT_TRUE(h) << h.error().render();
    ProgramHarness& p = **h;
    ASSERT_TRUE(p.launch());
    ASSERT_TRUE(on_qorlan_page(p));
    auto id = create_project(p, "Command Journey");
    ASSERT_TRUE(id) << id.error().render() << "\n" << p.log_text();
    const std::string project = json::Value(*id).dump();

    auto listening = p.page(
        "window.__states = [];\n"
        "await __ORVIK__.listen('state_changed', (e) => window.__states.push(e.payload));\n"
        "return true;");
    ASSERT_TRUE(listening) << listening.error().render();

    // A start answers the Host address; the page is then told the project runs there.
    auto started = invoke(p, "start_project", "{ projectId: " + project + " }");
    ASSERT_TRUE(started) << started.error().render();
    auto config = project_config(p, *id);
    ASSERT_TRUE(config) << config.error().render();
    const std::string host_url = "http://127.0.0.1:" + std::to_string((*config)["host_port"].get<int>());
    ASSERT_EQ((*started)["ok"], host_url) << started->dump() << "\n" << p.log_text();
    auto running = p.page(
        "for (;;) {\n"
        "  for (const s of window.__states)\n"
        "    for (const q of s.projects)\n"
        "      if (q.id === " +
        project +
        " && q.status === 'running') return q;\n"
        "  await new Promise((r) => setTimeout(r, 100));\n"
        "}");
    ASSERT_TRUE(running) << running.error().render();
    EXPECT_EQ((*running)["host_url"], host_url) << running->dump();
    auto forwarded = p.control("GET", "/forward_http/" + *id + "/fwd/echo");
    ASSERT_TRUE(forwarded) << forwarded.error().render();
    EXPECT_EQ(forwarded->status, 200) << forwarded->body;

    // What never reaches a body: a name in other letter case (no command of the program, so
    // the shell refuses it before any dispatch), an argument of the wrong type, a missing
    // argument, and the three commands the permission set does not grant. The project keeps
    // running through all of them.
    struct Refused {
        std::string name;
        std::string args;
        std::string says;
    };
    const std::vector<Refused> refused{
        {"Stop_Project", "{ projectId: " + project + " }", "Command Stop_Project not allowed by ACL"},
        {"stop_projecT", "{ projectId: " + project + " }", "Command stop_projecT not allowed by ACL"},
        {"stop_project", "{ projectId: 42 }", "`projectId`"},
        {"stop_project", "{ projectId: [" + project + "] }", "`projectId`"},
        {"delete_project_local", "{ projectId: " + project + " }", "`confirm`"},
        {"delete_project_local", "{ projectId: " + project + ", confirm: 'true' }", "`confirm`"},
        {"get_update_settings", "{}", "Command get_update_settings not allowed by ACL"},
        {"set_auto_download_updates", "{ enabled: true }", "Command set_auto_download_updates not allowed by ACL"},
        {"stage_update", "{}", "Command stage_update not allowed by ACL"},
    };
    for (const Refused& r : refused) {
        auto answer = invoke(p, r.name, r.args);
        ASSERT_TRUE(answer) << answer.error().render();
        ASSERT_TRUE((*answer)["err"].is_string()) << r.name << " " << r.args << ": " << answer->dump();
        EXPECT_NE((*answer)["err"].get<std::string>().find(r.says), std::string::npos)
            << r.name << " " << r.args << ": " << answer->dump();
    }
    EXPECT_FALSE(fs::exists(p.data_dir() / "update-settings.json")) << "a refused command changed a setting";
    EXPECT_TRUE(has_process(p.processes(), "postgres")) << "a refused command stopped the project";

    // A delete that is not confirmed changes nothing, not even for a running project.
    auto unconfirmed = invoke(p, "delete_project_local", "{ projectId: " + project + ", confirm: false }");
    ASSERT_TRUE(unconfirmed) << unconfirmed.error().render();
    EXPECT_EQ((*unconfirmed)["err"], "delete requires confirm=true") << unconfirmed->dump();
    EXPECT_TRUE(fs::exists(p.data_dir() / "projects" / *id / "config.json"));
    EXPECT_TRUE(has_process(p.processes(), "postgres"));

    auto stopped = invoke(p, "stop_project", "{ projectId: " + project + " }");
    ASSERT_TRUE(stopped) << stopped.error().render();
    EXPECT_EQ(*stopped, (json::Value{{"ok", nullptr}})) << p.log_text();
    EXPECT_FALSE(has_process(p.processes(), "postgres")) << describe(p.processes());

    auto deleted = invoke(p, "delete_project_local", "{ projectId: " + project + ", confirm: true }");
    ASSERT_TRUE(deleted) << deleted.error().render();
    EXPECT_EQ(*deleted, (json::Value{{"ok", nullptr}})) << p.log_text();
    EXPECT_FALSE(fs::exists(p.data_dir() / "projects" / *id));
    auto state = invoke(p, "get_app_state");
    ASSERT_TRUE(state) << state.error().render();
    EXPECT_EQ((*state)["ok"]["projects"], json::Value::array()) << state->dump();

    ASSERT_NO_FATAL_FAILURE(quit_from_tray(p));
    auto survivors = p.survivors();
    EXPECT_TRUE(survivors.empty()) << describe(survivors);
}

}  // namespace
}  // namespace orvik::testing
