// The permission check on pages served from loopback ports: the trusted local server's
// pages may invoke granted commands; pages from another port, and frames, may not. The same
// for downloads: a frame or page of another origin saves nothing, the trusted page is asked
// where to save, as a browser asks.

#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <filesystem>

#include "core/log.hpp"
#include "core/text.hpp"

#include "core/testing.hpp"
#include "support/display.hpp"
#include "support/page_server.hpp"
#include "support/shell_harness.hpp"
#include "support/versions.hpp"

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
        trusted_->set_page("/",
                           "<!doctype html><title>trusted</title><body>trusted"
                           "<iframe id=\"same\" src=\"/frame.html\"></iframe>"
                           "<iframe id=\"cross\" src=\"" +
                               other_->url("/frame.html") + "\"></iframe></body>");
        const std::string frame =
            "<!doctype html><script>"
            "parent.postMessage({ from: location.origin, hasInterface: typeof window.__ORVIK__ }, '*');"
            "window.webkit.messageHandlers.orvik_ipc.postMessage({ key: 'guess', cmd: 'start_project', args: {} })"
            "  .then(() => parent.postMessage({ answered: true }, '*'), () => parent.postMessage({ answered: true }, "
            "'*'));"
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

    static void go(const std::string& url) { ASSERT_TRUE(harness_->navigate(url)) << url; }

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
    EXPECT_EQ(harness_->eval_json(settle("__ORVIK__.app.getVersion()")),
              (Value{{"ok", orvik::testing::versions::running()}}));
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
    EXPECT_EQ(harness_->eval_json(settle("__ORVIK__.invoke('start_project', {})")),
              (Value{{"ok", "http://127.0.0.1:5555"}}));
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

// A page that saves a file of its own making (a blob of its origin) named `name` as it loads.
std::string downloading_page(const std::string& name) {
    return "<!doctype html><body>download<script>"
           "const a = document.createElement('a');"
           "a.href = URL.createObjectURL(new Blob(['saved by ' + location.origin], { type: 'text/plain' }));"
           "a.download = '" +
           name +
           "';"
           "document.body.appendChild(a);"
           "a.click();"
           "</script></body>";
}

// Where a download with no destination chosen would go: the user's download folder, else home.
std::vector<std::filesystem::path> download_places(const std::string& name) {
    std::vector<std::filesystem::path> out{std::filesystem::path(g_get_home_dir()) / name};
    if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
        out.push_back(std::filesystem::path(d) / name);
    return out;
}

bool written_anywhere(const std::string& name) {
    for (const auto& p : download_places(name))
        if (std::filesystem::exists(p) || std::filesystem::exists(p.string() + ".wkdownload")) return true;
    return false;
}

class ShellDownload : public ShellAcl {
protected:
    void TearDown() override {
        for (const auto& p : download_places(name_)) std::filesystem::remove(p);
    }
    // Loads `url` and waits until the shell has decided on the download it starts (or a file
    // has appeared); the log line of the decision.
    std::string load_and_decide(const std::string& url, orvik::log::Capture& cap) {
        go(url);
        auto decided = [&] {
            return cap.contains("download refused") || cap.contains("download asks where to save") ||
                   written_anywhere(name_);
        };
        EXPECT_TRUE(orvik::testing::pump_until(decided, orvik::testing::kUiTimeout))
            << ::testing::PrintToString(cap.lines());
        // A little longer: a download let through would now be writing.
        orvik::testing::pump_until([] { return false; }, std::chrono::milliseconds(500));
        for (const auto& line : cap.lines())
            if (line.find("download ") != std::string::npos) return line;
        return {};
    }

    std::string name_ = "download-" + orvik::text::random_hex(8) + ".txt";
};

TEST_F(ShellDownload, AFrameOfAnotherOriginSavesNothing) {
    other_->set_page("/download.html", downloading_page(name_));
    trusted_->set_page("/framed.html", "<!doctype html><body>trusted<iframe src=\"" + other_->url("/download.html") +
                                           "\"></iframe></body>");
    orvik::log::Capture cap;
    const std::string decision = load_and_decide(trusted_->url("/framed.html"), cap);
    EXPECT_NE(decision.find("download refused uri=blob:http://127.0.0.1:" + std::to_string(other_->port())),
              std::string::npos)
        << decision;
    EXPECT_FALSE(written_anywhere(name_));
}

TEST_F(ShellDownload, APageOfAnotherOriginSavesNothing) {
    other_->set_page("/download.html", downloading_page(name_));
    orvik::log::Capture cap;
    const std::string decision = load_and_decide(other_->url("/download.html"), cap);
    EXPECT_NE(decision.find("download refused"), std::string::npos) << decision;
    EXPECT_FALSE(written_anywhere(name_));
}

TEST_F(ShellDownload, TheTrustedPageIsAskedWhereToSave) {
    trusted_->set_page("/download.html", downloading_page(name_));
    orvik::log::Capture cap;
    const std::string decision = load_and_decide(trusted_->url("/download.html"), cap);
    EXPECT_NE(decision.find("download asks where to save"), std::string::npos) << decision;
    EXPECT_NE(decision.find("name=" + name_), std::string::npos) << decision;
    // Nothing is written before the user has chosen.
    EXPECT_FALSE(written_anywhere(name_));
}

TEST_F(ShellAcl, BackOnTheSplashPageLocalGrantsApply) {
    go("orvik://localhost/index.html");
    EXPECT_EQ(invoke("start_project"), (Value{{"ok", "http://127.0.0.1:5555"}}));
}

}  // namespace
