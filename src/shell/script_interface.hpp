#pragma once
// The script interface injected into every top-level page: one global object,
// window.__ORVIK__, with `invoke(command, args)` (a Promise of the answer) and
// `listen(event, handler)` (a Promise of the function that ends the listening), plus members
// for the shell's modules. Invocations travel to the shell as messages carrying the run's key.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace orvik::shell {

// The name of the script-message handler pages post invocations to.
inline constexpr std::string_view kMessageHandlerName = "orvik_ipc";
// Replaced in the scripts by the run's invocation key.
inline constexpr std::string_view kInvokeKeyPlaceholder = "__ORVIK_INVOKE_KEY__";

// The four scripts, in injection order: the core interface, the process facility, the
// program-starting facility and the updater facility.
std::vector<std::string> interface_scripts();

// A script with the key placeholder replaced.
std::string with_invoke_key(std::string_view script, std::string_view key);

// An invocation as a page posts it.
struct PostedInvocation {
    std::string key;
    std::string command;
    json::Value args;  // an object; {} when the page gave none
};

// Reads a posted message (its JSON text). Nothing when it is not an invocation.
std::optional<PostedInvocation> parse_posted_invocation(std::string_view json_text);

// The answer envelope a page's invocation receives: {"ok": value} or {"err": "text"}.
std::string answer_ok(const json::Value& value);
std::string answer_err(std::string_view message);

// The script that hands an event to the page's listeners.
std::string event_dispatch_script(std::string_view event, const json::Value& payload);

}  // namespace orvik::shell
