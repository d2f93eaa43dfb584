// The page's commands through the dispatcher with real parts: project stacks (PostgreSQL 15
// and the Node.js stand-ins), the operator bootstrap against the Host stand-in, pairing
// against the coordinator stand-in, and the agent following the pairing.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control_server/supervisor_server.hpp"
#include "core/file.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/testing.hpp"
#include "desktop/operator_commands.hpp"
#include "desktop/state.hpp"
#include "operator/operator_key.hpp"
#include "stacks/pair.hpp"
#include "stacks/paths.hpp"
#include "stacks/projects_index.hpp"
#include "support/command_call.hpp"
#include "support/coordinator.hpp"
#include "support/stack_env.hpp"
#include "support/test_env.hpp"

namespace orvik::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;
using shell::Answer;
using testing::command;
using testing::ScopedEnv;

// The agent's stop grace is set separately because it lies outside the project timings.
machine_supervisor::Timings test_timings() {
    machine_supervisor::Timings t;
    t.project = testing::stack_timings();
    t.ferrowick.stop_grace = 20s;
    return t;
}

// Builds the failed form of an Answer. Comparing with it checks both that the command failed and
// that its whole text matches.
Answer refused(std::string text) { return std::unexpected(std::move(text)); }

// The supervisor is shared: commands reach it through app_, while the tests look at the same
// object through sup_. That is how a test compares a command's answer with what really runs.
class CommandsIntegration : public testing::AppTest {
protected:
    void SetUp() override {
        sup_ = std::make_shared<machine_supervisor::LockedMachineSupervisor>(test_timings());
        app_.manage(sup_);
        // ServerAccess is left out on purpose: TheAgentFollowsThePairing first needs the commands
        // to fail without it, then registers it itself.
        app_.manage(std::make_shared<state::LockedStartupError>());
    }
    void TearDown() override {
        // The supervisor is passed as a parameter, not captured, so the coroutine frame holds its
        // own share. The lock is held until stop_all has finished.
        async::block_on(rt_, [](state::SharedSupervisor s) -> async::Task<void> {
            auto guard = co_await s->lock();
            co_await guard->stop_all();
        }(sup_));
        // A process left behind fails the test that started it instead of disturbing a later one.
        EXPECT_TRUE(testing::wait_no_children());
    }

    // A project made the way the control server makes one, with the template cluster.
    void create(const std::string& id) {
        // The guard lives inside the coroutine, so the supervisor is unlocked again by the time
        // the project is seeded below.
        auto cfg = async::block_on(
            rt_, [](state::SharedSupervisor s, AppHandle a, std::string pid) -> async::Task<Result<ProjectConfig>> {
                auto guard = co_await s->lock();
                co_return co_await guard->create_project(a, pid, "Project " + pid, pid, "zelk-" + pid, std::nullopt,
                                                         std::nullopt);
            }(sup_, app_, id));
        ASSERT_TRUE(cfg) << cfg.error();
        testing::seed_project(rt_, app_, *cfg);
    }
    // Reads the table without taking the lock, so call it only when no command is in flight. The
    // result tests false for a project that does not run.
    machine_supervisor::SharedProject running(const std::string& id) { return sup_->unguarded().running(id); }
    fs::path project_dir(const std::string& id) { return *paths::project_dir(app_, id); }

    Answer start(const std::string& id) { return command(app_, "start_project", {{"projectId", id}}); }
    Answer stop(const std::string& id) { return command(app_, "stop_project", {{"projectId", id}}); }
    Answer remove(const std::string& id, bool confirm) {
        return command(app_, "delete_project_local", {{"projectId", id}, {"confirm", confirm}});
    }

    async::Runtime rt_;
    state::SharedSupervisor sup_;
};

