/*
 * Starts the GTK shell inside the test process and runs script in its main window's page. start
 * points the data directories at a temporary one, builds and starts the shell, then waits for the
 * splash page. eval_json, wait_for_page and navigate all go through eval, which hands over a
 * script and pumps until the callback has answered or kUiTimeout has passed. navigate marks the
 * old document so that wait_for_page can tell the new one from it.
 */
#include "support/shell_harness.hpp"

#include <gtest/gtest.h>

#include "config/manifest.hpp"
#include "shell/testing.hpp"
#include "support/display.hpp"

namespace orvik::testing {

Result<std::unique_ptr<ShellHarness>> ShellHarness::start(shell::ShellOptions options,
                                                          std::optional<std::filesystem::path> resource_dir) {
    std::unique_ptr<ShellHarness> h(new ShellHarness);
    (void)make_app(h->tmp_.path());  // XDG data and cache directories inside the temporary directory
    auto paths = std::make_shared<shell::PathService>("qel.orvik.desktop", "Orvik");
    if (resource_dir) orvik::shell::PathServiceSeams::set_resource_dir(*paths, std::move(*resource_dir));
    auto built = shell_gtk::GtkShell::build(run::inner(), paths, std::move(options));
    if (!built) return fail(std::move(built.error()));
    h->shell_ = std::move(*built);
    if (auto st = h->shell_->start(); !st) return fail(std::move(st.error()));
    // wait_for_page reads app_, so the handle must be set before the wait below.
    h->app_ = std::make_unique<AppHandle>(h->shell_->handle());
    if (!h->wait_for_page("orvik://localhost/index.html")) return fail("the splash page did not load");
    return h;
}

ShellHarness::~ShellHarness() {
    // The handle goes before the shell it came from. tmp_ is a member, so its directory is removed
    // only after this body has run.
    app_.reset();
    shell_.reset();
}

shell::Window ShellHarness::main_window() const { return shell::Window(*app_->get_window("main")); }

Result<std::string> ShellHarness::eval(const std::string& body) {
    auto w = app_->get_window("main");
    if (!w) return fail("no main window");
    std::optional<Result<std::string>> out;
    w->evaluate(body, [&](Result<std::string> r) { out = std::move(r); });
    if (!pump_until([&] { return out.has_value(); }, kUiTimeout)) return fail("timed out");
    return std::move(*out);
}

nlohmann::json ShellHarness::eval_json(const std::string& body) {
    auto r = eval(body);
    EXPECT_TRUE(r) << r.error().render();
    return r ? nlohmann::json::parse(*r) : nlohmann::json();
}

bool ShellHarness::wait_for_page(const std::string& url) {
    return pump_until(
        [&] {
            auto w = app_->get_window("main");
            if (!w || w->url().value_or("") != url) return false;
            // When navigating to the address already shown, the URL matches before the new
            // document is there, so the mark is tested too. A failed eval counts as not loaded
            // yet.
            auto fresh = eval("return document.readyState === 'complete' && !window.__harnessOldDocument;");
            return fresh && *fresh == "true";
        },
        kUiTimeout);
}

bool ShellHarness::navigate(const std::string& url) {
    // The old document carries a mark, which the new one lacks.
    if (!eval("window.__harnessOldDocument = true; return true;")) return false;
    if (!main_window().navigate(url)) return false;
    return wait_for_page(url);
}

std::string settle(const std::string& call) {
    // A rejected call becomes an ordinary value under err, so the script body itself does not
    // throw.
    return "try { return { ok: await " + call + " }; } catch (e) { return { err: e }; }";
}

}  // namespace orvik::testing
