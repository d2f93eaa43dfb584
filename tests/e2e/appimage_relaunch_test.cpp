// The real program run from an AppImage: an update written over the image by the installer,
// then the relaunch, starts the new image, and the new instance ends every child of the old
// one. The images are scripts that record their start and then run the tests' build of the
// program.
// The whole road from the page as well: an older release of the program checks the
// release-server stand-in, downloads the signed archive, installs it and relaunches into
// this version.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/manifest.hpp"
#include "core/async.hpp"
#include "support/display.hpp"
#include "support/files.hpp"
#include "support/program.hpp"
#include "support/release_archive.hpp"
#include "support/release_server.hpp"
#include "support/release_signing.hpp"
#include "updater/update_installer.hpp"

namespace orvik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[maybe_unused]] auto* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// An image that appends "<tag> <pid>" to `records` and becomes `program` (the tests' build of
// the program by default), with `first_arg` before its own arguments when given.
std::string image_script(const std::string& tag, const fs::path& records, const fs::path& program = test_program(),
                         const std::string& first_arg = {}) {
    return "#!/bin/sh\necho \"" + tag + " $$\" >> '" + records.string() + "'\nexec '" + program.string() + "' " +
           (first_arg.empty() ? "" : "'" + first_arg + "' ") + "\"$@\"\n";
}

TEST(AppImageRelaunch, TheRelaunchStartsTheNewImageAndNoChildOfTheOldInstanceSurvives) {
    TempDir apps;
    const fs::path image = apps.path() / "Orvik.AppImage";
    const fs::path records = apps.path() / "records";
    write_file(image, image_script("old", records));
    fs::permissions(image, fs::perms(0755));

    auto h = ProgramHarness::create({{"APPIMAGE", image.string()}});
    ASSERT_TRUE(h) << h.error().render();
    ProgramHarness& p = **h;
    ASSERT_TRUE(p.launch(image));
    ASSERT_TRUE(p.wait_log({"Qorlan ready \u2014 navigating main window to Qorlan"})) << p.log_text();
    auto q = p.qorlan();
    ASSERT_TRUE(q) << q.error().render() << "\n" << p.log_text();
    const ProcInfo old_instance = p.program();
    const ProcInfo old_qorlan = q->proc;
    EXPECT_EQ(read_file(records), "old " + std::to_string(old_instance.pid) + "\n");

    // The update: the installer writes the new image over the running one.
    const std::string archive = make_tar_gz({{"Orvik_0.0.70_amd64.AppImage", image_script("new", records)}});
    auto installed = async::block_on(p.runtime(), updater::install({updater::Target::Kind::appimage, image},
                                                                   std::make_shared<const std::string>(archive)));
    ASSERT_TRUE(installed) << installed.error();

    // The relaunch, as the install's queued restart makes it.
    const std::size_t old_log = p.log_size();
    auto restarted = p.page("__ORVIK__.invoke('restart_app'); return true;");
    ASSERT_TRUE(restarted) << restarted.error().render();
    ASSERT_TRUE(p.adopt_successor(old_instance)) << p.log_text();
    EXPECT_NE(p.pid(), old_instance.pid);

    // The new instance is the new image, and the old instance's Qorlan server is gone.
    EXPECT_TRUE(p.wait_gone({old_instance, old_qorlan}).empty()) << describe(p.processes());
    EXPECT_EQ(read_file(records),
              "old " + std::to_string(old_instance.pid) + "\nnew " + std::to_string(p.pid()) + "\n");
    ASSERT_TRUE(p.wait_log({"Qorlan ready \u2014 navigating main window to Qorlan"}, old_log)) << p.log_text();
    auto new_qorlan = p.qorlan();
    ASSERT_TRUE(new_qorlan) << new_qorlan.error().render() << "\n" << p.log_text();
    EXPECT_FALSE(new_qorlan->proc.same_process(old_qorlan));
}

