#pragma once
// One command invocation from a page, and the one-shot answer channel back to it.
// The answer may be given from any thread; the shell carries it to the page on the main
// thread, in order with events pushed after it.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/json.hpp"

namespace orvik::shell {

// A command's answer: its result as JSON, or the error text the page's call fails with.
using Answer = PageResult<json::Value>;

class Reply {
public:
    // Receives the answer: the value, or the error text. Called at most once, on the
    // thread that answers.
    using Sink = std::function<void(Answer)>;

    Reply() = default;  // answers go nowhere
    explicit Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

    // The first answer wins; later ones are ignored. Any thread.
    void resolve(json::Value value) const { send(std::move(value)); }
    void reject(std::string message) const { send(std::unexpected(std::move(message))); }
    void answer(Answer a) const { send(std::move(a)); }

    bool answered() const { return state_ && state_->done.load(); }

private:
    struct State {
        explicit State(Sink s) : sink(std::move(s)) {}
        Sink sink;
        std::atomic<bool> done{false};
    };
    void send(Answer a) const {
        if (!state_ || state_->done.exchange(true)) return;
        if (state_->sink) state_->sink(std::move(a));
    }

    std::shared_ptr<State> state_;
};

struct Invocation {
    std::string command;       // the name exactly as the page sent it
    json::Value args;          // the arguments object
    std::string window_label;  // the calling window
    std::string webview_label;
    Reply reply;
};

}  // namespace orvik::shell
