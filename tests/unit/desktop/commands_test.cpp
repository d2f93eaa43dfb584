// The command dispatcher: exact names, in-place versus task commands, parameters taken in
// order with argument and missing-state errors, and the small bodies it owns (the
// unsaved-work flag, the quit answers, the state snapshot, opening links).

#include "desktop/commands.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/file.hpp"
#include "desktop/quit.hpp"
#include "desktop/state.hpp"
#include "desktop/testing.hpp"
#include "support/command_call.hpp"
#include "support/test_env.hpp"

namespace orvik::commands {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::call_command;
using testing::command;

// Resets the quit handshake on both sides of each test, because its phase and unsaved-work flag
// are globals that would otherwise carry over. The app starts without the shared state; a test
// that needs it adds it itself.
class CommandsTest : public testing::AppTest {
protected:
    void SetUp() override { quit::reset(); }
    void TearDown() override { quit::reset(); }
    // Manages the two objects that get_app_state takes. The test of that command adds them one by
    // one instead, to see which missing one is reported.
    void register_shared_state() {
        app_.manage(std::make_shared<machine_supervisor::LockedMachineSupervisor>());
        app_.manage(std::make_shared<state::LockedStartupError>());
    }
};

TEST_F(CommandsTest, NamesMatchByteForByte) {
    register_shared_state();
    for (std::string_view name : command_names()) {
        // A blank after or before, one letter more and one letter less must all be unknown, so the
        // dispatcher may neither trim nor match prefixes. This needs a table in which no command
        // is another one plus "x" or minus its last letter.
        for (std::string variant : {std::string(name) + " ", " " + std::string(name), std::string(name) + "x",
                                    std::string(name.substr(0, name.size() - 1))}) {
            auto out = call_command(app_, variant, Value::object(), std::chrono::milliseconds(0));
            EXPECT_FALSE(out.known) << variant;
            EXPECT_FALSE(out.answered_at_once) << variant;
        }
        std::string upper(name);
        // Relies on each name starting with a lowercase ASCII letter, as in 'q' - 'a' + 'A' = 'Q'.
        upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
        EXPECT_FALSE(call_command(app_, upper, Value::object(), std::chrono::milliseconds(0)).known) << upper;
    }
    EXPECT_FALSE(call_command(app_, "", Value::object(), std::chrono::milliseconds(0)).known);
    EXPECT_FALSE(call_command(app_, "updater.check", Value::object(), std::chrono::milliseconds(0)).known);
}

TEST_F(CommandsTest, InPlaceCommandsAnswerBeforeTheDispatcherReturns) {
    // No quit question has been asked here, and the three quit answers must still succeed with
    // null.
    for (auto [name, args] : std::vector<std::pair<std::string, Value>>{
             {"set_unsaved_work", {{"unsaved", false}}},
             {"quit_cancel", Value::object()},
             {"quit_hold", {{"show", false}}},
             {"quit_proceed", Value::object()},
         }) {
        EXPECT_TRUE(runs_in_place(name)) << name;
        auto out = call_command(app_, name, args);
        EXPECT_TRUE(out.known) << name;
        EXPECT_TRUE(out.answered_at_once) << name;
        ASSERT_TRUE(out.answer) << name;
        EXPECT_EQ(*out.answer, Value(nullptr)) << name;
    }
    // These three are only classified, not run.
    EXPECT_FALSE(runs_in_place("get_app_state"));
    EXPECT_FALSE(runs_in_place("open_external"));
    EXPECT_TRUE(runs_in_place("restart_app"));
}

TEST_F(CommandsTest, SetUnsavedWorkStoresTheFlag) {
    EXPECT_EQ(command(app_, "set_unsaved_work", {{"unsaved", true}}), Value(nullptr));
    EXPECT_TRUE(quit::UNSAVED.load());
    EXPECT_EQ(command(app_, "set_unsaved_work", {{"unsaved", false}}), Value(nullptr));
    EXPECT_FALSE(quit::UNSAVED.load());

    // Argument errors leave the flag as it was; other members are ignored.
    quit::set_unsaved_work(true);
    struct Case {
        Value args;
        std::string error;
    };
    // The flag is true before each case, so a handler that stored a default or converted value
    // would turn it false and be caught. Neither null nor 0 counts as false, member names are
    // case-sensitive, and an array is reported like an object without the member.
    for (const Case& c : std::vector<Case>{
             {Value::object(), "command set_unsaved_work: missing argument `unsaved`"},
             {{{"unsaved", "false"}}, "command set_unsaved_work: argument `unsaved` must be a boolean"},
             {{{"unsaved", nullptr}}, "command set_unsaved_work: argument `unsaved` must be a boolean"},
             {{{"unsaved", 0}}, "command set_unsaved_work: argument `unsaved` must be a boolean"},
             {{{"Unsaved", false}}, "command set_unsaved_work: missing argument `unsaved`"},
             {Value::array(), "command set_unsaved_work: missing argument `unsaved`"},
         }) {
        auto out = call_command(app_, "set_unsaved_work", c.args);
        ASSERT_TRUE(out.answer) << c.args;
        EXPECT_EQ(*out.answer, std::unexpected(c.error)) << c.args;
        EXPECT_TRUE(quit::UNSAVED.load()) << c.args;
    }
    EXPECT_EQ(command(app_, "set_unsaved_work", {{"unsaved", false}, {"extra", "ignored"}}), Value(nullptr));
    EXPECT_FALSE(quit::UNSAVED.load());
}

TEST_F(CommandsTest, QuitAnswersReachTheHandshake) {
    int shows = 0, exits = 0;
    // The hooks stand in for the window, the exit, the question and the timer, so the handshake
    // runs without a window. The timer hook does nothing, so no timeout can change the phase
    // between the checks.
    quit::Hooks hooks;
    hooks.show_main_window = [&](const AppHandle&) { ++shows; };
    hooks.request_exit = [&](const AppHandle&) { ++exits; };
    hooks.send_question = [](const AppHandle&) -> Status { return {}; };
    hooks.start_answer_timer = [](const AppHandle&, std::uint64_t) {};
    quit::set_hooks(hooks);

    quit::set_unsaved_work(true);
    // With unsaved work, ask opens a question and waits in the asking phase instead of requesting
    // the exit.
    quit::ask(app_);
    ASSERT_EQ(quit::PHASE.load(), quit::asking);
    EXPECT_EQ(command(app_, "quit_hold", {{"show", true}}), Value(nullptr));
    EXPECT_EQ(quit::PHASE.load(), quit::held);
    // The count covers both the ask and the hold.
    EXPECT_EQ(shows, 2);
    // `show` is taken after the app handle and is required.
    EXPECT_EQ(command(app_, "quit_hold", Value::object()),
              std::unexpected(std::string("command quit_hold: missing argument `show`")));
    EXPECT_EQ(command(app_, "quit_cancel", Value::object()), Value(nullptr));
    EXPECT_EQ(quit::PHASE.load(), quit::idle);
    // The cancel has put the phase back to idle, so a second question can be opened. This one is
    // answered with proceed, which must request the exit exactly once.
    quit::ask(app_);
    EXPECT_EQ(command(app_, "quit_proceed", Value::object()), Value(nullptr));
    EXPECT_EQ(quit::PHASE.load(), quit::exiting);
    EXPECT_EQ(exits, 1);
}

TEST_F(CommandsTest, GetAppStateNeedsTheSharedState) {
    // Taken in order app, rt, sup: the runtime state is the first one missing.
    EXPECT_EQ(command(app_, "get_app_state"),
              std::unexpected(std::string("command get_app_state: `rt` is not available")));
    // With `rt` present the error moves on to `sup`: parameters are checked in order and the first
    // missing one is reported.
    app_.manage(std::make_shared<state::LockedStartupError>());
    EXPECT_EQ(command(app_, "get_app_state"),
              std::unexpected(std::string("command get_app_state: `sup` is not available")));
    app_.manage(std::make_shared<machine_supervisor::LockedMachineSupervisor>());
    auto answer = command(app_, "get_app_state");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->at("paired"), false);
    // No projects is an empty array, while no startup error is null.
    EXPECT_EQ(answer->at("projects"), Value::array());
    EXPECT_EQ(answer->at("error"), nullptr);
    EXPECT_TRUE(answer->at("version").is_string());
}

