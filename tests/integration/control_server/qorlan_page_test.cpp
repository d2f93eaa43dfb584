// The Qorlan stand-in's project actions, as its page calls them, through the real control
// server: list, create, rename, start, stop and delete a real project (PostgreSQL 15 and the
// Node.js stand-ins).

#include "control_server/supervisor_server.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "stacks/paths.hpp"
#include "stacks/project_config.hpp"
#include "support/control_server_env.hpp"
#include "support/stack_env.hpp"

namespace orvik::supervisor_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture that brings up the control server and then the Qorlan server beside it, and speaks to
// the latter in hand-written HTTP/1.1. SetUp leaves the port in qorlan_port_, page() sends one
// request to it, and project() finds a project through the list route.
class QorlanPageTest : public testing::ControlServerTest {
protected:
    QorlanPageTest() {
        // The constructor runs before SetUp, so these limits are in place before the base class or
        // ensure_qorlan starts anything.
        timings_.project = testing::stack_timings();
        timings_.qorlan.ready_within = 90s;
        timings_.qorlan.probe_pause = 50ms;
        timings_.qorlan.stop_grace = 20s;
    }

    void SetUp() override {
        ControlServerTest::SetUp();
        // The closure is a temporary that lives until this full expression ends, so the coroutine
        // may use the captured this while run() drives it. Keeping the task and running it later
        // would leave that capture dangling.
        auto url = run([&]() -> async::Task<Result<std::optional<std::string>>> {
            auto guard = co_await sup_->lock();
            co_return co_await guard->ensure_qorlan(app_, server_.url, server_.token);
        }());
        // Two layers are checked: the Result for a failed start, then the optional for a missing
        // bundle. A fatal failure here makes GoogleTest skip the test body, so no test runs with
        // port 0.
        ASSERT_TRUE(url) << url.error();
        ASSERT_TRUE(*url) << "no Qorlan bundle in the resource directory";
        qorlan_port_ = std::stoi(url->value().substr(url->value().rfind(':') + 1));
    }

    // What the page's fetch sends to its own server: JSON for a POST, the server's own Host.
    struct Answer {
        int status = 0;
        nlohmann::json json;
    };
    // A null body goes out as an empty JSON object on a POST; any other method ignores the body.
    Answer page(std::string_view method, std::string_view path, const nlohmann::json& body = nullptr) {
        std::string req =
            fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, path, qorlan_port_);
        if (method == "POST") {
            const std::string text = body.is_null() ? "{}" : body.dump();
            req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", text.size(), text);
        } else {
            req += "\r\n";
        }
        const auto raw = testing::http_exchange(static_cast<std::uint16_t>(qorlan_port_), req, false);
        // Parsing without exceptions turns a reply that is not JSON into a discarded value, so the
        // caller can still check the status.
        Answer a{raw.status, nlohmann::json::parse(raw.body, nullptr, false)};
        return a;
    }
    // Asks for the list anew on each call, so it shows the state after the latest action. An
    // unknown id gives a null value, which the check after the delete relies on.
    nlohmann::json project(const std::string& id) {
        const Answer list = page("GET", "/api/list");
        for (const auto& p : list.json["projects"]) {
            if (p["id"] == id) return p;
        }
        return nullptr;
    }

    int qorlan_port_ = 0;
};

// Takes one project through its whole life; each step builds on the state the one before it left.
TEST_F(QorlanPageTest, PageActionsReachTheServer) {
    EXPECT_EQ(page("GET", "/api/list").json, (nlohmann::json{{"projects", nlohmann::json::array()}}));
    EXPECT_EQ(page("GET", "/api/stats").json["project_running_count"], 0);

    const Answer created = page("POST", "/api/create", {{"name", "  Page project "}});
    ASSERT_EQ(created.status, 200) << created.json;
    const std::string id = created.json["project_id"];
    EXPECT_TRUE(fs::exists(*paths::project_dir(app_, id) / "config.json"));
    {
        // Read from disk, not from the answer, which shows that the padded name was stored
        // trimmed.
        auto cfg = project_config::load(app_, id);
        ASSERT_TRUE(cfg) << cfg.error();
        EXPECT_EQ(cfg->name, "Page project");
        EXPECT_EQ(created.json["host_port"], cfg->host_port);
        testing::seed_project(rt_, app_, *cfg);  // the shared template cluster instead of initdb
    }
    EXPECT_EQ(project(id)["status"], "stopped");

    const Answer renamed = page("POST", "/api/rename/" + id, {{"name", "Renamed"}});
    // The whole object is compared, so an extra member would fail too; member order does not
    // matter.
    EXPECT_EQ(renamed.json, (nlohmann::json{{"name", "Renamed"}, {"ok", true}}));
    EXPECT_EQ(project(id)["name"], "Renamed");
    // The server's own refusals reach the page as they are.
    const Answer empty = page("POST", "/api/rename/" + id, {{"name", " "}});
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.json["error"], "the project name is empty");

    const Answer started = page("POST", "/api/start/" + id);
    ASSERT_EQ(started.status, 200) << started.json;
    EXPECT_EQ(started.json["host_url"], fmt::format("http://127.0.0.1:{}", started.json["host_port"].get<int>()));
    EXPECT_EQ(project(id)["status"], "running");
    EXPECT_EQ(page("GET", "/api/stats").json["project_running_count"], 1);
    // The count is taken from the supervisor itself as well, so the page's figure is not checked
    // only against itself.
    EXPECT_EQ(sup_->unguarded().running_count(), 1u);

    EXPECT_EQ(page("POST", "/api/stop/" + id).json, (nlohmann::json{{"ok", true}}));
    EXPECT_EQ(project(id)["status"], "stopped");
    EXPECT_EQ(sup_->unguarded().running_count(), 0u);

    EXPECT_EQ(page("POST", "/api/delete/" + id).json, (nlohmann::json{{"ok", true}}));
    EXPECT_EQ(project(id), nullptr);
    EXPECT_FALSE(fs::exists(*paths::project_dir(app_, id)));
}

TEST_F(QorlanPageTest, ForeignPagesAndBadIdsAreRefusedBeforeTheServer) {
    // Another site's page may not act with the program's token.
    const std::string req = fmt::format(
        "POST /api/create HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: http://evil.example\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: 13\r\n\r\n{{\"name\":\"x\"}}",
        qorlan_port_);
    EXPECT_EQ(testing::http_exchange(static_cast<std::uint16_t>(qorlan_port_), req, false).status, 403);
    // Decoded, %2E is a dot and a%2Fb is "a/b", so these ids would name a directory other than a
    // project's own.
    for (const char* path : {"/api/delete/..", "/api/delete/%2E", "/api/delete/.", "/api/delete/a%2Fb"}) {
        const int status = page("POST", path).status;
        EXPECT_TRUE(status == 400 || status == 404) << path << ": " << status;
    }
    EXPECT_TRUE(fs::is_directory(*paths::data_dir(app_)));
    // An empty list shows that the refused create left no project behind.
    EXPECT_EQ(page("GET", "/api/list").json["projects"], nlohmann::json::array());
}

}  // namespace
}  // namespace orvik::supervisor_server
