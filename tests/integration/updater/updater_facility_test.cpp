// The window shell's updater facility (updater.check, .download, .install,
// .download_and_install) and its link-opening facility (opener.open), as the shell runs them
// from its module table, against the release-server stand-in: the same answers as the
// program's own update commands, a download that answers once the archive is verified (or
// with its failure), and a download and install that ends in the relaunch.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/file.hpp"
#include "core/text.hpp"
#include "desktop/commands.hpp"
#include "support/files.hpp"
#include "support/manifest_app.hpp"
#include "support/release_archive.hpp"
#include "support/release_server.hpp"
#include "support/release_signing.hpp"
#include "support/stack_env.hpp"
#include "support/test_env.hpp"
#include "support/versions.hpp"
#include "updater/testing.hpp"
#include "updater/update_check.hpp"
#include "updater/update_commands.hpp"
#include "updater/update_install.hpp"
#include "updater/update_task.hpp"
#include "updater/updater.hpp"

namespace orvik::updater {
namespace {

namespace fs = std::filesystem;
namespace versions = testing::versions;
using namespace std::chrono_literals;
using shell::Answer;

// The installed program and its new release, and a bound for steps expected to succeed
// (it only ends a failing test on a loaded machine).
const std::string kInstalled = "#!/bin/sh\necho installed\n";
const std::string kReleased = "#!/bin/sh\necho released\n";
constexpr auto kStepLimit = std::chrono::seconds(120);

class UpdaterFacility : public ::testing::Test {
protected:
    testing::TempDir tmp_;
    std::atomic<int> relaunches_{0};
    fs::path image_ = tmp_.path() / "apps" / "Orvik.AppImage";
    fs::path served_ = tmp_.path() / "served";
    AppHandle app_ = testing::make_app(tmp_.path());
    std::unique_ptr<testing::ReleaseServer> server_;

    void SetUp() override {
        fs::create_directories(image_.parent_path());
        ASSERT_TRUE(file::write_file(image_, kInstalled, {fs::perms(0755)}));
        fs::create_directories(served_);
        server_ = std::make_unique<testing::ReleaseServer>(served_);
        const std::string endpoint = server_->manifest_endpoint();
        app_ = testing::make_app_with_manifest(tmp_.path(), [&](shell::AppContext& ctx) {
            ctx.config.plugins["updater"]["endpoints"] = json::Value::array({endpoint});
        });
        reset_for_tests();
        reset_check_for_tests();
        InstallHooks hooks;
        hooks.relaunch = [this](const AppHandle&) { ++relaunches_; };
        hooks.target = Target{Target::Kind::appimage, image_};
        set_install_hooks(std::move(hooks));
    }
    void TearDown() override {
        cancel_update_download();
        async::block_on(async::Runtime::global(), job_ended());
        reset_install_hooks();
        reset_for_tests();
        reset_check_for_tests();
    }

    // Serves `bytes` as the next release, signed over `signed_bytes`.
    void offer(const std::string& bytes, const std::string& signed_bytes) {
        testing::write_file(served_ / ("Orvik-" + versions::next() + ".tar.gz"), bytes);
        server_->set_manifest(
            {{"status", 200},
             {"body",
              {{"version", versions::next()},
               {"platforms",
                {{"linux-x86_64",
                  {{"url", server_->file_url("Orvik-" + versions::next() + ".tar.gz")},
                   {"signature", testing::signature_b64(testing::dev_release_key(), signed_bytes)}}}}}}}});
    }

