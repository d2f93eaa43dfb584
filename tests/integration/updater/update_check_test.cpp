// The update check against the release-server stand-in: 204, newer and older versions, the
// platform entry, unreachable and silent endpoints, the busy updater answering from the kept
// release, the status changes, and the archive-size probe with its memory.

#include "updater/update_check.hpp"

#include "updater/update_commands.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/manifest_app.hpp"
#include "support/release_server.hpp"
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

// Length of the archive the suite serves. The expected JSON strings spell the same 5000 out as
// text, so a new value has to be changed there too.
constexpr std::size_t kSize = 5000;

// The server and its folder live for the whole suite, while the temporary folder and the app are
// new for each test. The updater keeps its state in process-wide slots (the kept release, the job,
// the status, the remembered size), so SetUp has to empty them or one test's release would answer
// another test's check.
class CheckTest : public ::testing::Test {
protected:
    // The archive is written before the server starts, so it is there for the first request.
    static void SetUpTestSuite() {
        srv_dir_ = new testing::TempDir();
        write_file(srv_dir_->path() / "a.tar.gz", std::string(kSize, 'a'));
        server_ = new testing::ReleaseServer(srv_dir_->path());
    }
    // The server goes before the folder it was given to serve from.
    static void TearDownTestSuite() {
        delete server_;
        delete srv_dir_;
    }
    // Runs after the member initialisers, so app_ already exists here. The 204 is the answer for a
    // test that sets no manifest of its own: nothing newer.
    void SetUp() override {
        reset_for_tests();
        reset_check_for_tests();
        server_->script(json::array());
        server_->set_default(json::object());
        server_->set_manifest({{"status", 204}});
        // A position in the suite's request log. With 12 requests logged by earlier tests it is
        // 12, and count() starts reading at entry 12.
        first_request_ = server_->requests().size();
    }
    // Some tests leave a registered job or shortened limits behind, also when an assertion ends
    // them early. Both are process-wide, so they are put back here and not at the end of each
    // test.
    void TearDown() override {
        lock(JOB)->reset();
        check_limits() = CheckLimits{};
    }

    // Each app built here uses the same temporary folder, so a test may replace app_ halfway. An
    // empty list is allowed and gives an app without endpoints.
    AppHandle app_with_endpoints(std::vector<std::string> endpoints) {
        return testing::make_app_with_manifest(
            tmp_.path(), [&](shell::AppContext& ctx) { ctx.config.plugins["updater"]["endpoints"] = endpoints; });
    }

    // Blocks the calling thread until the check has finished, so the state may be examined as soon
    // as it returns.
    PageResult<UpdateInfo> check() { return async::block_on(async::Runtime::global(), check_for_update(app_)); }

    // A complete 200 answer for the one platform the tests ask for. It needs the running server,
    // because the download URL is built from it.
    static json manifest(const std::string& version, json extra = json::object()) {
        json body = {
            {"version", version},
            {"notes", "fixes"},
            {"pub_date", "2025-01-15T09:30:00Z"},
            {"platforms", {{"linux-x86_64", {{"url", server_->file_url("a.tar.gz")}, {"signature", "c2ln"}}}}}};
        // Replaces top-level keys and does not merge deeper: {"notes", nullptr} turns "fixes" into
        // null, and an extra "platforms" would replace the whole object.
        body.update(extra);
        return {{"status", 200}, {"body", body}};
    }

    // Requests of this test (the server serves the whole suite).
    std::size_t count(const std::string& method, const std::string& path_start) {
        // One snapshot for the whole loop, since a test may poll this while another thread has a
        // check in flight.
        const json all = server_->requests();
        std::size_t n = 0;
        for (std::size_t i = first_request_; i < all.size(); ++i) {
            const json& r = all[i];
            // Compares only the start because a logged path includes the query:
            // "/api/desktop/manifest?target=linux..." counts for "/api/desktop/manifest".
            if (r["method"] == method && r["path"].get<std::string>().starts_with(path_start)) ++n;
        }
        return n;
    }

    // Has to name the folder the updater works out for this app, because tests plant archives here
    // and expect the check to find them.
    fs::path cache() { return tmp_.path() / "cache" / "qel.orvik.desktop" / "updates"; }