TEST_F(CommandsIntegration, ProjectsStartStopAndDelete) {
    create("p1");
    create("p2");

    // Two starts at once bring up one stack and give one address.
    auto a = testing::start_command(app_, "start_project", {{"projectId", "p1"}});
    // start_command hands back a pending answer, so the second start is issued before the first
    // answer is awaited. Calling start() twice would run them one after the other and miss the
    // overlap.
    auto b = testing::start_command(app_, "start_project", {{"projectId", "p1"}});
    const Answer first = a.answer.get(), second = b.answer.get();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(second, first);
    ASSERT_TRUE(running("p1"));
    EXPECT_EQ(*first, running("p1")->unguarded().host_url());
    EXPECT_TRUE(first->get<std::string>().starts_with("http://127.0.0.1:"));
    // A request to the returned address shows that the Host answers there, not merely that an
    // address was recorded.
    auto status = async::block_on(
        rt_, http::Client::shared().send(http::Request(first->get<std::string>() + "/api/zelk/status")));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->status, 200);
    // Gives nullopt when the index cannot be read, when the project is not in it and when it has
    // no start time; the assertion below rules out all three before the value is used.
    auto last_started = [&](const std::string& id) -> std::optional<std::string> {
        auto entries = projects_index::read_with_self_heal(app_);
        if (!entries) return std::nullopt;
        for (const auto& e : *entries)
            if (e.id == id) return e.last_started_at;
        return std::nullopt;
    };
    ASSERT_TRUE(last_started("p1"));
    const std::string started_at = *last_started("p1");

    // A running project is answered from the table: the index keeps its start time and the
    // configuration is not read again.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(start("p1"), first);
    EXPECT_EQ(last_started("p1"), started_at);
    // With the file out of the way, a start that read the configuration would fail, as the one for
    // P1 does below.
    fs::rename(project_dir("p1") / "config.json", project_dir("p1") / "config.json.away");
    EXPECT_EQ(start("p1"), first);
    // Has to be put back: the deletion checks further down expect p1's config.json to be there.
    fs::rename(project_dir("p1") / "config.json.away", project_dir("p1") / "config.json");

    // Ids are matched byte for byte; bad ids and missing projects fail with one line.
    log::Capture capture;
    const Answer variant = start("P1");
    ASSERT_FALSE(variant);
    EXPECT_TRUE(variant.error().starts_with("project P1 has no config.json: read " +
                                            (project_dir("P1") / "config.json").string() + ": "))
        << variant.error();
    EXPECT_TRUE(capture.contains("start_project failed"));
    EXPECT_TRUE(capture.contains("project_id=P1"));
    // These fail on the id rule and not on a read. The last one would lead to the existing p1 if
    // its path were resolved, and is still refused.
    for (const std::string id : {"", "a/b", "..", "x/../p1"}) {
        EXPECT_EQ(start(id), refused("project " + id + " has no config.json: invalid project_id")) << id;
    }
    // Only p1 is in the table: the repeated starts added no second entry and the failed ones left
    // none behind.
    EXPECT_EQ(sup_->unguarded().running_count(), 1u);

    // Stop: a case variant stops nothing; the project's own id stops it.
    EXPECT_EQ(stop("P1"), Value(nullptr));
    EXPECT_TRUE(running("p1"));
    // Taken before the stop, because afterwards the table no longer leads to the process.
    const int host_pid = testing::pid_of(running("p1")->unguarded().host());
    EXPECT_EQ(stop("p1"), Value(nullptr));
    EXPECT_FALSE(running("p1"));
    EXPECT_FALSE(testing::process_alive(host_pid));
    EXPECT_EQ(stop("p1"), Value(nullptr));

    // Delete: confirm false changes nothing, even for a running project.
    ASSERT_TRUE(start("p2"));
    EXPECT_EQ(remove("p2", false), refused("delete requires confirm=true"));
    EXPECT_TRUE(running("p2"));
    EXPECT_TRUE(fs::exists(project_dir("p2")));
    // A missing or mistyped confirm is turned down while the arguments are read, with another text
    // than confirm=false gets. The string "true" is not converted to a boolean.
    EXPECT_EQ(command(app_, "delete_project_local", {{"projectId", "p2"}}),
              refused("command delete_project_local: missing argument `confirm`"));
    EXPECT_EQ(command(app_, "delete_project_local", {{"projectId", "p2"}, {"confirm", "true"}}),
              refused("command delete_project_local: argument `confirm` must be a boolean"));
    EXPECT_TRUE(running("p2"));
    // What the project-id rule refuses is refused here, and nothing outside a project goes.
    for (const std::string& id :
         std::vector<std::string>{"", ".", "..", "a/b", "../p1", "p1/..", std::string("p1\0x", 4)}) {
        // confirm is true here, so the id is the only ground for refusal. The last id is four
        // bytes with a NUL in the middle: cut off at the NUL it would read p1 and name a real
        // project.
        EXPECT_EQ(remove(id, true), refused("invalid project_id")) << id;
    }
    EXPECT_TRUE(fs::exists(project_dir("p1") / "config.json"));

    // p2 is still running at this point: one call has to stop the stack, remove the directory and
    // take the entry out of the index.
    EXPECT_EQ(remove("p2", true), Value(nullptr));
    EXPECT_FALSE(running("p2"));
    EXPECT_FALSE(fs::exists(project_dir("p2")));
    auto index = projects_index::read_with_self_heal(app_);
    ASSERT_TRUE(index);
    ASSERT_EQ(index->size(), 1u);
    EXPECT_EQ((*index)[0].id, "p1");
    // A project whose directory is already gone deletes fine.
    EXPECT_EQ(remove("p2", true), Value(nullptr));
}

