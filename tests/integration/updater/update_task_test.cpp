// The download command and task against the release-server stand-in: a whole download that
// verifies and ends Ready, resumption, the failures and their statuses, cancellation, one
// job for concurrent commands, and the archive already complete.

#include "updater/update_task.hpp"

#include "updater/update_commands.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "support/files.hpp"
#include "support/manifest_app.hpp"
#include "support/release_server.hpp"
#include "support/release_signing.hpp"
#include "support/stack_env.hpp"
#include "support/test_env.hpp"
#include "support/versions.hpp"
#include "updater/testing.hpp"

namespace orvik::updater {
namespace {

namespace fs = std::filesystem;
namespace versions = testing::versions;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

constexpr std::size_t kSize = 200000;

class DownloadTaskTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srv_dir_ = new testing::TempDir();
        archive_ = new std::string(kSize, '\0');
        // Random bytes, so a resumed part joined at the wrong offset can't equal the archive by
        // chance.
        text::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(archive_->data()), archive_->size()));
        write_file(srv_dir_->path() / "a.tar.gz", *archive_);
        server_ = new testing::ReleaseServer(srv_dir_->path());
    }
    static void TearDownTestSuite() {
        delete server_;
        delete archive_;
        delete srv_dir_;
    }
    // The kept release, the job and the status are globals of the process, so each test starts
    // from a known state. The server is shared by the suite too: its script, default answer and
    // manifest go back to plain ones, and a manifest status of 204 means no update is offered.
    void SetUp() override {
        reset_for_tests();
        reset_check_for_tests();
        server_->script(json::array());
        server_->set_default(json::object());
        server_->set_manifest({{"status", 204}});
        download_policy() = RetryPolicy{};
        // Pauses of 1 to 15 ms let a test run through the retries in moments.
        download_policy().base_delay = 1ms;
        download_policy().max_delay = 15ms;
        keep(sign(*archive_));
    }
    void TearDown() override {
        // A test that failed half-way may leave its download running.
        cancel_update_download();
        // The wait has to come before the policy is put back and the members go: a task still
        // running would use the folder of this test and write its status into the next one.
        wait_for_job_end();
        download_policy() = RetryPolicy{};
    }

    static std::string sign(std::string_view data) { return testing::signature_b64(testing::dev_release_key(), data); }
    // The manifest's answer offering the archive as the next release.
    static json offer(std::string signature) {
        return {
            {"status", 200},
            {"body",
             {{"version", versions::next()},
              {"platforms", {{"linux-x86_64", {{"url", server_->file_url("a.tar.gz")}, {"signature", signature}}}}}}}};
    }
    // The edit runs after the endpoint is set, so a test can change or remove whatever the default
    // configuration holds.
    AppHandle app(const std::function<void(shell::AppContext&)>& edit = {}) {
        return testing::make_app_with_manifest(tmp_.path(), [&](shell::AppContext& ctx) {
            ctx.config.plugins["updater"]["endpoints"] = json::array({server_->manifest_endpoint()});
            if (edit) edit(ctx);
        });
    }
    // Puts a release in place as if a check had already found it, so download() goes straight to
    // the archive without asking for the manifest. It skips the lock, so call it only while no
    // download runs.
    void keep(std::string signature) {
        PENDING.unguarded() =
            Release{versions::next(), std::nullopt, std::nullopt, server_->file_url("a.tar.gz"), std::move(signature)};
    }
    // Returns once the command has answered, which is when the task has been started or found
    // unnecessary, not when the archive is there. Tests that look at the outcome of a task call
    // wait_for_job_end() first.
    std::expected<void, std::string> download() {
        return async::block_on(async::Runtime::global(), download_update(app_));
    }
    // Waits until the task has ended (the job slot is empty again).
    static void wait_for_job_end() {
        ASSERT_TRUE(testing::wait_until([] { return !*lock(JOB); }, 60s))
            << "the download task never ended: its job stayed registered";
    }
    fs::path cache() { return tmp_.path() / "cache" / "qel.orvik.desktop" / "updates"; }
    fs::path part() { return cache() / ("Orvik-" + versions::next() + ".tar.gz.part"); }
    fs::path archive() { return cache() / ("Orvik-" + versions::next() + ".tar.gz"); }

    static testing::TempDir* srv_dir_;
    static std::string* archive_;
    static testing::ReleaseServer* server_;
    testing::TempDir tmp_;
    // Built from tmp_ and server_: tmp_ must be declared above it, and the server exists already
    // because SetUpTestSuite runs before the fixture is constructed.
    AppHandle app_ = app();
};
testing::TempDir* DownloadTaskTest::srv_dir_ = nullptr;
std::string* DownloadTaskTest::archive_ = nullptr;
testing::ReleaseServer* DownloadTaskTest::server_ = nullptr;

