#pragma once
// Calls a page command through the program's dispatcher as the window shell hands it over,
// and waits for the answer (given on the calling thread for in-place commands, from the
// runtime for task commands).

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "shell/app_handle.hpp"
#include "shell/invoke.hpp"

namespace orvik::testing {

struct CommandOutcome {
    bool known = false;             // the dispatcher took the name
    bool answered_at_once = false;  // answered before the dispatcher returned
    // The answer; nothing when none came within the limit (or the name was unknown).
    std::optional<shell::Answer> answer;
};

// Hands the invocation to the dispatcher and returns at once; the future gets the answer
// (never, for a name the dispatcher does not know: check `known`).
struct PendingCommand {
    bool known = false;
    std::future<shell::Answer> answer;
};
PendingCommand start_command(const AppHandle& app, std::string command, json::Value args = json::Value::object());

CommandOutcome call_command(const AppHandle& app, std::string command, json::Value args = json::Value::object(),
                            std::chrono::milliseconds limit = std::chrono::seconds(180));

// The answer of a known command that answered within the limit; a test failure otherwise
// (the answer is then the error "no answer").
shell::Answer command(const AppHandle& app, std::string command, json::Value args = json::Value::object());

}  // namespace orvik::testing
