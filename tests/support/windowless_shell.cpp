#include "support/windowless_shell.hpp"

namespace orvik::testing {

std::shared_ptr<WindowlessShell> WindowlessShell::make(shell::ShellOptions options, shell::AppContext context) {
    auto paths = std::make_shared<shell::PathService>(context.config.identifier, context.package.name);
    return std::make_shared<WindowlessShell>(std::move(context), std::move(paths), std::move(options));
}

shell::WindowPage& WindowlessShell::open(const std::string& label, const std::string& url) {
    shell::WindowPage& w = add_window(std::make_unique<shell::WindowPage>(label));
    page_committed(w, url);
    return w;
}

shell::Answer WindowlessShell::invoke(const std::string& label, std::string command, json::Value args) {
    shell::WindowPage* w = find_window(label);
    if (!w) return std::unexpected(fmt::format("no window {}", label));
    // A later answer (a handler that answers from elsewhere) lands here after this returns.
    auto answer = std::make_shared<std::optional<shell::Answer>>();
    shell::Invocation inv{std::move(command), std::move(args), label, label,
                          shell::Reply([answer](shell::Answer a) { *answer = std::move(a); })};
    dispatch(*w, inv);
    if (!*answer) return std::unexpected(std::string("no answer"));
    return std::move(**answer);
}

std::size_t WindowlessShell::run_queued() {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(queue_mutex_);
        work.swap(queued_);
    }
    for (auto& fn : work) fn();
    return work.size();
}

void WindowlessShell::queue_on_main(std::function<void()> fn) {
    std::lock_guard lock(queue_mutex_);
    queued_.push_back(std::move(fn));
}

Status WindowlessShell::create_window(const shell::WindowConfig& config) {
    // The page commits at once.
    open(config.label, shell::start_url(config.url));
    return {};
}

}  // namespace orvik::testing
