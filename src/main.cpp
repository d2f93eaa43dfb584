// Program entry: builds the application context, then the window shell from it, and runs
// the shell's event loop. The main window shows the embedded splash page; closing it hides it.

#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "config/manifest.hpp"
#include "core/log.hpp"
#include "shell/shell.hpp"

namespace {

constexpr std::string_view kTarget = "orvik_desktop_lib";

}  // namespace

int main() {
    using namespace orvik;
    std::signal(SIGPIPE, SIG_IGN);
    log::init();
    log::info(kTarget, "orvik-desktop starting");

    // The context is built on a short-lived thread of its own, before anything else runs.
    shell::AppContext context;
    std::thread([&context] { context = run::inner(); }).join();

    auto paths = std::make_shared<shell::PathService>(context.config.identifier, context.package.name);

    shell::ShellOptions options;
    options.on_window_event = [](const AppHandle& app, shell::WindowEvent& event) {
        if (event.kind != shell::WindowEvent::Kind::close_requested) return;
        // Closing only hides the window: the program keeps running.
        event.prevent_close();
        if (auto window = app.get_window(event.label)) (void)window->hide();
    };

    auto shell = shell::Shell::build(std::move(context), paths, std::move(options));
    if (!shell) {
        std::fprintf(stderr, "orvik-desktop: cannot start the window shell: %s\n", shell.error().render().c_str());
        return 1;
    }
    auto code = (*shell)->run();
    if (!code) {
        std::fprintf(stderr, "orvik-desktop: %s\n", code.error().render().c_str());
        return 1;
    }
    return *code;
}