// A stand-in for the desktop's link opener, first in PATH: it records its arguments and exits
// with the given code.
class OpenExternal : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        bin_ = tmp_.path() / "bin";
        fs::create_directories(bin_);
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    }
    // The environment belongs to the whole process, so without this later tests would search a
    // temporary directory.
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        CommandsTest::TearDown();
    }
    // Writes a script that appends each argument on a line of its own, so the record shows the
    // order of the calls and how the arguments were split. The stream is a temporary that closes
    // at the end of its statement; Linux can refuse to run a file that is still open for writing.
    void install_opener(int code) {
        auto script = bin_ / std::string(kOpener);
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record().string()
                              << "'; done\nexit " << code << "\n";
        // A file made by a stream has no execute permission.
        fs::permissions(script, fs::perms::owner_all);
    }
    fs::path record() const { return tmp_.path() / "opened"; }
    // A missing record reads as empty text.
    std::string opened() const { return file::read_text(record()).value_or(""); }

    fs::path bin_;
    std::string old_path_;
};

TEST_F(OpenExternal, OpensWebAndMailLinks) {
    install_opener(0);
    for (std::string url : {"https://example.com/docs?a=1#x", "http://localhost:3000/", "HTTPS://Example.com",
                            "mailto:someone@example.com?subject=hello"}) {
        EXPECT_EQ(command(app_, "open_external", {{"url", url}}), Value(nullptr)) << url;
    }
    EXPECT_EQ(opened(),
              "https://example.com/docs?a=1#x\nhttp://localhost:3000/\nHTTPS://Example.com\n"
              "mailto:someone@example.com?subject=hello\n");
}

