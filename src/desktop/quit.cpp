#include "desktop/quit.hpp"

#include <mutex>
#include <utility>

#include "core/log.hpp"
#include "desktop/frame.hpp"
#include "desktop/lifecycle.hpp"
#include "desktop/testing.hpp"

namespace orvik::quit {

std::atomic<bool> UNSAVED{false};
std::atomic<std::uint8_t> PHASE{idle};
std::atomic<std::uint64_t> ROUND{0};

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib::quit";

std::mutex hooks_mutex;
Hooks hooks;  // under hooks_mutex; empty members: the program's own

Hooks current_hooks() {
    std::lock_guard lock(hooks_mutex);
    return hooks;
}

void show(const AppHandle& app) {
    if (auto h = current_hooks().show_main_window) return h(app);
    desktop::show_main_window(app);
}

void exit_program(const AppHandle& app) {
    if (auto h = current_hooks().request_exit) return h(app);
    lifecycle::request_exit(app);
}

Status send_question(const AppHandle& app) {
    if (auto h = current_hooks().send_question) return h(app);
    return app.emit("quit_requested", nullptr);
}

void start_answer_timer(const AppHandle& app, std::uint64_t question) {
    if (auto h = current_hooks().start_answer_timer) return h(app, question);
    async::spawn(
        async::Runtime::global(),
        [](AppHandle a, std::uint64_t q) -> async::Task<void> {
            co_await async::sleep(kAnswerTime);
            answer_timer_expired(a, q);
        }(app, question),
        "quit answer timer");
}

bool move_phase(Phase from, Phase to) {
    std::uint8_t expected = from;
    return PHASE.compare_exchange_strong(expected, to);
}

}  // namespace

void ask(const AppHandle& app) {
    const bool unsaved = UNSAVED.load();
    const std::uint8_t phase = PHASE.load();
    if (phase == asking || phase == held) return show(app);
    if (phase == exiting) return;
    if (!unsaved) {
        PHASE.store(exiting);
        return exit_program(app);
    }
    if (!move_phase(idle, asking)) return show(app);

    const std::uint64_t question = ++ROUND;
    log::info(kLogTarget, "quit: unsaved work — asking the page first");
    show(app);
    Status sent = send_question(app);
    if (sent) return start_answer_timer(app, question);
    log::warn(kLogTarget, "quit: couldn't reach the page — quitting", {{"err", sent.error()}});
    PHASE.store(exiting);
    exit_program(app);
}

void answer_timer_expired(const AppHandle& app, std::uint64_t question) {
    if (ROUND.load() != question || !move_phase(asking, exiting)) return;
    log::warn(kLogTarget, "quit: the page didn't answer in time — quitting");
    exit_program(app);
}

void quit_proceed(const AppHandle& app) {
    if (!move_phase(asking, exiting) && !move_phase(held, exiting)) return;
    log::info(kLogTarget, "quit: the page is done — quitting");
    exit_program(app);
}

void quit_cancel() {
    if (!move_phase(asking, idle) && !move_phase(held, idle)) return;
    log::info(kLogTarget, "quit: cancelled — the operator kept editing");
}

void quit_hold(const AppHandle& app, bool show_window) {
    if (move_phase(asking, held)) {
        if (show_window) show(app);
        return;
    }
    if (PHASE.load() == held && show_window) show(app);
}

void set_unsaved_work(bool unsaved) { UNSAVED.store(unsaved); }

void set_hooks(Hooks h) {
    std::lock_guard lock(hooks_mutex);
    hooks = std::move(h);
}

void reset() {
    set_hooks({});
    UNSAVED.store(false);
    PHASE.store(idle);
    ROUND.store(0);
}

}  // namespace orvik::quit