// The bootstrap request and the Host stand-in's answers, one running project.
TEST_F(CommandsIntegration, OperatorBootstrapAgainstTheHost) {
    const fs::path log_file = tmp_.path() / "bootstrap.log";
    ScopedEnv decrypted("ORVIK_STANDIN_HOST_DECRYPTED_BY", std::string(operator_commands::kDecryptedBy));
    ScopedEnv logged("ORVIK_STANDIN_HOST_BOOTSTRAP_LOG", log_file.string());
    ScopedEnv token("ORVIK_STANDIN_HOST_BOOTSTRAP_TOKEN", "tok-123");
    const fs::path dir = *paths::data_dir(app_);
    auto bootstrap = [&](const std::string& t, const std::string& id = "p1") {
        return command(app_, "operator_bootstrap", {{"projectId", id}, {"token", t}});
    };

    // A blank token fails before anything else: no identity is made.
    EXPECT_EQ(bootstrap(" \t\r\n"), refused("bootstrap token required"));
    EXPECT_FALSE(fs::exists(dir / std::string(operator_key::IDENTITY_FILE_NAME)));
    // A project that does not run: the identity is made first, no request is sent.
    create("p1");
    EXPECT_EQ(bootstrap("tok-123"), refused("project not running"));
    EXPECT_TRUE(fs::exists(dir / std::string(operator_key::IDENTITY_FILE_NAME)));
    EXPECT_FALSE(fs::exists(log_file));

    ASSERT_TRUE(start("p1"));
    // The project is running now, so these two show that the id must match exactly; neither an
    // empty id nor another case finds p1.
    EXPECT_EQ(bootstrap("tok-123", ""), refused("project not running"));
    EXPECT_EQ(bootstrap("tok-123", "P1"), refused("project not running"));
    // Kept for the end of the test, where each logged request body must carry this same key.
    auto pubkey = command(app_, "operator_pubkey");
    ASSERT_TRUE(pubkey) << pubkey.error();

    // op_id and key_id are what the key store must hold for p1 once the case has run, whether the
    // case changed it or an earlier one did.
    struct Case {
        std::string token;
        Answer answer;
        std::optional<std::string> op_id, key_id;  // recorded afterwards
    };
    // The first bootstrap supplies the operator id that later cases compare with. The lambda lets
    // a failure be reported without reading a value that is not there.
    const std::string hash_id = [&] {
        auto r = bootstrap("tok-123");
        EXPECT_TRUE(r) << r.error();
        return r ? r->at("operator_id").get<std::string>() : std::string();
    }();
    const std::optional<std::string> first_key = operator_key::op_key_id_for(dir, "p1");
    ASSERT_TRUE(first_key);
    const Value hash_answer = {{"operator_id", hash_id}};
    // Order matters, as each row starts from what the last one recorded. answer:no-key-id replaces
    // the operator id but keeps first_key, answer:empty-id replaces both, and the failures after
    // it must leave that pair alone. The final tok-123 restores hash_id and first_key, which the
    // check after the stalls relies on. The 307 is reported as a failure, not followed.
    const std::vector<Case> cases = {
        {" \ttok-123\n", hash_answer, hash_id, first_key},
        {"tok-999", refused("invalid bootstrap token (401 Unauthorized)"), hash_id, first_key},
        {"answer:no-key-id", Value{{"operator_id", "op-no-key-id"}}, "op-no-key-id", first_key},
        {"answer:empty-id", Value{{"operator_id", ""}}, "", "key-empty"},
        {"answer:numeric-id", refused("Host returned no operator_id"), "", "key-empty"},
        {"answer:not-json", refused("Host returned no operator_id"), "", "key-empty"},
        {"answer:empty", refused("Host returned no operator_id"), "", "key-empty"},
        {"answer:error-401", refused("token expired (401 Unauthorized)"), "", "key-empty"},
        {"answer:html-500", refused("bootstrap failed (500 Internal Server Error)"), "", "key-empty"},
        {"answer:unknown-599", refused("bootstrap failed (599 <unknown status code>)"), "", "key-empty"},
        {"answer:redirect", refused("bootstrap failed (307 Temporary Redirect)"), "", "key-empty"},
        {"tok-123", hash_answer, hash_id, first_key},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bootstrap(c.token), c.answer) << c.token;
        EXPECT_EQ(operator_key::operator_id_for(dir, "p1"), c.op_id) << c.token;
        EXPECT_EQ(operator_key::op_key_id_for(dir, "p1"), c.key_id) << c.token;
    }
    // A connection closed before the answer is a request failure; nothing is recorded.
    auto cut = bootstrap("answer:cut");
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("bootstrap request: ")) << cut.error();
    // The request has a time limit: a Host that never answers, or stalls in the body. What
    // comes before the body's stall must beat the limit on a loaded machine.
    auto run_short = [&](const std::string& t) {
        return async::block_on(rt_, operator_commands::bootstrap_with_timeout("p1", t, app_, sup_, 5s));
    };
    auto stalled = run_short("answer:stall");
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().starts_with("bootstrap request: ")) << stalled.error();
    // The status had already arrived when the body stalled, so this counts as an answer without an
    // operator_id, like answer:not-json, and not as a failed request.
    EXPECT_EQ(run_short("answer:stall-body"), refused("Host returned no operator_id"));
    EXPECT_EQ(operator_key::operator_id_for(dir, "p1"), hash_id);

    // Every request carried exactly the headers and body the Host checks.
    auto lines = file::read_text(log_file);
    ASSERT_TRUE(lines);
    std::size_t count = 0;
    std::istringstream in(*lines);
    // The log holds one JSON object per line, and count goes up with each line read.
    for (std::string line; std::getline(in, line); ++count) {
        const Value req = Value::parse(line);
        EXPECT_EQ(req["method"], "POST");
        EXPECT_EQ(req["url"], "/api/zelk/operator/bootstrap");
        std::map<std::string, std::string> headers;
        // The map keeps names exactly as logged and compares them case-sensitively, so the lookups
        // below also pin how each header name is spelled.
        for (const auto& h : req["headers"]) headers[h[0].get<std::string>()] = h[1].get<std::string>();
        EXPECT_EQ(headers["X-Zelk-Key"], "<project key>") << line;
        EXPECT_EQ(headers["x-orvik-decrypted-by"], operator_commands::kDecryptedBy) << line;
        EXPECT_EQ(headers["Content-Type"], "application/json") << line;
        const std::string body = req["body"];
        // The token differs from line to line, so only the text around it is compared. Together
        // the two checks fix the key order, with bootstrap_token first and identity_pubkey last.
        EXPECT_TRUE(body.starts_with(R"({"bootstrap_token":")")) << body;
        EXPECT_TRUE(body.ends_with(R"(","identity_pubkey":")" + pubkey->get<std::string>() + "\"}")) << body;
    }
    // With 12 cases this makes 16. The calls turned down before the table add nothing, and a
    // request sent twice would push the count over.
    EXPECT_EQ(count, cases.size() + 4);  // the first bootstrap, the cases, the cut and the two stalls
}