TEST_F(DownloadTaskTest, ACutDownloadResumesVerifiesAndEndsReady) {
    // The first answer stops after 50000 bytes and the second after 30000 more, so the third
    // request asks from 80000 and brings the last 120000.
    server_->script(json::array({{{"cut_after", 50000}}, {{"cut_after", 30000}}}));
    ASSERT_TRUE(download());
    wait_for_job_end();
    EXPECT_EQ(status(), UpdateStatus(Ready{versions::next()}));
    EXPECT_EQ(read_file(archive()), *archive_);
    EXPECT_FALSE(fs::exists(part()));
    const json served = server_->served();
    ASSERT_EQ(served.size(), 3u);
    EXPECT_EQ(served[1]["range"], "bytes=50000-");
    EXPECT_EQ(served[2]["range"], "bytes=80000-");

    // Complete in the cache: Ready at once, no task, no request.
    reset_for_tests();
    // The reset leaves the kept release in place, and Ready can only come from the archive found
    // in the cache. The status is read without a wait, since no task is started.
    ASSERT_TRUE(download());
    EXPECT_EQ(status(), UpdateStatus(Ready{versions::next()}));
    EXPECT_FALSE(*lock(JOB));
    EXPECT_EQ(server_->served().size(), 3u);
}

TEST_F(DownloadTaskTest, ASignatureMismatchDeletesThePartFile) {
    // A valid signature by the right key, but over one byte more than the server sends, so the
    // download itself completes and only the verification fails.
    keep(sign(*archive_ + "x"));
    ASSERT_TRUE(download());
    wait_for_job_end();
    const UpdateStatus s = status();
    const auto* failed = std::get_if<Failed>(&s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind, FailureKind::Signature);
    EXPECT_EQ(failed->stage, FailureStage::Download);
    EXPECT_FALSE(failed->detail.empty());
    // The part file is gone, so 0 bytes count as downloaded, while the total stays known.
    EXPECT_EQ(failed->downloaded, 0u);
    EXPECT_EQ(failed->total, kSize);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(archive()));

    // The next download starts from byte 0.
    keep(sign(*archive_));
    server_->script(json::array());
    ASSERT_TRUE(download());
    wait_for_job_end();
    EXPECT_EQ(status(), UpdateStatus(Ready{versions::next()}));
    EXPECT_TRUE(server_->served().at(0).at("range").is_null());
}

TEST_F(DownloadTaskTest, FailuresEndInTheirStatus) {
    struct Case {
        json default_step;
        FailureKind kind;
        std::string detail;
        std::size_t requests;
        bool read_only_folder = false;  // the verified part file cannot be renamed to the archive
    };
    // A 503 is tried again after each of six pauses, which makes 7 requests; a 404 ends after one.
    // The last row downloads everything with one request and then fails on the disk.
    const Case cases[] = {
        {{{"status", 503}}, FailureKind::Network, "the server answered 503", 7},
        {{{"status", 404}}, FailureKind::Server, "the release server answered 404", 1},
        {json::object(), FailureKind::Disk, "Permission denied (os error 13)", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        if (c.read_only_folder && ::geteuid() == 0) continue;  // root renames in read-only folders
        reset_for_tests();
        server_->script(json::array());
        server_->set_default(c.default_step);
        // Prepares the folder for this release first, so the 1000 bytes written next are taken as
        // its started download and are still there after a failure.
        ASSERT_TRUE(prepare(cache(), cache_meta(*PENDING.unguarded())));
        write_file(part(), archive_->substr(0, 1000));
        // Appending to the part file needs permission on the file alone, so the download still
        // completes and only the rename, which changes the folder, is refused. That is why the
        // count below is 200000 and not 1000.
        if (c.read_only_folder) fs::permissions(cache(), fs::perms(0555));
        ASSERT_TRUE(download());
        wait_for_job_end();
        if (c.read_only_folder) fs::permissions(cache(), fs::perms(0755));
        const UpdateStatus s = status();
        const auto* failed = std::get_if<Failed>(&s);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->kind, c.kind);
        EXPECT_EQ(failed->detail, c.detail);
        EXPECT_EQ(failed->downloaded, c.read_only_folder ? kSize : 1000u);  // the part file stays
        EXPECT_EQ(server_->served().size(), c.requests);
    }
    server_->set_default(json::object());
}