    static testing::TempDir* srv_dir_;
    static testing::ReleaseServer* server_;
    testing::TempDir tmp_;
    std::size_t first_request_ = 0;
    // Relies on two orders: SetUpTestSuite has set server_ before any fixture object is built, and
    // tmp_ is declared above, so it exists when the app is made from its path.
    AppHandle app_ = app_with_endpoints({server_->manifest_endpoint()});
};
testing::TempDir* CheckTest::srv_dir_ = nullptr;
testing::ReleaseServer* CheckTest::server_ = nullptr;

// Four answers count as nothing newer: 204, the running version, an older one, and a pre-release
// of the running one, which sorts below its release (1.4.0-rc.1 comes before 1.4.0). Each round
// plants a kept release, a partial file and a failure again, so each answer has to clear all three
// itself.
TEST_F(CheckTest, NothingNewerForgetsTheKeptReleaseAndEmptiesTheCache) {
    for (json answer : {json{{"status", 204}}, manifest(versions::running()), manifest(versions::older()),
                        manifest(versions::running() + "-rc.1")}) {
        SCOPED_TRACE(answer.dump());
        server_->set_manifest(answer);
        PENDING.unguarded() = Release{versions::next(), std::nullopt, std::nullopt, "u", "s"};
        write_file(cache() / ("Orvik-" + versions::next() + ".tar.gz.part"), "abc");
        // The 3 is the byte count of the "abc" just written, so the failure agrees with the file
        // on disk.
        set_status(app_, Failed{versions::next(), FailureStage::Download, FailureKind::Network, "x", 3, std::nullopt});
        auto r = check();
        ASSERT_TRUE(r) << r.error();
        // Comparing the whole text pins the key order and the explicit nulls. The current version
        // is filled in even when nothing is offered.
        EXPECT_EQ(orvik::json::compact(to_json(*r)), R"({"available":false,"version":null,"current_version":")" +
                                                         versions::running() +
                                                         R"(","notes":null,"date":null,"size":null,"downloaded":0})");
        EXPECT_FALSE(PENDING.unguarded());
        EXPECT_TRUE(fs::is_empty(cache()));
        EXPECT_EQ(status(), UpdateStatus(Idle{}));
    }
    // The request: GET with Accept, the placeholders filled.
    const json last = server_->requests().back();
    // The newest entry in the log is the manifest request itself, so no size probe follows an
    // answer that offers nothing.
    EXPECT_EQ(last["method"], "GET");
    EXPECT_EQ(last["path"], "/api/desktop/manifest?target=linux&arch=x86_64&current_version=" + versions::running());
    EXPECT_EQ(last["headers"]["accept"], "application/json");
}

// The manifest says "v" plus the version, while both the answer and the kept release have it
// without the "v". The date is written anew as well: 09:30:00Z becomes "9:30:00.0 +00:00:00", with
// no leading zero on the hour and at least one fraction digit.
TEST_F(CheckTest, ANewerReleaseIsOfferedKeptAndSized) {
    server_->set_manifest(manifest("v" + versions::next()));
    auto r = check();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(orvik::json::compact(to_json(*r)),
              R"({"available":true,"version":")" + versions::next() + R"(","current_version":")" + versions::running() +
                  R"(","notes":"fixes",)"
                  R"("date":"2025-01-15 9:30:00.0 +00:00:00","size":5000,"downloaded":0})");
    ASSERT_TRUE(PENDING.unguarded());
    EXPECT_EQ(PENDING.unguarded()->version, versions::next());
    EXPECT_EQ(PENDING.unguarded()->download_url, server_->file_url("a.tar.gz"));
    EXPECT_EQ(count("HEAD", "/files/"), 1u);
    // The size is remembered: no second probe.
    auto again = check();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size, kSize);
    EXPECT_EQ(count("HEAD", "/files/"), 1u);
    // An offer alone does not move the status; with no archive in the cache it stays Idle.
    EXPECT_EQ(status(), UpdateStatus(Idle{}));
}