TEST_F(CommandsIntegration, RedeemPairThroughTheCommand) {
    testing::Coordinator coordinator(rt_);
    const fs::path machine = *pair::machine_config_path(app_);
    auto redeem = [&](Value args) { return command(app_, "redeem_pair", std::move(args)); };

    // Trimmed code and name; the origin without its trailing slashes.
    auto paired = redeem(
        {{"code", " \tok\n"}, {"machineName", "  Desk one  "}, {"lumdarUrl", " " + coordinator.origin() + "/// "}});
    ASSERT_TRUE(paired) << paired.error();
    EXPECT_EQ(paired->at("outcome"), "paired");
    EXPECT_EQ(paired->at("machine_name"), "Desk one");
    // Thirty characters reach just into the name of the second key. This pins the order of the
    // keys, which at() cannot show, and stops before the machine id, whose value is not known in
    // advance.
    EXPECT_EQ(json::compact(*paired).substr(0, 30), R"({"outcome":"paired","machine_i)");
    auto record = pair::load_machine_config(app_);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->lumdar_url, coordinator.origin());
    EXPECT_EQ(record->machine_id, paired->at("machine_id").get<std::string>());
    auto sent = coordinator.requests().back();
    // The whole body is compared: the trimmed code and the public key that was saved, and no
    // machine name, which stays out of the request.
    EXPECT_EQ(sent["body"], R"({"code":"ok","machine_pubkey":")" + *record->signing_pubkey_b64 + "\"}");
    // A snapshot of the saved pairing; the comparisons below use it to show that no later failure
    // rewrote the file.
    const std::string file_text = *file::read_text(machine);

    const std::string euro = "\xE2\x82\xAC";
    std::string euros;
    // The euro sign takes three bytes in UTF-8, so 34 of them are 102 bytes but only 34
    // characters. The refusal below shows that the limit of 100 counts bytes.
    for (int i = 0; i < 34; ++i) euros += euro;
    struct Case {
        Value args;
        // There are two kinds of failure. When the coordinator says no, the command itself
        // succeeds with outcome "failed" and a message; input turned down locally is an error.
        Answer answer;
    };
    const std::string origin = coordinator.origin();
    // A code of 16 characters reaches the coordinator and one of 17 is stopped before it, with the
    // same text as a blank one. A name of 100 bytes passes and one of 101 does not. With both code
    // and name empty, the code is reported, so it is checked first.
    const std::vector<Case> cases = {
        {{{"code", "abcdefghijklmnop"}, {"machineName", "Desk"}, {"lumdarUrl", origin}},
         Value{{"outcome", "failed"}, {"message", "unknown code"}}},
        {{{"code", "abcdefghijklmnopq"}, {"machineName", "Desk"}, {"lumdarUrl", origin}}, refused("code required")},
        {{{"code", " \n "}, {"machineName", "Desk"}, {"lumdarUrl", origin}}, refused("code required")},
        {{{"code", "refused"}, {"machineName", std::string(100, 'x')}, {"lumdarUrl", origin}},
         Value{{"outcome", "failed"}, {"message", "code expired"}}},
        {{{"code", "refused"}, {"machineName", std::string(101, 'x')}, {"lumdarUrl", origin}},
         refused("machine_name required (1..100)")},
        {{{"code", "refused"}, {"machineName", euros}, {"lumdarUrl", origin}},
         refused("machine_name required (1..100)")},
        {{{"code", "refused"}, {"machineName", "   "}, {"lumdarUrl", origin}},
         refused("machine_name required (1..100)")},
        {{{"code", ""}, {"machineName", ""}, {"lumdarUrl", origin}}, refused("code required")},
        {{{"code", "html-404"}, {"machineName", "Desk"}, {"lumdarUrl", origin + "/"}},
         Value{{"outcome", "failed"}, {"message", "redeem failed with HTTP 404 Not Found"}}},
        {{{"code", "ok"}, {"machineName", "Desk"}, {"lumdarUrl", 5}},
         refused("command redeem_pair: argument `lumdarUrl` must be a string or null")},
        {{{"code", "ok"}, {"lumdarUrl", origin}}, refused("command redeem_pair: missing argument `machineName`")},
    };
    for (const Case& c : cases) EXPECT_EQ(redeem(c.args), c.answer) << c.args;
    EXPECT_EQ(*file::read_text(machine), file_text) << "refusals leave the pairing as it was";

    // Without an origin, or a blank one, the built-in coordinator is asked (unreachable here).
    const std::size_t before = coordinator.requests().size();
    // Left out, null, blank and only slashes all have to count as no origin: trimming leaves
    // nothing of the last two.
    for (Value args : {Value{{"code", "ok"}, {"machineName", "Desk"}},
                       Value{{"code", "ok"}, {"machineName", "Desk"}, {"lumdarUrl", nullptr}},
                       Value{{"code", "ok"}, {"machineName", "Desk"}, {"lumdarUrl", " \t "}},
                       Value{{"code", "ok"}, {"machineName", "Desk"}, {"lumdarUrl", "///"}}}) {
        auto r = redeem(args);
        ASSERT_FALSE(r) << args;
        EXPECT_TRUE(r.error().starts_with("POST /api/pair/redeem: ")) << r.error();
    }
    // The saved pairing names this coordinator, so an unchanged count also shows that a missing
    // origin is not filled in from that record.
    EXPECT_EQ(coordinator.requests().size(), before);
    EXPECT_EQ(*file::read_text(machine), file_text);
}

