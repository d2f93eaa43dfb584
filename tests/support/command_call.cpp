#include "support/command_call.hpp"

#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "desktop/commands.hpp"
#include "shell/invoke.hpp"

namespace orvik::testing {

CommandOutcome call_command(const AppHandle& app, std::string command, json::Value args,
                            std::chrono::milliseconds limit) {
    auto promise = std::make_shared<std::promise<std::expected<json::Value, std::string>>>();
    auto future = promise->get_future();
    shell::Invocation inv;
    inv.command = std::move(command);
    inv.args = std::move(args);
    inv.window_label = "main";
    inv.webview_label = "main";
    inv.reply = shell::Reply([promise](std::expected<json::Value, std::string> a) { promise->set_value(std::move(a)); });
    CommandOutcome out;
    out.known = commands::invoke_handler(app, inv);
    out.answered_at_once = inv.reply.answered();
    if (!out.known) return out;
    if (future.wait_for(limit) == std::future_status::ready) out.answer = future.get();
    return out;
}

std::expected<json::Value, std::string> command(const AppHandle& app, std::string name, json::Value args) {
    auto out = call_command(app, name, std::move(args));
    EXPECT_TRUE(out.known) << name;
    EXPECT_TRUE(out.answer) << name << " gave no answer";
    if (!out.answer) return std::unexpected(std::string("no answer"));
    return std::move(*out.answer);
}

}  // namespace orvik::testing