// A check that fails must not be taken for "nothing newer": the kept release and the status
// survive it. No job is registered, so the server is asked in each round although a release is
// kept.
TEST_F(CheckTest, FailuresLeaveEverythingAsItWas) {
    PENDING.unguarded() = Release{versions::next(), std::nullopt, std::nullopt, "u", "s"};
    // Each answer is paired with a piece of the expected error. For "not json" the parser takes
    // the n as the start of null and stops at the o, hence column 2. The redirect to the manifest
    // path leads back to itself and ends at the limit of 10, and the file: target is refused for
    // its scheme.
    const std::pair<json, std::string> cases[] = {
        {{{"status", 200}, {"body", "not json"}}, "expected ident at line 1 column 2"},
        {{{"status", 200},
          {"body",
           {{"version", versions::next()}, {"platforms", {{"darwin-aarch64", {{"url", "u"}, {"signature", "s"}}}}}}}},
         "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object"},
        {{{"status", 200}, {"body", {{"version", "0.0.60"}, {"url", "u"}}}},
         "the `signature` field was not set on the updater response"},
        {{{"status", 200},
          {"body", {{"version", versions::next()}, {"url", "u"}, {"signature", "s"}, {"pub_date", "soon"}}}},
         "invalid value for `pub_date`: "},
        {{{"status", 500}}, "Could not fetch a valid release JSON from the remote"},
        {{{"status", 404}}, "Could not fetch a valid release JSON from the remote"},
        // A manifest that never ends is cut off at the bound, long before the time limit.
        {{{"endless", true}}, "the answer's body is larger than 1048576 bytes"},
        {{{"redirect", "/api/desktop/manifest"}}, "Maximum (10) redirects followed"},
        {{{"redirect", "file:///etc/hostname"}}, "file"},
    };
    for (const auto& [answer, text] : cases) {
        SCOPED_TRACE(answer.dump());
        server_->set_manifest(answer);
        auto r = check();
        ASSERT_FALSE(r);
        // A substring is enough because several rows give just a fragment of the message, such as
        // "file".
        EXPECT_NE(r.error().find(text), std::string::npos) << r.error();
        EXPECT_TRUE(PENDING.unguarded());
        EXPECT_EQ(status(), UpdateStatus(Idle{}));
    }
}

TEST_F(CheckTest, AManifestBehindARedirectIsFollowed) {
    json moved = manifest(versions::next());
    // The redirect is added to an answer that also has a body; the release has to arrive by way of
    // the new path, which the request count confirms.
    moved["redirect"] = "/api/desktop/moved";
    server_->set_manifest(moved);
    auto r = check();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->available);
    EXPECT_EQ(r->version, versions::next());
    EXPECT_EQ(count("GET", "/api/desktop/moved"), 1u);
}

TEST_F(CheckTest, NoEndpointAnswers) {
    // Nothing listens on the first; the second stays silent past the (shortened) limit.
    app_ = app_with_endpoints({"http://127.0.0.1:1/api/desktop/manifest"});
    auto refused = check();
    ASSERT_FALSE(refused);
    // Leaves out the first letter so that both "Connect" and "connect" match.
    EXPECT_NE(refused.error().find("onnect"), std::string::npos) << refused.error();

    app_ = app_with_endpoints({server_->manifest_endpoint()});
    server_->set_manifest({{"stall", true}});
    // Shortened only after the refused case, so that case ran with the normal limit. TearDown
    // restores it.
    check_limits().manifest_request = 500ms;
    auto silent = check();
    ASSERT_FALSE(silent);

    app_ = app_with_endpoints({});
    auto none = check();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Updater does not have any endpoints set.");
}

