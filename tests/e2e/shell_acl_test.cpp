// The permission check on pages served from loopback ports: the trusted local server's
// pages may invoke granted commands; pages from another port, and frames, may not.

#include <gtest/gtest.h>

#include <atomic>

#include "support/display.hpp"
#include "support/page_server.hpp"
#include "support/shell_harness.hpp"

namespace shell = orvik::shell;
using orvik::AppHandle;
using Value = nlohmann::json;
using orvik::testing::settle;

namespace {

[[maybe_unused]] auto* const xvfb = ::testing::AddGlobalTestEnvironment(new orvik::testing::XvfbEnvironment);

std::atomic<int> start_project_calls{0};

bool test_dispatcher(const AppHandle&, shell::Invocation& inv) {
    if (inv.command != "start_project") return false;
    ++start_project_calls;
    inv.reply.resolve("http://127.0.0.1:5555");
    return true;
}

class ShellAcl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto trusted = orvik::testing::PageServer::start();
        auto other = orvik::testing::PageServer::start();
        ASSERT_TRUE(trusted && other);
        trusted_ = trusted->release();
        other_ = other->release();
        trusted_->set_page("/", "<!doctype html><title>trusted</title><body>trusted"
                                "<iframe id=\"same\" src=\"/frame.html\"></iframe>"
                                "<iframe id=\"cross\" src=\"" + other_->url("/frame.html") + "\"></iframe></body>");
        const std::string frame =
            "<!doctype html><script>"
            "parent.postMessage({ from: location.origin, hasInterface: typeof window.__ORVIK__ }, '*');"
            "window.webkit.messageHandlers.orvik_ipc.postMessage({ key: 'guess', cmd: 'start_project', args: {} })"
            "  .then(() => parent.postMessage({ answered: true }, '*'), () => parent.postMessage({ answered: true }, '*'));"
            "</script>";
        trusted_->set_page("/frame.html", frame);
        other_->set_page("/frame.html", frame);
        other_->set_page("/", "<!doctype html><title>other</title><body>other</body>");

        shell::ShellOptions options;
        options.invoke_handler = test_dispatcher;
        auto h = orvik::testing::ShellHarness::start(std::move(options));
        ASSERT_TRUE(h) << h.error().render();
        harness_ = h->release();
        ASSERT_TRUE(harness_->app().set_trusted_origin(trusted_->url("/")));
    }

    static void TearDownTestSuite() {
        delete harness_;
        delete trusted_;
        delete other_;
    }

    static void go(const std::string& url) {
        ASSERT_TRUE(harness_->navigate(url)) << url;
    }

    static Value invoke(const std::string& command) {
        return harness_->eval_json(settle("__ORVIK__.invoke('" + command + "', { projectId: 'p' })"));
    }

    static inline orvik::testing::ShellHarness* harness_ = nullptr;
    static inline orvik::testing::PageServer* trusted_ = nullptr;
    static inline orvik::testing::PageServer* other_ = nullptr;
};

TEST_F(ShellAcl, TrustedLocalServerPageInvokesGrantedCommands) {
    go(trusted_->url("/"));
    int before = start_project_calls;
    EXPECT_EQ(invoke("start_project"), (Value{{"ok", "http://127.0.0.1:5555"}}));
    EXPECT_EQ(start_project_calls, before + 1);
    EXPECT_EQ(harness_->eval_json(settle("__ORVIK__.app.getVersion()")), (Value{{"ok", "0.0.69"}}));
    // Granted but not handled, and not granted at all.
    EXPECT_EQ(invoke("get_app_state"), (Value{{"err", "Command get_app_state not found"}}));
    EXPECT_EQ(invoke("foo"), (Value{{"err", "Command foo not allowed by ACL"}}));
    EXPECT_EQ(invoke("stage_update"), (Value{{"err", "Command stage_update not allowed by ACL"}}));
}

TEST_F(ShellAcl, FramesGetNoInterfaceAndTheirInvocationsAreDropped) {
    go(trusted_->url("/"));
    int before = start_project_calls;
    // Both frames (same origin and another port) report in; neither has the interface.
    auto reports = harness_->eval_json(R"JS(
        window.__seen = [];
        window.addEventListener("message", (e) => window.__seen.push(e.data));
        document.getElementById("same").src = "/frame.html?again";
        document.getElementById("cross").src = document.getElementById("cross").src + "?again";
        while (window.__seen.filter((m) => m.hasInterface !== undefined).length < 2)
          await new Promise((r) => setTimeout(r, 20));
        return window.__seen;
    )JS");
    // The frames' own invocations were posted before they reported; one more from the top
    // page is answered only after those were handled.
    EXPECT_EQ(harness_->eval_json(settle("__ORVIK__.invoke('start_project', {})")), (Value{{"ok", "http://127.0.0.1:5555"}}));
    EXPECT_EQ(harness_->eval_json("return window.__seen.filter((m) => m.answered).length;"), 0);
    ASSERT_TRUE(reports.is_array()) << reports;
    int with_interface_reports = 0;
    for (const Value& m : reports) {
        EXPECT_FALSE(m.contains("answered")) << m;
        if (m.contains("hasInterface")) {
            ++with_interface_reports;
            EXPECT_EQ(m["hasInterface"], "undefined") << m;
        }
    }
    EXPECT_EQ(with_interface_reports, 2);
    EXPECT_EQ(start_project_calls, before + 1);  // only the top page's
}

TEST_F(ShellAcl, OtherLoopbackPortIsRefusedEverything) {
    go(other_->url("/"));
    int before = start_project_calls;
    EXPECT_EQ(invoke("start_project"), (Value{{"err", "Command start_project not allowed by ACL"}}));
    EXPECT_EQ(invoke("event.listen"), (Value{{"err", "Command event.listen not allowed by ACL"}}));
    EXPECT_EQ(invoke("process.exit"), (Value{{"err", "Command process.exit not allowed by ACL"}}));
    EXPECT_EQ(start_project_calls, before);
}

TEST_F(ShellAcl, BackOnTheSplashPageLocalGrantsApply) {
    go("orvik://localhost/index.html");
    EXPECT_EQ(invoke("start_project"), (Value{{"ok", "http://127.0.0.1:5555"}}));
}

}  // namespace
