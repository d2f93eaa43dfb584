// The real program's start-up under a display: the control server is bound, the Qorlan
// server is started with the control server's address and token and the main window moves
// to its page; a Qorlan server that never answers, and a build without the Qorlan bundle,
// leave the window on the splash page and no Qorlan process behind.

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "support/display.hpp"
#include "support/program.hpp"

namespace orvik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[maybe_unused]] auto* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// The value of `name=` in a log line, up to the next blank.
std::string field(const std::string& line, const std::string& name) {
    const auto at = line.find(" " + name + "=");
    if (at == std::string::npos) return {};
    const auto from = at + name.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
}

// Whether no process of the run has `needle` in its command line, waiting for that.
bool none_running(ProgramHarness& p, const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
    for (;;) {
        bool found = false;
        for (const auto& proc : p.processes()) found = found || proc.cmdline.find(needle) != std::string::npos;
        if (!found) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

TEST(Startup, TheWindowMovesFromTheSplashToQorlanWhichReachesTheControlServer) {
    auto h = ProgramHarness::create();
    ASSERT_TRUE(h) << h.error().render();
    ProgramHarness& p = **h;
    ASSERT_TRUE(p.launch());

    auto bound = p.wait_log({"supervisor server bound", "url=http://127.0.0.1:"});
    ASSERT_TRUE(bound) << p.log_text();
    const std::string control_url = field(*bound, "url");
    EXPECT_TRUE(p.wait_log({"ferrowick initial gate evaluated", "running=false"})) << p.log_text();
    auto ready = p.wait_log({"Qorlan ready \u2014 navigating main window to Qorlan", "curl=http://localhost:"});
    ASSERT_TRUE(ready) << p.log_text();
    const std::string qorlan_url = field(*ready, "curl");

    // What the program handed its Qorlan server.
    auto q = p.qorlan();
    ASSERT_TRUE(q) << q.error().render();
    const auto env = proc_environ(q->proc.pid);
    EXPECT_EQ(q->supervisor_url, control_url);
    EXPECT_TRUE(std::regex_match(q->supervisor_token, std::regex("[0-9a-f]{64}"))) << q->supervisor_token;
    EXPECT_EQ("http://localhost:" + env.at("PORT"), qorlan_url);
    EXPECT_EQ(env.at("HOSTNAME"), "localhost");
    EXPECT_EQ(env.at("BETTER_AUTH_URL"), qorlan_url);
    EXPECT_EQ(env.at("ORVIK_LOCAL_QORLAN"), "1");
    EXPECT_EQ(env.at("NODE_ENV"), "production");

    // The main window shows the Qorlan page, at the address it was sent to.
    auto href = p.page("return location.href;");
    ASSERT_TRUE(href) << href.error().render() << "\n" << p.log_text();
    EXPECT_EQ(*href, qorlan_url + "/");
    // The page's own calls reach the control server with the token its server was given.
    auto listed = p.page(R"JS(
        const r = await fetch("/api/list");
        return { status: r.status, body: await r.json() };
    )JS");
    ASSERT_TRUE(listed) << listed.error().render();
    EXPECT_EQ((*listed)["status"], 200) << listed->dump();
    EXPECT_TRUE((*listed)["body"]["projects"].is_array()) << listed->dump();
    auto machine = p.page(R"JS(
        const r = await fetch("/api/machine");
        return r.status;
    )JS");
    ASSERT_TRUE(machine) << machine.error().render();
    EXPECT_EQ(*machine, 200);
    // The window trusts the page's origin: its calls into the program pass the permission check.
    auto listen = p.page(R"JS(
        await __ORVIK__.listen("state_changed", () => {});
        return true;
    )JS");
    ASSERT_TRUE(listen) << listen.error().render();
    EXPECT_EQ(*listen, true);
}

TEST(Startup, AQorlanServerThatNeverAnswersIsEndedAndTheWindowStays) {
    auto h = ProgramHarness::create(
        {{"ORVIK_STANDIN_QORLAN_MODE", "never-listen"}, {"ORVIK_QORLAN_READY_LIMIT_MS", "1500"}});
    ASSERT_TRUE(h) << h.error().render();
    ProgramHarness& p = **h;
    ASSERT_TRUE(p.launch());

    auto failed = p.wait_log({"Qorlan start failed", "Qorlan server not ready within 1500ms: probe connect"});
    ASSERT_TRUE(failed) << p.log_text();
    EXPECT_TRUE(p.wait_log({"starting Qorlan server", "port="})) << p.log_text();
    EXPECT_TRUE(none_running(p, "qorlan-entry.cjs")) << describe(p.processes());
    EXPECT_EQ(p.log_text().find("navigating main window"), std::string::npos);
    // The program goes on: the tray still answers.
    auto labels = p.tray().menu_labels(p.pid(), kStepLimit);
    ASSERT_TRUE(labels) << labels.error().render();
}

TEST(Startup, WithoutTheQorlanBundleTheWindowStaysOnTheSplash) {
    auto h = ProgramHarness::create();
    ASSERT_TRUE(h) << h.error().render();
    ProgramHarness& p = **h;
    // A development build of its own whose resources lack the Qorlan bundle.
    const fs::path build = p.root() / "build";
    fs::create_directories(build / "resources");
    fs::copy_file(test_program(), build / "orvik-desktop");
    std::ofstream(build / ".orvik-dev-build").close();
    for (const char* part : {"runtime", "host"})
        fs::create_directory_symlink(resource_dir() / "resources" / part, build / "resources" / part);
    ASSERT_TRUE(p.launch(build / "orvik-desktop"));

    auto absent =
        p.wait_log({"Qorlan bundle absent \u2014 skipping (dev without bundle-qorlan?)", "Qorlan entry missing at"});
    ASSERT_TRUE(absent) << p.log_text();
    EXPECT_TRUE(p.wait_log({"Qorlan not started (bundle absent) \u2014 staying on splash"})) << p.log_text();
    EXPECT_TRUE(none_running(p, "qorlan-entry.cjs"));
    auto labels = p.tray().menu_labels(p.pid(), kStepLimit);
    ASSERT_TRUE(labels) << labels.error().render();
}

}  // namespace
}  // namespace orvik::testing