    // Runs a facility command as the shell runs it from its module table.
    std::future<Answer> start(const std::string& name, json::Value args = json::Value::object()) {
        auto answer = std::make_shared<std::promise<Answer>>();
        auto future = answer->get_future();
        shell::Invocation inv{name, std::move(args), "main", "main",
                              shell::Reply([answer](Answer a) { answer->set_value(std::move(a)); })};
        bool found = false;
        for (auto& [command, run] : commands::facility_commands()) {
            if (command != name) continue;
            found = true;
            run(app_, inv);
        }
        EXPECT_TRUE(found) << name;
        if (!found) answer->set_value(std::unexpected(std::string("not in the facilities' table")));
        return future;
    }
    Answer call(const std::string& name, json::Value args = json::Value::object()) {
        auto future = start(name, std::move(args));
        if (future.wait_for(kStepLimit) != std::future_status::ready) return std::unexpected(std::string("no answer"));
        return future.get();
    }
    static std::string err(const Answer& a) { return a ? "<ok " + json::compact(*a) + ">" : a.error(); }
    fs::path archive() { return *updates_dir(app_) / ("Orvik-" + versions::next() + ".tar.gz"); }
};

TEST_F(UpdaterFacility, ChecksAndInstallsAsTheProgramsOwnCommandsDo) {
    const std::string release = testing::make_tar_gz({{"Orvik_" + versions::next() + "_amd64.AppImage", kReleased}});
    offer(release, release);
    const Answer own = async::block_on(async::Runtime::global(), page::check_for_update(app_));
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(err(call("updater.check")), err(own));
    EXPECT_EQ((*own)["version"], versions::next());

    // Nothing downloaded yet: the install refuses as install_update does.
    EXPECT_EQ(err(call("updater.install")), "the update hasn't been downloaded yet");
    EXPECT_EQ(relaunches_.load(), 0);

    EXPECT_EQ(err(call("updater.download_and_install")), "<ok null>");
    EXPECT_EQ(file::read(image_).value(), kReleased);
    EXPECT_EQ(relaunches_.load(), 1);
    EXPECT_EQ(status(), UpdateStatus(Installing{versions::next()}));
}

TEST_F(UpdaterFacility, DownloadAnswersOnceTheArchiveIsVerifiedOrWithItsFailure) {
    std::string bytes(200000, '\0');
    text::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));

    // Paced, so that the answer could only come early if it did not wait for the end.
    offer(bytes, bytes);
    server_->script(json::Value::array({{{"pace", {{"bytes", 20000}, {"every_ms", 20}}}}}));
    EXPECT_EQ(err(call("updater.download")), "<ok null>");
    EXPECT_EQ(status(), UpdateStatus(Ready{versions::next()}));
    EXPECT_EQ(testing::read_file(archive()), bytes);
    // Already downloaded: answered at once, nothing fetched again.
    EXPECT_EQ(err(call("updater.download")), "<ok null>");
    EXPECT_EQ(server_->served().size(), 1u);

    // A signature over other bytes: the failure's detail.
    reset_for_tests();
    reset_check_for_tests();
    clear(*updates_dir(app_));
    offer(bytes, "other bytes");
    EXPECT_EQ(err(call("updater.download")), "The signature verification failed");
    ASSERT_TRUE(std::holds_alternative<Failed>(status()));
    EXPECT_FALSE(fs::exists(archive()));

    // Cancelled while it runs.
    reset_for_tests();
    reset_check_for_tests();
    offer(bytes, bytes);
    server_->script(json::Value::array({{{"pace", {{"bytes", 1000}, {"every_ms", 10}}}}}));
    auto pending = start("updater.download");
    EXPECT_TRUE(testing::wait_until([] { return std::holds_alternative<Downloading>(status()); }, kStepLimit))
        << "the download never reported Downloading";
    EXPECT_NE(pending.wait_for(200ms), std::future_status::ready);
    cancel_update_download();
    ASSERT_EQ(pending.wait_for(kStepLimit), std::future_status::ready);
    EXPECT_EQ(err(pending.get()), "the update download was cancelled");
}

TEST_F(UpdaterFacility, TheOpenerOpensOnlyWhatOpenExternalOpens) {
    EXPECT_EQ(err(call("opener.open", {{"path", "https://example.com/"}, {"with", "firefox"}})),
              "links open only with the default browser or mail program");
    EXPECT_EQ(err(call("opener.open", {{"path", "/etc/passwd"}, {"with", nullptr}})),
              "only web (http, https) and mail (mailto) links can be opened");
    EXPECT_EQ(err(call("opener.open", json::Value::object())), "command opener.open: missing argument `path`");
}

}  // namespace
}  // namespace orvik::updater
