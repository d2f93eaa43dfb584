#pragma once
// The quit handshake: before the tray's "quit" ends the program, a page that has reported
// unsaved work is asked first ("quit_requested") and has a short time to answer with
// proceed, cancel or hold. Three process-wide atomics, no lock. ask and the four command
// bodies run on the main thread; the answer timer on a task thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "core/async.hpp"
#include "core/error.hpp"
#include "shell/app_handle.hpp"

namespace orvik::quit {

enum Phase : std::uint8_t {
    idle = 0,     // no quit under way
    asking = 1,   // "quit_requested" sent, the answer timer runs
    held = 2,     // the page asked for time; no timer
    exiting = 3,  // the orderly exit has started; final
};

// True while the page reports unsaved work (set_unsaved_work).
extern std::atomic<bool> UNSAVED;
// The phase of the quit flow (a Phase).
extern std::atomic<std::uint8_t> PHASE;
// Raised by one for every question sent to the page; a timer carries its question's number.
extern std::atomic<std::uint64_t> ROUND;

// How long the page has to answer a question.
inline constexpr async::Duration kAnswerTime = std::chrono::seconds(2);

// The tray's "quit".
void ask(const AppHandle& app);
// The command bodies.
void quit_proceed(const AppHandle& app);
void quit_cancel();
void quit_hold(const AppHandle& app, bool show);
void set_unsaved_work(bool unsaved);

// What the answer timer does when its time is up: quits when its question is still the
// current one and unanswered.
void answer_timer_expired(const AppHandle& app, std::uint64_t question);

}  // namespace orvik::quit