TEST_F(DownloadTaskTest, TwoConcurrentCommandsMakeOneJob) {
    // 200000 bytes in steps of 20000 every 20 ms take about 200 ms, which gives the second command
    // time to arrive while the first one's job is still there.
    server_->script(json::array({{{"pace", {{"bytes", 20000}, {"every_ms", 20}}}}}));
    std::expected<void, std::string> first, second;
    std::thread other([&] { first = download(); });
    second = download();
    other.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    wait_for_job_end();
    EXPECT_EQ(server_->served().size(), 1u);
    EXPECT_EQ(status(), UpdateStatus(Ready{versions::next()}));
}

TEST_F(DownloadTaskTest, CancelEndsIdleAndKeepsThePartFile) {
    // At 1000 bytes every 10 ms the archive takes about 2 s, so there is plenty left when the
    // cancel comes after 5000.
    server_->script(json::array({{{"pace", {{"bytes", 1000}, {"every_ms", 10}}}}}));
    ASSERT_TRUE(download());
    ASSERT_TRUE(testing::wait_until([&] { return read_file(part()).size() >= 5000; }, 60s))
        << "the download never wrote 5000 bytes";
    // A second command while the job runs changes nothing.
    ASSERT_TRUE(download());
    cancel_update_download();
    // Still registered until the task has reported.
    wait_for_job_end();
    EXPECT_EQ(status(), UpdateStatus(Idle{}));
    // Measured only after the job has ended: bytes may still arrive between the wait above and the
    // cancel, and the resumed request has to name the exact length.
    const std::size_t kept = read_file(part()).size();
    EXPECT_GE(kept, 5000u);
    EXPECT_EQ(server_->served().size(), 1u);

    // A new command resumes from the kept bytes.
    ASSERT_TRUE(download());
    wait_for_job_end();
    EXPECT_EQ(status(), UpdateStatus(Ready{versions::next()}));
    EXPECT_EQ(server_->served().at(1).at("range"), "bytes=" + std::to_string(kept) + "-");
}

TEST_F(DownloadTaskTest, RefusalsEmptyTheJobSlot) {
    // No release anywhere.
    PENDING.unguarded().reset();
    // SetUp's manifest answers 204, so the check the command makes instead finds nothing.
    auto none = download();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no update is available");
    EXPECT_FALSE(*lock(JOB));
    EXPECT_EQ(status(), UpdateStatus(Idle{}));

    // No release key.
    app_ = app([](shell::AppContext& ctx) { ctx.config.plugins["updater"].erase("pubkey"); });
    keep(sign(*archive_));
    auto no_key = download();
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error(), "the updater public key is missing from the app config");
    EXPECT_FALSE(*lock(JOB));
    EXPECT_EQ(status(), UpdateStatus(Idle{}));

    // An unsafe version.
    app_ = app();
    // The version becomes part of the file names in the cache, so one with a path in it would lead
    // out of that folder. This refusal leaves Failed as the status, unlike the two before it,
    // which leave Idle.
    PENDING.unguarded()->version = "../x";
    auto unsafe = download();
    ASSERT_FALSE(unsafe);
    EXPECT_TRUE(unsafe.error().starts_with("couldn't prepare the download folder: refusing unsafe version string"))
        << unsafe.error();
    EXPECT_FALSE(*lock(JOB));
    EXPECT_TRUE(std::holds_alternative<Failed>(status()));
}