TEST_F(CommandsIntegration, TheAgentFollowsThePairing) {
    const fs::path machine = *pair::machine_config_path(app_);
    const pair::MachineConfig record{"dk",         "m-1",       "Desk", "http://127.0.0.1:9", "2024-01-01T00:00:00Z",
                                     std::nullopt, std::nullopt};
    // The pairing is saved directly, without redeeming a code, so this test needs no coordinator.
    ASSERT_TRUE(pair::save_machine_config(app_, record));
    // Before the control server is bound neither command runs.
    EXPECT_EQ(command(app_, "refresh_ferrowick"), refused("command refresh_ferrowick: `supUrl` is not available"));
    EXPECT_EQ(command(app_, "unpair_machine"), refused("command unpair_machine: `supUrl` is not available"));
    EXPECT_TRUE(fs::exists(machine));
    EXPECT_FALSE(sup_->unguarded().ferrowick_running());

    // Registering this makes supUrl available, and from here on both commands get past the refusal
    // above.
    app_.manage(std::make_shared<supervisor_server::ServerAccess>(
        supervisor_server::ServerAccess{"http://127.0.0.1:9", std::string(64, 'a')}));
    EXPECT_EQ(command(app_, "refresh_ferrowick"), Value(true));
    ASSERT_TRUE(sup_->unguarded().ferrowick_running());
    // Remembered for two later checks: a second refresh must keep this very process, and unpairing
    // must end it.
    const int agent = testing::pid_of(&*sup_->unguarded().ferrowick());
    EXPECT_EQ(command(app_, "refresh_ferrowick"), Value(true));
    EXPECT_EQ(testing::pid_of(&*sup_->unguarded().ferrowick()), agent) << "no second agent";

    EXPECT_EQ(command(app_, "unpair_machine"), Value(nullptr));
    EXPECT_FALSE(fs::exists(machine));
    EXPECT_FALSE(sup_->unguarded().ferrowick_running());
    // Polls the process itself, since ferrowick_running() reports only what the supervisor
    // believes.
    EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(agent); }));
    // Unpairing a machine that has no pairing succeeds as well. The refresh after it answers
    // false: with no saved pairing there is no agent to run.
    EXPECT_EQ(command(app_, "unpair_machine"), Value(nullptr));
    EXPECT_EQ(command(app_, "refresh_ferrowick"), Value(false));
}

}  // namespace
}  // namespace orvik::commands
