// The installer: an AppImage replaced whole while readers keep opening it, a Debian package
// handed to the administrator's tool from a private folder (stand-in pkexec and dpkg
// scripts), a copy that can't update itself, and how the copy is recognised.

#include "updater/update_installer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/release_archive.hpp"
#include "support/stack_env.hpp"
#include "support/test_env.hpp"

namespace orvik::updater {
namespace {

namespace fs = std::filesystem;
using testing::make_tar_gz;
using testing::read_file;

// Two images of clearly different sizes, so a reader can tell a mixture from either.
const std::string kOldImage = "#!/bin/sh\necho old image\n";
// Comes to 25 + 4194304 + 1 = 4194330 bytes against 25 for the old image. An image written in
// place would show a reader some length in between, which equals neither constant and is counted
// as torn.
const std::string kNewImage = "#!/bin/sh\necho new image\n" + std::string(std::size_t{4} << 20, '#') + "\n";

// Blocks until the install has ended, so a test can look at the disk as soon as this returns. The
// archive moves into a shared pointer to const, which keeps its bytes alive while the install
// holds it.
PageResult<void> run_install(Target target, std::string archive) {
    return async::block_on(async::Runtime::global(),
                           install(std::move(target), std::make_shared<const std::string>(std::move(archive))));
}
std::string err(const PageResult<void>& r) { return r ? "<ok>" : r.error(); }
std::string err(const PageResult<std::string>& r) { return r ? "<ok " + *r + ">" : r.error(); }

void write_executable(const fs::path& p, const std::string& text) {
    testing::write_file(p, text);
    fs::permissions(p, fs::perms(0755));
}

class Installer : public ::testing::Test {
protected:
    testing::TempDir tmp_;
    fs::path image_ = tmp_.path() / "apps" / "Orvik.AppImage";
    Target appimage_{Target::Kind::appimage, image_};

    void SetUp() override { write_executable(image_, kOldImage); }
};

TEST_F(Installer, ExtractTakesTheFirstRegularFileWithTheSuffixInAnyCase) {
    const std::string archive = make_tar_gz({{"README", "read me"},
                                             {"dir.AppImage", "", 0755, true},
                                             {"Orvik_0.0.70_amd64.appimage", "first"},
                                             {"Other.AppImage", "second"},
                                             {"orvik-desktop_0.0.70_amd64.DEB", "package"}});
    EXPECT_EQ(err(extract(archive, ".AppImage")), "<ok first>");
    EXPECT_EQ(err(extract(archive, ".deb")), "<ok package>");
    EXPECT_EQ(err(extract(archive, ".rpm")), "the update archive holds no .rpm file");
    EXPECT_EQ(err(extract(make_tar_gz({}), ".deb")), "the update archive holds no .deb file");
    // Not an archive at all, and an archive cut short inside the image.
    const std::string garbage = err(extract("plain text, no archive", ".AppImage"));
    EXPECT_TRUE(garbage.starts_with("the update archive can't be read: ")) << garbage;
    const std::string big = make_tar_gz({{"Orvik.AppImage", kNewImage}});
    // Half of the compressed bytes. This has to be an error, since returning what was unpacked so
    // far would install a truncated image.
    const std::string cut = err(extract(std::string_view(big).substr(0, big.size() / 2), ".AppImage"));
    EXPECT_TRUE(cut.starts_with("the update archive can't be read: ")) << cut;
}

// A reader that opens the image again and again sees the old image or the new one, whole:
// the new one is written beside it and renamed over it. The reader runs across the whole
// install: it has seen the old image before the install starts and the new one after.
TEST_F(Installer, AnAppImageIsReplacedWholeAndStaysExecutable) {
    std::atomic<bool> installed{false};
    std::atomic<int> reads{0}, torn{0}, old_seen{0}, new_seen{0};
    std::thread reader([&] {
        for (;;) {
            // Loaded before the read on purpose. Were it loaded after, the install could finish
            // between the two, and the loop would stop on an old image without ever counting a new
            // one.
            const bool last = installed.load();  // then this read comes after the install
            const std::string text = read_file(image_);
            if (text == kOldImage)
                ++old_seen;
            else if (text == kNewImage)
                ++new_seen;
            else
                ++torn;
            ++reads;
            if (last) break;
        }
    });
    // Makes sure the old image has been read before the install starts. This is an EXPECT because
    // an ASSERT would return here and destroy a joinable thread, which ends the process.
    EXPECT_TRUE(testing::wait_until([&] { return reads.load() > 0; }, std::chrono::seconds(60)))
        << "the reader never read the image";
    // The entry carries mode 0644, yet the image must end up as 0755 below, so the mode can't be
    // taken from the archive.
    auto r = run_install(appimage_, make_tar_gz({{"Orvik_0.0.70_amd64.AppImage", kNewImage, 0644}}));
    // Set whatever the install returned, or the reader would loop for ever and the join would
    // hang.
    installed = true;
    reader.join();
    EXPECT_EQ(err(r), "<ok>");
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_GE(old_seen.load(), 1) << "of " << reads.load() << " reads";
    EXPECT_GE(new_seen.load(), 1) << "of " << reads.load() << " reads";
    EXPECT_EQ(read_file(image_), kNewImage);
    EXPECT_EQ(testing::file_mode(image_), 0755u);
    std::size_t beside = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(image_.parent_path())) ++beside;
    EXPECT_EQ(beside, 1u) << "a temporary image was left behind";
}

TEST_F(Installer, ALinkToTheImageStaysAndItsFileIsReplaced) {
    const fs::path link = tmp_.path() / "Orvik-latest.AppImage";
    fs::create_symlink(image_, link);
    // A rename over the link's own path would turn the link into a regular file and leave
    // apps/Orvik.AppImage old. The two checks below catch one half each, so the link has to be
    // resolved first.
    EXPECT_EQ(err(run_install({Target::Kind::appimage, link}, make_tar_gz({{"Orvik.AppImage", kNewImage}}))), "<ok>");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(image_), kNewImage);
}