TEST_F(DownloadTaskTest, WithoutAKeptReleaseTheCommandChecksAndKeepsIt) {
    PENDING.unguarded().reset();
    server_->set_manifest(offer(sign(*archive_)));
    auto a = async::block_on(async::Runtime::global(), page::download_update(app_));
    ASSERT_TRUE(a) << a.error();
    EXPECT_TRUE(a->is_null());
    wait_for_job_end();
    EXPECT_EQ(status(), UpdateStatus(Ready{versions::next()}));
    ASSERT_TRUE(PENDING.unguarded());
    EXPECT_EQ(PENDING.unguarded()->version, versions::next());
    EXPECT_EQ(read_file(archive()), *archive_);
}

TEST_F(DownloadTaskTest, ACancelDuringTheManifestCheckEndsBeforeTheFirstAttempt) {
    PENDING.unguarded().reset();
    json answer = offer(sign(*archive_));
    answer["delay_ms"] = 20000;  // far longer than the cancel needs to land, even on a loaded machine
    server_->set_manifest(answer);
    std::expected<void, std::string> started;
    // The command itself waits for the manifest, so it needs its own thread for the cancel to come
    // in between. The wait below is an EXPECT, because returning with that thread unjoined would
    // end the process.
    std::thread command([&] { started = download(); });
    EXPECT_TRUE(testing::wait_until([] { return static_cast<bool>(*lock(JOB)); }, 60s))
        << "the command never registered its job";
    cancel_update_download();
    command.join();
    // A cancelled command still answers with success; the cancellation shows only as Idle.
    ASSERT_TRUE(started) << started.error();
    wait_for_job_end();
    EXPECT_EQ(status(), UpdateStatus(Idle{}));
    EXPECT_EQ(server_->served().size(), 0u);
    EXPECT_EQ(file_len_now(part()), 0u);
}

TEST_F(DownloadTaskTest, ACancelDuringAPauseEndsIdleAtOnce) {
    // A pause far longer than the test: only the cancellation can end it.
    download_policy().base_delay = 1h;
    download_policy().max_delay = 1h;
    server_->set_default({{"status", 503}});
    ASSERT_TRUE(download());
    ASSERT_TRUE(testing::wait_until(
        [] {
            // Works on a copy of the status, since get_if points into it; retry is set while the
            // task pauses.
            const UpdateStatus s = status();
            const auto* d = std::get_if<Downloading>(&s);
            return d && d->retry;
        },
        60s))
        << "the download never reported its pause";
    cancel_update_download();
    wait_for_job_end();
    EXPECT_EQ(status(), UpdateStatus(Idle{}));
    EXPECT_EQ(server_->served().size(), 1u);
    server_->set_default(json::object());
}

TEST_F(DownloadTaskTest, OnlyWebAddressesAreFetched) {
    for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/a.tar.gz", "not a url"}) {
        SCOPED_TRACE(url);
        reset_for_tests();
        PENDING.unguarded() = Release{versions::next(), std::nullopt, std::nullopt, url, sign(*archive_)};
        // The command accepts the address; the refusal comes from the transfer and is seen in the
        // status once the task has ended.
        ASSERT_TRUE(download());
        wait_for_job_end();
        const UpdateStatus s = status();
        const auto* failed = std::get_if<Failed>(&s);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->kind, FailureKind::Network);
        EXPECT_NE(failed->detail.find("only http and https"), std::string::npos) << failed->detail;
        EXPECT_EQ(file_len_now(part()), 0u);
    }
    // A redirect to another scheme is not followed either.
    reset_for_tests();
    // Without retries the first refused redirect decides the status.
    download_policy().max_attempts = 0;
    keep(sign(*archive_));
    server_->set_default({{"redirect", "file:///etc/passwd"}});
    ASSERT_TRUE(download());
    wait_for_job_end();
    const UpdateStatus s = status();
    const auto* failed = std::get_if<Failed>(&s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind, FailureKind::Network);
    EXPECT_EQ(file_len_now(part()), 0u);
    server_->set_default(json::object());
}

}  // namespace
}  // namespace orvik::updater
