// The real program run from an AppImage: an update written over the image by the installer,
// then the relaunch, starts the new image, and the new instance ends every child of the old
// one. The images are scripts that record their start and then run the build's program.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "support/display.hpp"
#include "support/files.hpp"
#include "support/program.hpp"
#include "support/release_archive.hpp"
#include "updater/update_installer.hpp"

namespace orvik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[maybe_unused]] auto* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// An image that appends "<tag> <pid>" to `records` and becomes the program.
std::string image_script(const std::string& tag, const fs::path& records) {
    return "#!/bin/sh\necho \"" + tag + " $$\" >> '" + records.string() + "'\nexec '" +
           (resource_dir() / "orvik-desktop").string() + "' \"$@\"\n";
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
    auto installed = async::block_on(
        p.runtime(), update_install::install({update_install::Target::Kind::appimage, image},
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

}  // namespace
}  // namespace orvik::testing