// The update as the page makes it: the older release (run from the image) checks the release
// server, downloads the release signed with the development key, installs it and relaunches.
// The relaunched instance is the new image running this version, and no process of the old
// instance is left.
TEST(AppImageRelaunch, AnUpdateFromTheReleaseServerIsInstalledAndTheNewImageRunsTheNewVersion) {
    if (std::string(config::updater_pubkey()) != public_key_b64(dev_release_key()))
        GTEST_SKIP() << "the build's release key is not the development key the test signs with";
    const std::string version = config::kVersion;
    const std::string previous = version + "-previous";

    TempDir apps;
    const fs::path served = apps.path() / "served";
    fs::create_directories(served);
    ReleaseServer server(served);
    const fs::path image = apps.path() / "Orvik.AppImage";
    const fs::path records = apps.path() / "records";
    write_file(image,
               image_script("old", records, resource_dir() / "orvik-desktop-previous", std::to_string(server.port())));
    fs::permissions(image, fs::perms(0755));

    // The release: an archive holding the new image, signed, announced for AppImages.
    const std::string new_image = image_script("new", records);
    const std::string archive = make_tar_gz({{"Orvik_" + version + "_amd64.AppImage", new_image}});
    const std::string archive_name = "Orvik-" + version + ".tar.gz";
    write_file(served / archive_name, archive);
    server.set_manifest(
        {{"status", 200},
         {"body",
          {{"version", version},
           {"notes", "the release under test"},
           {"platforms",
            {{"linux-x86_64-appimage",
              {{"url", server.file_url(archive_name)}, {"signature", signature_b64(dev_release_key(), archive)}}}}}}}});

    auto h = ProgramHarness::create({{"APPIMAGE", image.string()}});
    ASSERT_TRUE(h) << h.error().render();
    ProgramHarness& p = **h;
    ASSERT_TRUE(p.launch(image));
    ASSERT_TRUE(p.wait_log({"Qorlan ready \u2014 navigating main window to Qorlan"})) << p.log_text();
    ASSERT_TRUE(p.qorlan()) << p.log_text();
    const ProcInfo old_instance = p.program();
    auto old_version = p.page("return await __ORVIK__.app.getVersion();");
    ASSERT_TRUE(old_version) << old_version.error().render();
    EXPECT_EQ(*old_version, previous);

    // The check offers the release; the download ends ready.
    auto info = p.page("return await __ORVIK__.invoke('check_for_update');");
    ASSERT_TRUE(info) << info.error().render() << "\n" << p.log_text();
    ASSERT_TRUE(info->is_object()) << info->dump();
    // The size comes from a probe with a 5-second limit of its own, which a loaded machine
    // may miss: then it is unknown.
    json::Value size = info->value("size", json::Value());
    if (!size.is_null()) {
        EXPECT_EQ(size, archive.size());
    }
    info->erase("size");
    EXPECT_EQ(*info, json::Value({{"available", true},
                                  {"version", version},
                                  {"current_version", previous},
                                  {"notes", "the release under test"},
                                  {"date", nullptr},
                                  {"downloaded", 0}}));
    auto ready = p.page(
        "await __ORVIK__.invoke('download_update');\n"
        "for (;;) {\n"
        "  const s = await __ORVIK__.invoke('update_status');\n"
        "  if (s.phase === 'ready' || s.phase === 'failed') return s;\n"
        "  await new Promise((r) => setTimeout(r, 50));\n"
        "}");
    ASSERT_TRUE(ready) << ready.error().render() << "\n" << p.log_text();
    ASSERT_EQ((*ready)["phase"], "ready") << ready->dump() << "\n" << p.log_text();
    EXPECT_EQ((*ready)["version"], version);
    bool asked_manifest = false;
    for (const auto& r : server.requests())
        asked_manifest |= r["path"] == "/api/desktop/manifest?target=linux&arch=x86_64&current_version=" + previous;
    EXPECT_TRUE(asked_manifest) << server.requests().dump();

    // Every process of the old instance: the program leads its own process group.
    std::vector<ProcInfo> old_run;
    for (const auto& proc : p.processes())
        if (proc.pgid == old_instance.pid) old_run.push_back(proc);
    ASSERT_GE(old_run.size(), 2u) << describe(p.processes());

    // The install; the page may never see its answer, since the program relaunches.
    const std::size_t old_log = p.log_size();
    auto asked = p.page("__ORVIK__.invoke('install_update'); return true;");
    ASSERT_TRUE(asked) << asked.error().render();
    ASSERT_TRUE(p.adopt_successor(old_instance)) << p.log_text();
    EXPECT_NE(p.pid(), old_instance.pid);
    EXPECT_TRUE(p.wait_log({"update installed \u2014 relaunching", version}, old_log)) << p.log_text();

    // The new image runs this version; nothing of the old instance is left.
    EXPECT_TRUE(p.wait_gone(old_run).empty()) << describe(p.processes());
    EXPECT_EQ(read_file(image), new_image);
    EXPECT_EQ(read_file(records),
              "old " + std::to_string(old_instance.pid) + "\nnew " + std::to_string(p.pid()) + "\n");
    EXPECT_TRUE(fs::is_empty(p.root() / "cache" / config::kIdentifier / "updates"));
    ASSERT_TRUE(p.wait_log({"Qorlan ready \u2014 navigating main window to Qorlan"}, old_log)) << p.log_text();
    ASSERT_TRUE(p.qorlan()) << p.log_text();
    auto new_version = p.page("return await __ORVIK__.app.getVersion();");
    ASSERT_TRUE(new_version) << new_version.error().render();
    EXPECT_EQ(*new_version, version);
}

}  // namespace
}  // namespace orvik::testing