// Busy means the answer comes from the kept release: its manifest is not fetched again, and the
// progress is read from the partial file. Here that gives 1000 bytes downloaded out of 5000.
TEST_F(CheckTest, ABusyUpdaterAnswersFromTheKeptRelease) {
    Release kept{versions::next(), std::nullopt, std::nullopt, server_->file_url("a.tar.gz"), "c2ln"};
    PENDING.unguarded() = kept;
    // A job runs and 1000 bytes are in the part file.
    *lock(JOB) = std::make_shared<Cancel>();
    ASSERT_TRUE(prepare(cache(), cache_meta(kept)));
    write_file(cache() / ("Orvik-" + versions::next() + ".tar.gz.part"), std::string(1000, 'a'));
    // Taken after the setup, so the difference of one below belongs to this check alone. It is the
    // HEAD probe, since the size is not yet remembered.
    const std::size_t before = server_->requests().size();
    auto r = check();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->version, versions::next());
    EXPECT_EQ(r->downloaded, 1000u);
    EXPECT_EQ(r->size, kSize);  // the probe is the one request
    EXPECT_EQ(server_->requests().size(), before + 1);
    EXPECT_EQ(count("GET", "/api/desktop/manifest"), 0u);

    // Busy without a kept release: the server is asked; nothing newer leaves everything alone.
    PENDING.unguarded().reset();
    server_->set_manifest({{"status", 204}});
    auto asked = check();
    ASSERT_TRUE(asked);
    EXPECT_FALSE(asked->available);
    // When idle, the same 204 empties the cache and forgets the release. With a job registered the
    // partial file has to stay, because the download is still writing it.
    EXPECT_TRUE(fs::exists(cache() / ("Orvik-" + versions::next() + ".tar.gz.part")));
    EXPECT_TRUE(*lock(JOB));

    // ... and a release found is kept.
    server_->set_manifest(manifest(versions::next(2)));
    ASSERT_TRUE(check());
    ASSERT_TRUE(PENDING.unguarded());
    EXPECT_EQ(PENDING.unguarded()->version, versions::next(2));
}

// The file has its final name, without ".part", so it counts as complete. It is 1234 bytes long
// while the server's file has 5000, which shows that the size is taken from the disk and not from
// a probe.
TEST_F(CheckTest, ACompleteArchiveMakesTheStatusReady) {
    server_->set_manifest(manifest(versions::next()));
    // The same version, URL and signature that manifest() announces, so the prepared cache belongs
    // to the offered release.
    Release r{versions::next(), std::nullopt, std::nullopt, server_->file_url("a.tar.gz"), "c2ln"};
    ASSERT_TRUE(prepare(cache(), cache_meta(r)));
    write_file(cache() / ("Orvik-" + versions::next() + ".tar.gz"), std::string(1234, 'z'));
    auto info = check();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, 1234u);
    EXPECT_EQ(info->downloaded, 1234u);
    EXPECT_EQ(status(), UpdateStatus(Ready{versions::next()}));
    EXPECT_EQ(count("HEAD", "/files/"), 0u);

    // Ready is busy: the next check answers from the kept release without a request.
    const std::size_t before = server_->requests().size();
    ASSERT_TRUE(check());
    // No job is registered here, so the Ready status alone makes the updater busy.
    EXPECT_EQ(server_->requests().size(), before);
}

// A failure stays visible while its own version is on offer and goes once a different one is. A
// failed status is not busy: otherwise the second check would answer from the kept release and
// never see the later version.
TEST_F(CheckTest, AFailureForAnotherVersionIsCleared) {
    set_status(app_, Failed{versions::next(), FailureStage::Download, FailureKind::Network, "x", 0, std::nullopt});
    server_->set_manifest(manifest(versions::next()));
    ASSERT_TRUE(check());
    EXPECT_TRUE(std::holds_alternative<Failed>(status()));
    server_->set_manifest(manifest(versions::next(2)));
    ASSERT_TRUE(check());
    EXPECT_EQ(status(), UpdateStatus(Idle{}));
}

TEST_F(CheckTest, SizeProbeCases) {
    // Zero is a real size and differs from no size at all. A leading plus is accepted, so "+42"
    // gives 42, while "-1" gives nothing.
    const std::pair<json, std::optional<std::uint64_t>> cases[] = {
        {json::object(), kSize},
        {{{"head_length", "+42"}}, 42},
        {{{"head_length", "0"}}, 0},
        {{{"status", 405}}, std::nullopt},
        {{{"head_length", nullptr}}, std::nullopt},
        {{{"head_length", "-1"}}, std::nullopt},
        {{{"delay_head_ms", 10000}}, std::nullopt},  // past the shortened limit
    };
    check_limits().size_probe = 3s;  // room for the answers that come at once on a loaded machine
    for (const auto& [step, expected] : cases) {
        SCOPED_TRACE(step.dump());
        // All rows ask for the same URL, so without this the 5000 of the first row would answer
        // the others from memory.
        lock(SIZE_HINT)->reset();
        server_->script(json::array({step}));
        auto n = async::block_on(async::Runtime::global(), size_hint(server_->file_url("a.tar.gz")));
        EXPECT_EQ(n, expected);
        EXPECT_EQ(cached_size_hint(server_->file_url("a.tar.gz")), expected);
    }
}

