#include "support/command_call.hpp"

#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "desktop/commands.hpp"
#include "shell/invoke.hpp"

namespace orvik::testing {

namespace {

struct Started {
    bool known = false;
    bool answered_at_once = false;
    std::future<shell::Answer> answer;
};

Started start(const AppHandle& app, std::string command, json::Value args) {
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    Started out;
    out.answer = promise->get_future();
    shell::Invocation inv;
    inv.command = std::move(command);
    inv.args = std::move(args);
    inv.window_label = "main";
    inv.webview_label = "main";
    inv.reply = shell::Reply([promise](shell::Answer a) { promise->set_value(std::move(a)); });
    out.known = commands::invoke_handler(app, inv);
    out.answered_at_once = inv.reply.answered();
    return out;
}

}  // namespace

PendingCommand start_command(const AppHandle& app, std::string command, json::Value args) {
    Started s = start(app, std::move(command), std::move(args));
    return {s.known, std::move(s.answer)};
}

CommandOutcome call_command(const AppHandle& app, std::string command, json::Value args,
                            std::chrono::milliseconds limit) {
    Started s = start(app, std::move(command), std::move(args));
    CommandOutcome out;
    out.known = s.known;
    out.answered_at_once = s.answered_at_once;
    if (!out.known) return out;
    if (s.answer.wait_for(limit) == std::future_status::ready) out.answer = s.answer.get();
    return out;
}

shell::Answer command(const AppHandle& app, std::string name, json::Value args) {
    auto out = call_command(app, name, std::move(args));
    EXPECT_TRUE(out.known) << name;
    EXPECT_TRUE(out.answer) << name << " gave no answer";
    if (!out.answer) return std::unexpected(std::string("no answer"));
    return std::move(*out.answer);
}

}  // namespace orvik::testing