TEST_F(OpenExternal, RefusesEverythingElseAndStartsNothing) {
    install_opener(0);
    const std::string refusal = "only web (http, https) and mail (mailto) links can be opened";
    // Covers local paths, text that looks like an option, other schemes, a web link without a
    // host, and a blank or line break in the link.
    for (std::string url :
         {"", "file:///etc/passwd", "/usr/share/applications/evil.desktop", "evil.desktop", "--help",
          "-x https://example.com", "javascript:alert(1)", "ftp://example.com/", "http:///nohost",
          "https://exa mple.com/", "smb://server/share", "about:blank", "data:text/html,hi", "\nhttps://example.com"}) {
        EXPECT_EQ(command(app_, "open_external", {{"url", url}}), std::unexpected(refusal)) << url;
    }
    // A wrong type fails while the argument is taken, so the message names the command instead of
    // giving the refusal.
    EXPECT_EQ(command(app_, "open_external", {{"url", 5}}),
              std::unexpected(std::string("command open_external: argument `url` must be a string")));
    // The script would have created the record on its first argument, so its absence shows that
    // the opener did not run for any of these.
    EXPECT_FALSE(fs::exists(record()));
}

// The browser the opener starts is the user's: it runs in a session and process group of its
// own, which neither the orderly exit's signal to our group nor a later sweep of it reaches.
TEST_F(OpenExternal, TheOpenerRunsInASessionOfItsOwn) {
    // $$ is the shell running the script, so the line read describes the opener itself and not the
    // cut it starts.
    auto script = bin_ / std::string(kOpener);
    // Fields 5 and 6 of /proc/<pid>/stat: the process group and the session.
    std::ofstream(script) << "#!/bin/sh\ncut -d' ' -f5,6 /proc/$$/stat > '" << record().string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    EXPECT_EQ(command(app_, "open_external", {{"url", "https://example.com/"}}), Value(nullptr));
    int group = 0, session = 0;
    ASSERT_EQ(std::sscanf(opened().c_str(), "%d %d", &group, &session), 2) << opened();
    EXPECT_NE(group, static_cast<int>(::getpgrp()));
    EXPECT_NE(session, static_cast<int>(::getsid(0)));
    // setsid makes its caller leader of a new session and a new group, both numbered by its pid.
    // Equal numbers therefore tell a new session from a process that only changed its group.
    EXPECT_EQ(group, session) << "the opener leads its own session and group";
}

TEST_F(OpenExternal, AnswersTheOpenersFailure) {
    install_opener(4);
    EXPECT_EQ(command(app_, "open_external", {{"url", "https://example.com/"}}),
              std::unexpected(std::string("xdg-open failed (exit status: 4)")));
    // The opener did run and got the link; only its exit status makes the command fail.
    EXPECT_EQ(opened(), "https://example.com/\n");

    fs::remove(bin_ / std::string(kOpener));
    ::setenv("PATH", bin_.c_str(), 1);
    EXPECT_EQ(command(app_, "open_external", {{"url", "https://example.com/"}}),
              std::unexpected(std::string("xdg-open: No such file or directory")));
}

}  // namespace
}  // namespace orvik::commands
