// Staging and installing a downloaded release, and the staged install at start-up, against
// the release-server stand-in: the refusal order, a bad signature, a failing installer, an
// AppImage replaced whole while a reader keeps reading it, a second install refused, and the
// start-up outcome table.

#include "updater/update_install.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/file.hpp"
#include "core/log.hpp"
#include "core/testing.hpp"
#include "support/files.hpp"
#include "support/manifest_app.hpp"
#include "support/release_archive.hpp"
#include "support/release_server.hpp"
#include "support/release_signing.hpp"
#include "support/stack_env.hpp"
#include "support/test_env.hpp"
#include "support/versions.hpp"
#include "updater/testing.hpp"
#include "updater/update_cache.hpp"
#include "updater/update_check.hpp"
#include "updater/update_settings.hpp"
#include "updater/updater.hpp"

namespace orvik::updater {
namespace {

namespace fs = std::filesystem;
namespace versions = testing::versions;
using namespace std::chrono_literals;

// A bound for checks expected to succeed: it only ends a failing test on a loaded machine.
constexpr auto kStepLimit = std::chrono::seconds(120);

// The installed program and its replacement differ in length as well as in text, so an image that
// was only partly overwritten equals neither.
const std::string kOldImage = "#!/bin/sh\necho old image\n";
const std::string kNewImage = "#!/bin/sh\necho new image, a little longer than the old one\n";

// Each test has its own server, app and installed image. A test announces a release, puts its
// archive straight into the cache instead of downloading it, and then stages or installs. The
// install hooks stand between the updater and the machine: they name the file to replace and count
// relaunches instead of performing them.
class Install : public ::testing::Test {
protected:
    testing::TempDir tmp_;
    fs::path served_ = tmp_.path() / "served";
    fs::path image_ = tmp_.path() / "apps" / "Orvik.AppImage";
    std::unique_ptr<testing::ReleaseServer> server_;
    // Only a first value: the app with the right endpoint needs the server's address, and the
    // server does not exist until SetUp.
    AppHandle app_ = testing::make_app(tmp_.path());
    // Atomic because one test runs an install, and with it the relaunch hook, away from the test's
    // own thread.
    std::atomic<int> relaunches_{0};
    std::string archive_;
    std::optional<testing::ScopedEnv> no_cache_, no_home_;

    void SetUp() override {
        fs::create_directories(served_);
        fs::create_directories(image_.parent_path());
        // The mode is set explicitly because a later test expects 0755 on the replaced image.
        ASSERT_TRUE(file::write_file(image_, kOldImage, {fs::perms(0755)}));
        server_ = std::make_unique<testing::ReleaseServer>(served_);
        app_ = make_app();
        // The version in the entry's name is the one being announced; the bytes are what image_
        // must hold after an install.
        archive_ = testing::make_tar_gz({{"Orvik_" + versions::next() + "_amd64.AppImage", kNewImage}});
        reset_for_tests();
        reset_check_for_tests();
        use_target({Target::Kind::appimage, image_});
    }
    // The relaunch hook holds a pointer to this fixture, so it has to be removed before the
    // fixture is destroyed.
    void TearDown() override {
        reset_install_hooks();
        reset_for_tests();
        reset_check_for_tests();
    }

    // The installer's target, and how long the staged install waits for its check.
    void use_target(Target target, async::Duration check_limit = kStepLimit) {
        // Starts from fresh hooks on each call, so calling it with just a target also restores the
        // long check limit after a test has shortened it.
        InstallHooks hooks;
        hooks.relaunch = [this](const AppHandle&) { ++relaunches_; };
        hooks.target = std::move(target);
        hooks.staged_check_limit = check_limit;
        set_install_hooks(std::move(hooks));
    }

    // Each app made here shares the temporary folder, so replacing app_ keeps the cache and the
    // settings file. The test without a key depends on this: it fills the cache first and swaps
    // the app afterwards.
    AppHandle make_app(bool with_key = true) {
        const std::string endpoint = server_->manifest_endpoint();
        return testing::make_app_with_manifest(tmp_.path(), [&](shell::AppContext& ctx) {
            ctx.config.plugins["updater"]["endpoints"] = json::Value::array({endpoint});
            if (!with_key) ctx.config.plugins["updater"].erase("pubkey");
        });
    }