TEST_F(Installer, AFailedAppImageInstallLeavesTheImageAsItWas) {
    // No image in the archive.
    EXPECT_EQ(err(run_install(appimage_, make_tar_gz({{"README", "nothing to install"}}))),
              "the update archive holds no .AppImage file");
    EXPECT_EQ(read_file(image_), kOldImage);

    // A folder we may not write into.
    if (::geteuid() != 0) {
        // Replacing by rename needs write permission on the folder, not on the image. Root isn't
        // held back by these bits, hence the check above.
        fs::permissions(image_.parent_path(), fs::perms(0555));
        const std::string detail = err(run_install(appimage_, make_tar_gz({{"Orvik.AppImage", kNewImage}})));
        // Given back before the checks, because the removal of the image further down needs it.
        fs::permissions(image_.parent_path(), fs::perms(0755));
        EXPECT_EQ(detail, "couldn't replace " + image_.string() + ": Permission denied (os error 13)");
        EXPECT_EQ(read_file(image_), kOldImage);
    }

    // The image is gone.
    fs::remove(image_);
    // The archive is good here, so the error speaks of the target: an install replaces an image
    // and doesn't create one where none exists.
    EXPECT_EQ(err(run_install(appimage_, make_tar_gz({{"Orvik.AppImage", kNewImage}}))),
              "couldn't replace " + image_.string() + ": No such file or directory (os error 2)");
}

TEST_F(Installer, ACopyThatIsNeitherAnAppImageNorAPackageCantUpdateItself) {
    EXPECT_EQ(err(run_install(Target{}, make_tar_gz({{"Orvik.AppImage", kNewImage}}))), kCannotUpdate);
}

// Stand-ins for pkexec and dpkg: pkexec records its arguments and runs the rest (or refuses,
// as a dismissed password prompt does); dpkg records the package's folder, mode and bytes.
class DebInstaller : public Installer {
protected:
    fs::path bin_ = tmp_.path() / "bin";
    fs::path log_ = tmp_.path() / "log";
    Target deb_{Target::Kind::deb, {}, bin_ / "pkexec", bin_ / "dpkg"};

    void SetUp() override {
        Installer::SetUp();
        // Logs before it looks for the refuse file, so a refused call is recorded too. A refusal
        // writes two lines to stderr and exits with 126; otherwise exec turns the script into the
        // command it was given, whose exit status is then the one the installer sees.
        write_executable(bin_ / "pkexec",
                         "#!/bin/sh\n"
                         "echo \"pkexec $*\" >> '" +
                             log_.string() +
                             "'\n"
                             "if [ -e '" +
                             (tmp_.path() / "refuse").string() +
                             "' ]; then\n"
                             "  echo 'Error executing command as another user: Not authorized' >&2\n"
                             "  echo 'This incident has been reported.' >&2\n"
                             "  exit 126\n"
                             "fi\n"
                             "exec \"$@\"\n");
        // Anything but -i exits with 2. The folder's mode and path are logged, and the package
        // copied away, while the script runs, because the private folder is gone once the install
        // has returned.
        write_executable(bin_ / "dpkg",
                         "#!/bin/sh\n"
                         "[ \"$1\" = -i ] || exit 2\n"
                         "stat -c 'dir %a' \"$(dirname \"$2\")\" >> '" +
                             log_.string() +
                             "'\n"
                             "echo \"dir $(dirname \"$2\")\" >> '" +
                             log_.string() +
                             "'\n"
                             "cp \"$2\" '" +
                             (tmp_.path() / "installed.deb").string() + "'\n");
    }
};

