#pragma once
// The window shell built from the program's manifest in the test process, with helpers to
// run script in its main window's page and wait for the answers.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "shell/shell.hpp"
#include "shell_gtk/gtk_shell.hpp"
#include "support/test_env.hpp"

namespace orvik::testing {

inline constexpr std::chrono::seconds kUiTimeout{60};

class ShellHarness {
public:
    // Builds and starts the shell (data and cache directories in a temporary directory) and
    // waits until the splash page has loaded. `resource_dir` replaces the resource directory.
    static Result<std::unique_ptr<ShellHarness>> start(shell::ShellOptions options,
                                                       std::optional<std::filesystem::path> resource_dir = {});
    ~ShellHarness();

    shell_gtk::GtkShell& shell() { return *shell_; }
    const AppHandle& app() const { return *app_; }
    shell::Window main_window() const;

    // Runs `body` as an async function in the main window's page; its result as JSON text.
    Result<std::string> eval(const std::string& body);
    // The same, parsed (member order ignored); a failure is a test failure and gives null.
    nlohmann::json eval_json(const std::string& body);
    // Waits until the main window's page at `url` has loaded (a document not marked by navigate()).
    bool wait_for_page(const std::string& url);
    // Navigates the main window to `url` and waits until the new document has loaded (also
    // when the window already shows that address).
    bool navigate(const std::string& url);

private:
    ShellHarness() = default;
    TempDir tmp_;
    std::unique_ptr<shell_gtk::GtkShell> shell_;
    std::unique_ptr<AppHandle> app_;
};

// A script body that awaits `call` and reports {ok: value} or {err: reason}.
std::string settle(const std::string& call);

}  // namespace orvik::testing