    // The manifest announces `version` with a signature over `signed_bytes`.
    CacheMeta announce(const std::string& version, const std::string& signed_bytes) {
        // Nothing has to exist under this URL, because the tests place the archive in the cache
        // themselves. Passing bytes other than the cached ones is how a signature that does not
        // match is made.
        const std::string url = server_->file_url("Orvik-" + version + ".tar.gz");
        const std::string sig = testing::signature_b64(testing::dev_release_key(), signed_bytes);
        server_->set_manifest(
            {{"status", 200},
             {"body", {{"version", version}, {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", sig}}}}}}}});
        // The same three values that were announced. A cache prepared with them belongs to the
        // offered release.
        return {version, url, sig};
    }
    // Works only while the cache folder can be resolved, so it must not be called with the two
    // environment variables emptied.
    fs::path cache_dir() { return *updates_dir(app_); }
    // The archive complete in the cache, as a finished download leaves it.
    fs::path cache_archive(const CacheMeta& meta, const std::string& bytes) {
        auto files = prepare(cache_dir(), meta);
        EXPECT_TRUE(files);
        // Written under the final name and not the partial one, which is what marks the download
        // as finished.
        EXPECT_TRUE(file::write_file(files->archive, bytes));
        return files->archive;
    }
    PageResult<std::string> stage() { return async::block_on(async::Runtime::global(), stage_update(app_)); }
    PageResult<void> install() { return async::block_on(async::Runtime::global(), install_update(app_)); }
    // Turns success into text too, so one comparison covers both outcomes and a failing test
    // prints the actual message.
    static std::string err(const PageResult<void>& r) { return r ? "<ok>" : r.error(); }
    static std::string err(const PageResult<std::string>& r) { return r ? "<ok " + *r + ">" : r.error(); }
    // Reads the settings again on each call, so the tests see what was stored for the next start.
    std::optional<std::string> staged() { return settings::read(app_).staged; }
};

// Each case sets up one obstacle and undoes it afterwards. In the first one the cache is empty as
// well, yet the answer is "still downloading", so the job is looked at before the archive.
TEST_F(Install, RefusalOrder) {
    const auto meta = announce(versions::next(), archive_);
    // A null stage text means that staging succeeds. The case without a key needs this: staging
    // does not use the key, while installing stops for lack of it.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* stage;
        const char* install;
        std::function<void()> undo;
    };
    const Case cases[] = {
        {"a download job is registered", [&] { *lock(JOB) = std::make_shared<Cancel>(); },
         "the update is still downloading", "the update is still downloading", [&] { lock(JOB)->reset(); }},
        {"nothing newer", [&] { server_->set_manifest({{"status", 204}}); }, "no update is available",
         "no update is available", [&] { announce(versions::next(), archive_); }},
        {"no cache folder",
         [&] {
             no_cache_.emplace("XDG_CACHE_HOME", "");
             // Both variables have to be emptied, because the cache folder falls back from
             // XDG_CACHE_HOME to a folder below HOME.
             no_home_.emplace("HOME", "");
         },
         "", "",
         [&] {
             no_home_.reset();
             no_cache_.reset();
         }},
        {"only a partial download",
         [&] {
             auto files = prepare(cache_dir(), meta);
             ASSERT_TRUE(file::write_file(files->part, "half"));
         },
         "the update hasn't been downloaded yet", "the update hasn't been downloaded yet", [] {}},
        {"no release key",
         [&] {
             cache_archive(meta, archive_);
             // Swapped after the archive is in place, so the key is the only thing this case
             // lacks.
             app_ = make_app(false);
         },
         nullptr, "the updater public key is missing from the app config", [&] { app_ = make_app(); }},
    };
    for (const auto& c : cases) {
        c.arrange();
        // Ready is planted before both calls so that a refusal which changes the status shows up.
        set_status(app_, Ready{versions::next()});
        auto s = stage();
        auto i = install();
        // This message goes on after the colon with a detail that is not pinned, so only its start
        // is compared. The empty texts in the table are not used for this case.
        if (std::string(c.what) == "no cache folder") {
            EXPECT_TRUE(err(s).starts_with("couldn't resolve the app cache folder: ")) << err(s);
            EXPECT_EQ(err(i), err(s));
        } else {
            if (c.stage)
                EXPECT_EQ(err(s), c.stage) << c.what;
            else
                EXPECT_EQ(err(s), "<ok " + versions::next() + ">") << c.what;
            EXPECT_EQ(err(i), c.install) << c.what;
        }
        // Ready promises a complete archive. When only a partial one is found that promise is
        // wrong, so the status goes back to Idle; the other refusals leave it alone.
        const bool idle_set = std::string(c.what) == "only a partial download";
        EXPECT_EQ(status(), idle_set ? UpdateStatus(Idle{}) : UpdateStatus(Ready{versions::next()})) << c.what;
        EXPECT_EQ(relaunches_.load(), 0);
        c.undo();
        // Ready counts as busy, and a busy check answers from a kept release. Forgetting it
        // between cases makes the next one depend on its own manifest.
        reset_check_for_tests();
        (void)settings::set_staged(app_, std::nullopt);
    }
}

TEST_F(Install, StagingWritesTheVersionAndChangesNoStatus) {
    const auto meta = announce(versions::next(), archive_);
    cache_archive(meta, archive_);
    log::Capture capture;
    EXPECT_EQ(err(stage()), "<ok " + versions::next() + ">");
    // Staging the same version twice gives the same answer and leaves the same settings file.
    EXPECT_EQ(err(stage()), "<ok " + versions::next() + ">");
    // The exact text pins the layout of the file. The auto_download setting is written out beside
    // the flag although the test never set it.
    EXPECT_EQ(file::read(*settings::file(app_)).value(),
              "{\n  \"auto_download\": true,\n  \"staged\": \"" + versions::next() + "\"\n}");
    EXPECT_TRUE(capture.contains("update staged for the next start"));
    EXPECT_EQ(status(), UpdateStatus(Idle{}));
}

TEST_F(Install, StagingAnswersTheSettingsWriteError) {
    // Permission bits do not stop root, so the write would succeed and there would be no error to
    // examine.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    const auto meta = announce(versions::next(), archive_);
    cache_archive(meta, archive_);
    const fs::path dir = settings::file(app_)->parent_path();
    // The folder may not exist yet, as nothing has been saved, and its mode can be changed only
    // once it does.
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0555);
    auto s = stage();
    ::chmod(dir.c_str(), 0755);
    // Compared after the mode has been restored, so a failing check does not leave a folder that
    // cannot be cleaned up.
    EXPECT_EQ(err(s), "write " + settings::file(app_)->string());
}

TEST_F(Install, ABadSignatureRemovesTheArchiveAndFails) {
    // The signature itself is well formed and made with the right key, but covers other bytes than
    // the cached archive.
    const auto meta = announce(versions::next(), "not these bytes");
    const fs::path archive = cache_archive(meta, archive_);
    EXPECT_EQ(err(install()), "The signature verification failed");
    // The same bytes would fail again on each try, so the archive is removed and has to be
    // downloaded anew.
    EXPECT_FALSE(fs::exists(archive));
    // With the archive gone the failure reports 0 bytes downloaded. A failing installer, which
    // keeps the archive, reports its full length instead.
    EXPECT_EQ(json::compact(to_json(status())),
              R"({"phase":"failed","version":")" + versions::next() +
                  R"(","stage":"install","kind":"signature",)"
                  R"("detail":"The signature verification failed","downloaded":0,"total":null})");
    EXPECT_EQ(file::read(image_).value(), kOldImage);
    EXPECT_EQ(relaunches_.load(), 0);
}

TEST_F(Install, AFailingInstallerKeepsTheArchiveForAnotherTry) {
    const auto meta = announce(versions::next(), archive_);
    const fs::path archive = cache_archive(meta, archive_);
    use_target(Target{});  // neither an AppImage nor a package
    const std::string detail = err(install());
    EXPECT_EQ(detail, kCannotUpdate);
    // The downloaded count is the archive's length, which says that the next try needs no new
    // download.
    EXPECT_EQ(status(), UpdateStatus(Failed{versions::next(), FailureStage::Install, FailureKind::Install, detail,
                                            archive_.size(), std::nullopt}));
    EXPECT_EQ(file::read(archive).value(), archive_);

    // An archive without an image fails in the installer too, and stays.
    use_target({Target::Kind::appimage, image_});
    const std::string no_image = testing::make_tar_gz({{"README", "nothing to install"}});
    // The version is the same but the signature is new, so this archive passes the signature check
    // and fails only in the installer. The file's path stays the same too, as it depends on the
    // version.
    const auto meta2 = announce(versions::next(), no_image);
    // Drops the release kept by the previous try, so the next install picks up the signature
    // announced just now.
    reset_check_for_tests();
    cache_archive(meta2, no_image);
    EXPECT_EQ(err(install()), "the update archive holds no .AppImage file");
    EXPECT_TRUE(fs::exists(archive));

    // An archive whose bytes can't be read (a folder in its place) fails as the disk's.
    fs::remove(archive);
    // A folder can be opened but not read as a file, which gives error 21. Unlike removing the
    // file, this leaves something at the path, so the failure is a read error and not a missing
    // download.
    fs::create_directory(archive);
    reset_check_for_tests();
    EXPECT_EQ(err(install()), "Is a directory (os error 21)");
    const UpdateStatus unread = status();
    ASSERT_TRUE(std::holds_alternative<Failed>(unread));
    EXPECT_EQ(std::get<Failed>(unread).kind, FailureKind::Disk);
    EXPECT_EQ(relaunches_.load(), 0);
    // The folder has to go before a file can be written at the same path.
    fs::remove(archive);

    // Then the right archive installs.
    const auto meta3 = announce(versions::next(), archive_);
    reset_check_for_tests();
    cache_archive(meta3, archive_);
    EXPECT_EQ(err(install()), "<ok>");
    // Exactly one relaunch after three failed tries and one good one, so a failed install neither
    // relaunches nor blocks a later one.
    EXPECT_EQ(relaunches_.load(), 1);
}

// After a successful install the status stays Installing, since the program is about to be
// replaced by the relaunch. The image keeps its 0755 mode; without the execute bit the new program
// could not be started.
TEST_F(Install, AnAppImageIsReplacedTheCacheClearedAndTheRelaunchQueued) {
    const auto meta = announce(versions::next(), archive_);
    cache_archive(meta, archive_);
    log::Capture capture;
    EXPECT_EQ(err(install()), "<ok>");
    EXPECT_EQ(file::read(image_).value(), kNewImage);
    EXPECT_EQ(testing::file_mode(image_), 0755u);
    EXPECT_EQ(relaunches_.load(), 1);
    EXPECT_EQ(status(), UpdateStatus(Installing{versions::next()}));
    EXPECT_TRUE(fs::is_empty(cache_dir()));
    EXPECT_TRUE(capture.contains("installing update"));
    EXPECT_TRUE(capture.contains("update installed — relaunching"));
}

// While one install waits in the installer (a package install whose password prompt is still
// open), a second one is refused and touches nothing; after a successful install the program
// is about to relaunch and every further install is refused as well.
TEST_F(Install, ASecondInstallWhileOneInstallsIsRefused) {
    // The archive holds a package instead of an image, to suit the deb target set below.
    const std::string package_archive =
        testing::make_tar_gz({{"orvik-desktop_" + versions::next() + "_amd64.deb", "package"}});
    const auto meta = announce(versions::next(), package_archive);
    cache_archive(meta, package_archive);
    // Two marker files let the test and the script take turns: the script creates "asked" when it
    // runs, then waits until the test creates "answered".
    const fs::path bin = tmp_.path() / "bin", asked = tmp_.path() / "asked", answered = tmp_.path() / "answered";
    testing::write_file(bin / "pkexec", "#!/bin/sh\n: > '" + asked.string() +
                                            "'\n"
                                            "while [ ! -e '" +
                                            answered.string() + "' ]; do sleep 0.05; done\nexit 0\n");
    fs::permissions(bin / "pkexec", fs::perms(0755));
    // The script exits with 0 without running its arguments, so dpkg is never started and the
    // machine's packages are not touched.
    use_target({Target::Kind::deb, {}, bin / "pkexec", "/usr/bin/dpkg"});

    std::thread first_install([&] { EXPECT_EQ(err(install()), "<ok>"); });
    // EXPECT and not ASSERT, so the test goes on to release the script and join the thread even
    // when the wait fails.
    EXPECT_TRUE(testing::wait_until([&] { return fs::exists(asked); }, 60s)) << "the first install never ran pkexec";
    EXPECT_EQ(err(install()), "the update is already being installed");
    EXPECT_EQ(status(), UpdateStatus(Installing{versions::next()}));
    // The refused call must not clear the cache either, as the first install has not finished with
    // it.
    EXPECT_TRUE(fs::exists(CacheFiles::make(cache_dir(), versions::next()).archive));
    testing::write_file(answered, "");
    first_install.join();
    EXPECT_EQ(relaunches_.load(), 1);

    // The cache is empty now: the refusal comes first, and the status stays Installing.
    EXPECT_EQ(err(install()), "the update is already being installed");
    EXPECT_EQ(status(), UpdateStatus(Installing{versions::next()}));
    // With an archive back in the cache the answer is the same, so the refusal does not come from
    // the cache being empty.
    cache_archive(meta, package_archive);
    EXPECT_EQ(err(install()), "the update is already being installed");
    EXPECT_EQ(relaunches_.load(), 1);
}

// The staged install at start-up, case by case.
class Staged : public Install {
protected:
    // Writes the flag directly and skips the checks of staging, so a test can store a version that
    // staging would never accept.
    void stage_version(const std::string& v) { ASSERT_TRUE(settings::set_staged(app_, v)); }
    std::size_t manifest_requests() {
        std::size_t n = 0;
        for (const auto& r : server_->requests())
            n += r["path"].get<std::string>().starts_with("/api/desktop/manifest");
        return n;
    }
};

// Covers a settings file that was never written and one that was written with no version staged.
// Neither logs a line, so an ordinary start stays quiet.
TEST_F(Staged, NothingStagedMakesNoRequest) {
    log::Capture capture;
    install_staged(app_);
    (void)settings::set_staged(app_, std::nullopt);
    install_staged(app_);
    EXPECT_EQ(manifest_requests(), 0u);
    EXPECT_TRUE(capture.lines().empty());
}

// The flag survives only when the check itself gave no usable answer, by time-out or by finding
// nothing, because the next start may do better. In the other rows it is dropped, so the same
// staged install is not repeated at each start.
TEST_F(Staged, OutcomeTable) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* log;
        bool flag_kept;
        bool archive_kept;
        bool installed;
    };
    CacheMeta meta;
    // The row with the other signature keeps the version but signs different bytes: the cached
    // archive then no longer belongs to the offered release and counts as gone, though the file
    // stays on disk.
    const Case cases[] = {
        {"stalled check",
         [&] {
             server_->set_manifest({{"stall", true}});
             use_target({Target::Kind::appimage, image_}, 300ms);  // the check made to hang
         },
         "staged update: manifest check timed out — trying again next start", true, true, false},
        {"nothing newer", [&] { server_->set_manifest({{"status", 204}}); },
         "staged update: manifest check failed — trying again next start", true, true, false},
        {"superseded", [&] { announce(versions::next(2), archive_); },
         "staged update superseded — dropping the flag and offering the new one", false, true, false},
        {"other signature", [&] { announce(versions::next(), archive_ + "x"); },
         "staged update: the archive is gone — dropping the flag", false, true, false},
        {"corrupt archive",
         [&] {
             announce(versions::next(), archive_);
             // Only the last byte changes and the length stays the same, so a comparison of sizes
             // would not notice it.
             ASSERT_TRUE(file::write_file(CacheFiles::make(cache_dir(), versions::next()).archive,
                                          archive_.substr(0, archive_.size() - 1) + "!"));
         },
         "staged update: signature check failed — discarding it", false, false, false},
        {"installer refuses",
         [&] {
             announce(versions::next(), archive_);
             use_target(Target{});
         },
         "staged update: install failed — leaving it to the card", false, true, false},
        {"unreadable archive",
         [&] {
             announce(versions::next(), archive_);
             const fs::path archive = CacheFiles::make(cache_dir(), versions::next()).archive;
             fs::remove(archive);
             fs::create_directory(archive);  // its length can be read, its bytes cannot
         },
         "staged update: the archive could not be read — dropping the flag", false, true, false},
        {"installed", [&] { announce(versions::next(), archive_); }, "staged update installed — relaunching", false,
         false, true},
    };
    for (const auto& c : cases) {
        // Each row starts from a matching release, a complete archive and the flag; arrange() then
        // spoils one thing.
        meta = announce(versions::next(), archive_);
        cache_archive(meta, archive_);
        stage_version(versions::next());
        c.arrange();
        // Comes after arrange(), so the start-up check works from the manifest the row has just
        // set.
        reset_check_for_tests();
        log::Capture capture;
        install_staged(app_);
        EXPECT_TRUE(capture.contains(c.log)) << c.what;
        EXPECT_EQ(staged().has_value(), c.flag_kept) << c.what;
        const fs::path archive = CacheFiles::make(cache_dir(), versions::next()).archive;
        EXPECT_EQ(fs::exists(archive), c.archive_kept) << c.what;
        // Reads the count and sets it back to zero for the next row in one step.
        EXPECT_EQ(relaunches_.exchange(0), c.installed ? 1 : 0) << c.what;
        EXPECT_EQ(file::read(image_).value(), c.installed ? kNewImage : kOldImage) << c.what;
        if (c.installed) {
            EXPECT_TRUE(fs::is_empty(cache_dir()));
        }
        EXPECT_EQ(status(), UpdateStatus(Idle{})) << c.what;  // the start-up step never touches the status
        // The row that installs leaves the new image behind, so the old one is put back whatever
        // the outcome was.
        ASSERT_TRUE(file::write_file(image_, kOldImage));
        // Undoes the rows that changed the target or shortened the check limit to 300 ms.
        use_target({Target::Kind::appimage, image_});
        // remove_all because one row leaves a folder at this path, and others may leave nothing
        // there at all.
        fs::remove_all(archive);
    }
}

// The staged version is compared with the running one before the network is used. A pre-release of
// the running version sorts below it, and text that is no version at all is dropped in the same
// way.
TEST_F(Staged, AVersionNotNewerThanThisOneIsDroppedWithoutARequest) {
    for (const std::string& v :
         {versions::running(), versions::older(), versions::running() + "-rc.1", std::string("not a version")}) {
        stage_version(v);
        log::Capture capture;
        install_staged(app_);
        EXPECT_FALSE(staged()) << v;
        EXPECT_TRUE(capture.contains("staged update is not newer than this version — dropping the flag")) << v;
    }
    EXPECT_EQ(manifest_requests(), 0u);
}

// The flag cannot be cleared while the folder is read-only, so the next start meets it again and
// logs the same line. The failed write must not stop the start-up step.
TEST_F(Staged, AReadOnlySettingsFileRepeatsTheWarning) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    announce(versions::next(), archive_);
    stage_version(versions::next());  // nothing in the cache
    const fs::path dir = settings::file(app_)->parent_path();
    ::chmod(dir.c_str(), 0555);
    for (int start = 0; start < 2; ++start) {
        // Clears what the check remembers, so the second round behaves like a new start of the
        // program.
        reset_check_for_tests();
        log::Capture capture;
        install_staged(app_);
        EXPECT_TRUE(capture.contains("staged update: the archive is gone — dropping the flag")) << start;
        // The log line says the flag is dropped, but the stored value is still there because the
        // write failed.
        EXPECT_EQ(staged(), versions::next());
    }
    ::chmod(dir.c_str(), 0755);
}

}  // namespace
}  // namespace orvik::updater