TEST_F(DebInstaller, ThePackageIsInstalledFromAPrivateFolderThatIsRemovedAfterwards) {
    const std::string package = "!<arch>\npretend package bytes";
    EXPECT_EQ(err(run_install(deb_, make_tar_gz({{"orvik-desktop_0.0.70_amd64.deb", package, 0644}}))), "<ok>");
    EXPECT_EQ(read_file(tmp_.path() / "installed.deb"), package);
    const std::string log = read_file(log_);
    const auto dir_at = log.find("\ndir /");
    ASSERT_NE(dir_at, std::string::npos) << log;
    // dir_at is the newline before the path line, and the 5 skips that newline and the word dir
    // with its space. With dir_at at 40 and the next newline at 57, the path is 57 - 40 - 5 = 12
    // characters long.
    const std::string dir = log.substr(dir_at + 5, log.find('\n', dir_at + 1) - dir_at - 5);
    // Comparing the whole log also shows that pkexec ran once, that the folder had mode 700, and
    // that the package has a fixed name there, whatever version its name in the archive carried.
    EXPECT_EQ(log, "pkexec " + deb_.dpkg.string() + " -i " + dir + "/orvik-desktop.deb\ndir 700\ndir " + dir + "\n");
    EXPECT_FALSE(fs::exists(dir)) << "the private folder stays behind";
    EXPECT_EQ(read_file(image_), kOldImage);
}

TEST_F(DebInstaller, ARefusedPasswordPromptIsTheError) {
    testing::write_file(tmp_.path() / "refuse", "");
    // Of the two lines on stderr, the last one becomes the detail, next to the exit status.
    EXPECT_EQ(err(run_install(deb_, make_tar_gz({{"orvik-desktop.deb", "package"}}))),
              "installing the package failed (exit status: 126): This incident has been reported.");
    EXPECT_FALSE(fs::exists(tmp_.path() / "installed.deb"));

    // The refuse file is still there, yet the archive's error wins, so the package is looked for
    // before pkexec is started.
    EXPECT_EQ(err(run_install(deb_, make_tar_gz({{"Orvik.AppImage", "image"}}))),
              "the update archive holds no .deb file");

    Target missing = deb_;
    missing.pkexec = bin_ / "no-pkexec";
    EXPECT_EQ(err(run_install(missing, make_tar_gz({{"orvik-desktop.deb", "package"}}))),
              "couldn't run " + missing.pkexec.string() + ": No such file or directory (os error 2)");
}

TEST_F(Installer, DetectRecognisesTheAppImageThePackageOrNeither) {
    testing::ScopedEnv guard("APPIMAGE", "");
    const fs::path info = tmp_.path() / "dpkg-info";
    fs::create_directories(info);

    ::setenv("APPIMAGE", image_.c_str(), 1);
    Target t = detect(info);
    EXPECT_EQ(t.kind, Target::Kind::appimage);
    EXPECT_EQ(t.image, image_);

    // A relative path, a missing file or a folder is no AppImage.
    for (const std::string& value : {std::string("apps/Orvik.AppImage"), (tmp_.path() / "none").string(),
                                     image_.parent_path().string(), std::string()}) {
        ::setenv("APPIMAGE", value.c_str(), 1);
        EXPECT_EQ(detect(info).kind, Target::Kind::none) << value;
    }
    ::unsetenv("APPIMAGE");
    EXPECT_EQ(detect(info).kind, Target::Kind::none);

    // The package's file list names this executable.
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    // The line begins with this executable's path but goes on for one more character, so a match
    // has to cover the whole line.
    testing::write_file(info / "orvik-desktop.list", "/.\n/usr\n/usr/bin\n" + exe + "x\n");
    EXPECT_EQ(detect(info).kind, Target::Kind::none);
    testing::write_file(info / "orvik-desktop.list", "/.\n/usr\n" + exe + "\n/usr/share/doc\n");
    EXPECT_EQ(detect(info).kind, Target::Kind::deb);
    testing::write_file(info / "orvik-desktop.list", "/.\n" + exe);
    EXPECT_EQ(detect(info).kind, Target::Kind::deb);
}

}  // namespace
}  // namespace orvik::updater