// pending_update answers from the slot first and runs a check only when the slot is empty. It
// reports "nothing newer" as an error text, so its callers either hold a release or a message to
// show.
TEST_F(CheckTest, PendingUpdateChecksOnlyWhenNothingIsKept) {
    auto pending = [&] { return async::block_on(async::Runtime::global(), pending_update(app_)); };
    // Nothing kept, nothing newer.
    auto none = pending();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no update is available");
    EXPECT_EQ(count("GET", "/api/desktop/manifest"), 1u);

    // Nothing kept, a release offered: it is kept.
    server_->set_manifest(manifest(versions::next()));
    auto found = pending();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->version, versions::next());
    ASSERT_TRUE(PENDING.unguarded());
    // The whole release is compared, so the slot and the answer agree on the URL and signature as
    // well as on the version.
    EXPECT_EQ(*PENDING.unguarded(), *found);

    // Kept: answered without a request, and the slot keeps it.
    const std::size_t before = server_->requests().size();
    auto again = pending();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *found);
    EXPECT_EQ(server_->requests().size(), before);
    EXPECT_TRUE(PENDING.unguarded());

    // A failing check gives its text.
    PENDING.unguarded().reset();
    server_->set_manifest({{"status", 500}});
    auto failed = pending();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Could not fetch a valid release JSON from the remote");
}

TEST_F(CheckTest, TheCommandAnswersCompactJsonOrTheErrorText) {
    // The two extras replace the defaults of manifest(). The date keeps its own offset and
    // fraction, "+02:00" becoming "+02:00:00", and is not converted to UTC.
    server_->set_manifest(
        manifest(versions::next(), {{"notes", nullptr}, {"pub_date", "2025-01-15T09:30:00.25+02:00"}}));
    auto a = async::block_on(async::Runtime::global(), page::check_for_update(app_));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(orvik::json::compact(*a), R"({"available":true,"version":")" + versions::next() +
                                            R"(","current_version":")" + versions::running() +
                                            R"(","notes":null,)"
                                            R"("date":"2025-01-15 9:30:00.25 +02:00:00","size":5000,"downloaded":0})");
    // Without a platforms entry the top-level fields are used, and the missing url is what gets
    // named.
    server_->set_manifest({{"status", 200}, {"body", {{"version", versions::next()}, {"signature", "s"}}}});
    auto e = async::block_on(async::Runtime::global(), page::check_for_update(app_));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "the `url` field was not set on the updater response");
}

// The check has to look at the job again after the answer has arrived. Deciding on what it saw at
// the start would let the 204 delete the files of a download that began in between.
TEST_F(CheckTest, ADownloadRegisteredDuringTheRequestKeepsItsFiles) {
    Release kept{versions::next(), std::nullopt, std::nullopt, server_->file_url("a.tar.gz"), "c2ln"};
    PENDING.unguarded() = kept;
    ASSERT_TRUE(prepare(cache(), cache_meta(kept)));
    write_file(cache() / ("Orvik-" + versions::next() + ".tar.gz.part"), std::string(1000, 'a'));
    // The delay is the window in which the job gets registered: the request is logged on arrival,
    // a second before its answer.
    server_->set_manifest({{"status", 204}, {"delay_ms", 1000}});
    std::expected<UpdateInfo, std::string> answer;
    // The result is written on this thread and read only after the join. The wait below uses
    // EXPECT, because leaving the test with the thread still joinable would end the whole process.
    std::thread checking([&] { answer = check(); });
    // Not busy when the check starts; a download registers while the request is in flight.
    EXPECT_TRUE(testing::wait_until([&] { return count("GET", "/api/desktop/manifest") > 0; }, 60s))
        << "the check never asked for the manifest";
    *lock(JOB) = std::make_shared<Cancel>();
    checking.join();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(answer->available);
    EXPECT_EQ(read_file(cache() / ("Orvik-" + versions::next() + ".tar.gz.part")), std::string(1000, 'a'));
    EXPECT_TRUE(PENDING.unguarded());
}

}  // namespace
}  // namespace orvik::updater
