// The quit handshake over its phases, with the window, the exit, the page event and the
// answer timer replaced by recorders (the timer fires when the test says so).

#include "desktop/quit.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/testing.hpp"
#include "desktop/testing.hpp"
#include "support/test_env.hpp"

namespace orvik::quit {
namespace {

// Plays quit requests, page answers and timer expiries against the handshake and compares the
// phase, the hook calls and the log. A request with no unsaved work exits at once; otherwise it
// shows the window, asks the page and starts a timer that carries the question's number. Proceed
// or a timeout exits, cancel returns to idle, and hold waits without a time limit. Phase, question
// number and unsaved flag live outside any object, so reset() runs before the hooks are set for
// each test or table row.
struct Recorder {
    int shows = 0;
    int exits = 0;
    int sends = 0;
    bool send_fails = false;
    std::vector<std::uint64_t> timers;  // question numbers of the started timers

    // The hooks keep a pointer to this recorder, so it must stay alive and in place while they are
    // installed.
    Hooks hooks() {
        return Hooks{
            [this](const AppHandle&) { ++shows; },
            [this](const AppHandle&) { ++exits; },
            [this](const AppHandle&) -> Status {
                // Counted before the failure is returned, so an attempt that fails still shows as
                // one send.
                ++sends;
                if (send_fails) return fail("the window shell is not running");
                return {};
            },
            [this](const AppHandle&, std::uint64_t q) { timers.push_back(q); },
        };
    }
};

class QuitTest : public testing::AppTest {
protected:
    void SetUp() override {
        reset();
        set_hooks(rec_.hooks());
    }
    void TearDown() override { reset(); }
    Recorder rec_;
};

// One action in a row's script. The timer field is a position in the recorder's list and not a
// question number: position 0 holds question 1.
struct Step {
    enum Kind { unsaved, saved, tray_quit, proceed, cancel, hold, hold_show, fire_timer } kind;
    std::size_t timer = 0;  // fire_timer: which started timer
};

// One script with its expected end state. The counts are totals over the whole row, because each
// row gets a fresh recorder.
struct Case {
    const char* name;
    bool send_fails;
    std::vector<Step> steps;
    Phase phase;
    int shows, exits, sends;
    std::uint64_t round;
    std::size_t timers;
    std::vector<std::string> logged;  // messages that must appear
};

// Stale timers are the subtle part. Ask, cancel and ask again gives rounds 1 and 2 with two
// timers. Firing position 0 passes question 1 while round 2 is open, so the phase stays asking;
// firing position 1 passes 2 and quits.
TEST_F(QuitTest, PhasesAsTheTableSays) {
    using S = Step;
    const std::string asking_line = "quit: unsaved work — asking the page first";
    const std::string timeout_line = "quit: the page didn't answer in time — quitting";
    const std::string done_line = "quit: the page is done — quitting";
    const std::string cancel_line = "quit: cancelled — the operator kept editing";
    // clang-format off: one case per row
    const std::vector<Case> cases = {
        {"no unsaved work quits at once", false, {{S::tray_quit}}, exiting, 0, 1, 0, 0, 0, {}},
        {"unsaved work asks the page", false, {{S::unsaved}, {S::tray_quit}}, asking, 1, 0, 1, 1, 1, {asking_line}},
        {"no answer in time quits", false, {{S::unsaved}, {S::tray_quit}, {S::fire_timer, 0}}, exiting, 1, 1, 1, 1, 1,
         {timeout_line}},
        {"proceed quits; the timer then does nothing", false,
         {{S::unsaved}, {S::tray_quit}, {S::proceed}, {S::fire_timer, 0}}, exiting, 1, 1, 1, 1, 1, {done_line}},
        {"cancel goes back to idle", false, {{S::unsaved}, {S::tray_quit}, {S::cancel}, {S::fire_timer, 0}}, idle, 1,
         0, 1, 1, 1, {cancel_line}},
        {"after cancel the next quit is question 2; the old timer does nothing", false,
         {{S::unsaved}, {S::tray_quit}, {S::cancel}, {S::tray_quit}, {S::fire_timer, 0}}, asking, 2, 0, 2, 2, 2,
         {cancel_line}},
        {"the second question's timer decides it", false,
         {{S::unsaved}, {S::tray_quit}, {S::cancel}, {S::tray_quit}, {S::fire_timer, 0}, {S::fire_timer, 1}}, exiting,
         2, 1, 2, 2, 2, {cancel_line, timeout_line}},
        {"hold without show stops the timer", false, {{S::unsaved}, {S::tray_quit}, {S::hold}, {S::fire_timer, 0}},
         held, 1, 0, 1, 1, 1, {}},
        {"hold with show shows the window", false, {{S::unsaved}, {S::tray_quit}, {S::hold_show}}, held, 2, 0, 1, 1, 1,
         {}},
        {"hold with show while held shows again", false, {{S::unsaved}, {S::tray_quit}, {S::hold}, {S::hold_show}},
         held, 2, 0, 1, 1, 1, {}},
        {"held, then proceed", false, {{S::unsaved}, {S::tray_quit}, {S::hold}, {S::proceed}}, exiting, 1, 1, 1, 1, 1,
         {done_line}},
        {"held, then cancel", false, {{S::unsaved}, {S::tray_quit}, {S::hold}, {S::cancel}}, idle, 1, 0, 1, 1, 1,
         {cancel_line}},
        {"tray quit while asking only shows", false, {{S::unsaved}, {S::tray_quit}, {S::tray_quit}}, asking, 2, 0, 1, 1,
         1, {}},
        {"tray quit while held only shows", false, {{S::unsaved}, {S::tray_quit}, {S::hold}, {S::tray_quit}}, held, 2, 0,
         1, 1, 1, {}},
        {"clearing unsaved work does not end the question", false,
         {{S::unsaved}, {S::tray_quit}, {S::saved}, {S::fire_timer, 0}}, exiting, 1, 1, 1, 1, 1, {timeout_line}},
        {"answers while idle do nothing", false, {{S::proceed}, {S::cancel}, {S::hold_show}, {S::hold}}, idle, 0, 0, 0,
         0, 0, {}},
        {"everything while exiting does nothing", false,
         {{S::tray_quit}, {S::unsaved}, {S::tray_quit}, {S::proceed}, {S::cancel}, {S::hold_show}}, exiting, 0, 1, 0, 0,
         0, {}},
        {"a page that cannot be reached: quit at once", true, {{S::unsaved}, {S::tray_quit}}, exiting, 1, 1, 1, 1, 0,
         {"quit: couldn't reach the page — quitting"}},
    };
    // clang-format on

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this a row would inherit the phase of the one before, and once exiting, every
        // further step does nothing.
        reset();
        // Assigned in place, so hooks that already point at rec_ see the cleared counts.
        rec_ = Recorder{};
        rec_.send_fails = c.send_fails;
        set_hooks(rec_.hooks());
        // Created inside the loop, so it holds the lines of this row only.
        log::Capture capture;
        for (const Step& s : c.steps) {
            switch (s.kind) {
                case Step::unsaved: set_unsaved_work(true); break;
                case Step::saved: set_unsaved_work(false); break;
                case Step::tray_quit: ask(app_); break;
                case Step::proceed: quit_proceed(app_); break;
                case Step::cancel: quit_cancel(); break;
                case Step::hold: quit_hold(app_, false); break;
                case Step::hold_show: quit_hold(app_, true); break;
                case Step::fire_timer:
                    // Guards the index below. A failure here ends the whole test, and the
                    // remaining rows don't run.
                    ASSERT_LT(s.timer, rec_.timers.size());
                    answer_timer_expired(app_, rec_.timers[s.timer]);
                    break;
            }
        }
        EXPECT_EQ(PHASE.load(), c.phase);
        EXPECT_EQ(rec_.shows, c.shows);
        EXPECT_EQ(rec_.exits, c.exits);
        EXPECT_EQ(rec_.sends, c.sends);
        // The round goes up even when the page can't be reached: that row ends with round 1 and no
        // timers.
        EXPECT_EQ(ROUND.load(), c.round);
        EXPECT_EQ(rec_.timers.size(), c.timers);
        // Each started timer must carry its own question's number, counted from 1.
        for (std::size_t i = 0; i < rec_.timers.size(); ++i) EXPECT_EQ(rec_.timers[i], i + 1);
        for (const std::string& line : c.logged) EXPECT_TRUE(capture.contains(line)) << line;
        // Nothing else is logged.
        for (const std::string& line : capture.lines()) {
            // The asking line is accepted in every row, listed or not, so that rows which ask need
            // not repeat it. Any other line must be listed.
            bool expected = line.find(asking_line) != std::string::npos;
            for (const std::string& want : c.logged) expected = expected || line.find(want) != std::string::npos;
            EXPECT_TRUE(expected) << line;
        }
    }
}

TEST_F(QuitTest, CannotReachThePageLogsTheError) {
    rec_.send_fails = true;
    set_hooks(rec_.hooks());
    log::Capture capture;
    set_unsaved_work(true);
    ask(app_);
    // All three parts must stand on the same line; separate searches could be satisfied by
    // different lines.
    bool found = false;
    for (const std::string& line : capture.lines())
        found = found || (line.find("WARN") != std::string::npos &&
                          line.find("quit: couldn't reach the page — quitting") != std::string::npos &&
                          line.find("err=") != std::string::npos);
    EXPECT_TRUE(found) << ::testing::PrintToString(capture.lines());
}

TEST_F(QuitTest, TheRealAnswerTimerQuitsAfterItsTime) {
    // Atomic because the timer's exit request comes from the task runtime while this thread polls
    // the count.
    std::atomic<int> exits{0};
    Hooks h = rec_.hooks();
    h.request_exit = [&](const AppHandle&) { ++exits; };
    h.start_answer_timer = nullptr;  // the program's own timer on the task runtime
    set_hooks(h);
    set_unsaved_work(true);
    // Read before the question is asked, so the time measured at the end can't come out shorter
    // than the timer's own wait.
    const auto asked = std::chrono::steady_clock::now();
    ask(app_);
    EXPECT_EQ(PHASE.load(), asking);
    // Only a bound for failure; the loop normally ends soon after the timer fires.
    const auto deadline = asked + std::chrono::seconds(60);
    while (exits.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(exits.load(), 1);
    // The loop ends on the exit count, so this holds only if the phase is set to exiting before
    // the exit is requested.
    EXPECT_EQ(PHASE.load(), exiting);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, kAnswerTime);
}

TEST_F(QuitTest, AnAnswerBeforeTheRealTimerWins) {
    std::atomic<int> exits{0};
    Hooks h = rec_.hooks();
    h.request_exit = [&](const AppHandle&) { ++exits; };
    h.start_answer_timer = nullptr;
    set_hooks(h);
    set_unsaved_work(true);
    ask(app_);
    quit_hold(app_, false);
    // Sleeps half a second past the answer time, so the timer has come due and found the question
    // already held.
    std::this_thread::sleep_for(kAnswerTime + std::chrono::milliseconds(500));
    EXPECT_EQ(PHASE.load(), held);
    EXPECT_EQ(exits.load(), 0);
}

}  // namespace
}  // namespace orvik::quit
