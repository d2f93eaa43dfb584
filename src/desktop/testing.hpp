#pragma once
// Test seams of the desktop shell: included by the tests and by the sources that implement
// them; never by the program's other code (Layers.IncludesRunDownward checks it).

#include <cstdint>
#include <functional>

#include "core/error.hpp"
#include "shell/app_handle.hpp"

namespace orvik::quit {

// What the handshake calls outside itself; tests replace them (an empty member keeps the
// program's own: show_main_window, request_exit, the "quit_requested" event, a task that
// sleeps kAnswerTime and then calls answer_timer_expired).
struct Hooks {
    std::function<void(const AppHandle&)> show_main_window;
    std::function<void(const AppHandle&)> request_exit;
    std::function<Status(const AppHandle&)> send_question;
    std::function<void(const AppHandle&, std::uint64_t question)> start_answer_timer;
};
void set_hooks(Hooks hooks);
// Idle phase, no unsaved work, round 0, the program's own hooks.
void reset();

}  // namespace orvik::quit

namespace orvik::lifecycle {

// No exit begun or done, as at start.
void reset_exit_for_tests();
// What the exit task's first step marks, without any of its steps.
void mark_exit_begun();

}  // namespace orvik::lifecycle
