// The file module: atomic private writes, plain writes, whole-file reads and private directories.

#include "core/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/test_env.hpp"

using namespace orvik;
namespace fs = std::filesystem;
using orvik::testing::TempDir;
using orvik::testing::write_file;

namespace {

// Uses lstat, so a symbolic link is reported itself and not its target. The mask 07777 keeps the
// set-user-ID, set-group-ID and sticky bits next to the permissions, so an expected 0700 also
// shows that those three are clear.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

}  // namespace

TEST(AtomicWrite, ReplacesTargetWith0600AndLeavesNoTemp) {
    TempDir dir;
    const fs::path target = dir.path() / "index.json", temp = dir.path() / "index.json.tmp";
    {
        // A leftover temporary file with wider permissions. If its mode survived the write, the
        // rename would carry 0644 over to the target.
        std::ofstream(temp) << "stale";
        ::chmod(temp.c_str(), 0644);
    }
    ASSERT_TRUE(file::write_atomic({target, temp}, "{}"));
    EXPECT_FALSE(fs::exists(temp));
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*file::read_text(target), "{}");
}

TEST(AtomicWrite, FailedRenameKeepsOldTargetAndRemovesTemp) {
    TempDir dir;
    const fs::path target = dir.path() / "config.json", temp = dir.path() / "config.json.tmp";
    fs::create_directory(target);  // rename of a file over a directory fails
    auto r = file::write_atomic({target, temp}, "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outer(), "rename " + temp.string() + " \u2192 " + target.string());
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(fs::is_directory(target));

    // With no parent directory the failure comes before the rename, so the context names just the
    // temporary path being written.
    auto missing = file::write_atomic({dir.path() / "no" / "x.json", dir.path() / "no" / "x.json.tmp"}, "{}");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(),
              "write " + (dir.path() / "no" / "x.json.tmp").string() + ": No such file or directory");
}

TEST(ReadTextFile, BothReadersReadTheWholeFileAndRefuseInvalidUtf8) {
    TempDir dir;
    // The bytes FF and FE occur nowhere in valid UTF-8.
    std::ofstream(dir.path() / "bad") << "\xff\xfe";
    std::ofstream(dir.path() / "empty");
    const std::string large(200'000, 'x');  // more than one read
    std::ofstream(dir.path() / "large") << large;
    std::ofstream(dir.path() / "small") << "{\"k\": \"é\"}";
    // Both readers have the same signature, so one list of function pointers runs the same
    // expectations over the two of them.
    for (auto* read : {&file::read_text, &file::read_secret_text}) {
        SCOPED_TRACE(read == &file::read_text ? "read_text" : "read_secret_text");
        auto r = read(dir.path() / "bad");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().render(), "stream did not contain valid UTF-8");
        EXPECT_EQ(read(dir.path() / "absent").error().render(), "No such file or directory");
        EXPECT_EQ(*read(dir.path() / "empty"), "");
        EXPECT_EQ(*read(dir.path() / "small"), "{\"k\": \"é\"}");
        EXPECT_EQ(*read(dir.path() / "large"), large);
    }
    // A file whose length says 0 but that has content: the secret reader grows its buffer.
    EXPECT_EQ(file::length("/proc/self/environ").value_or(1), 0U);
    const auto environ_text = file::read_secret_text("/proc/self/environ");
    ASSERT_TRUE(environ_text) << environ_text.error().render();
    EXPECT_EQ(*environ_text, *file::read_text("/proc/self/environ"));
    // Two empty results would compare equal as well; this line shows that content was read in
    // spite of the reported length of 0.
    EXPECT_FALSE(environ_text->empty());
}

TEST(AtomicWrite, FailuresCarryTheOsErrorAsTheirCause) {
    TempDir dir;
    auto r = file::write_atomic({dir.path() / "no" / "x", dir.path() / "no" / "x.tmp"}, "{}");
    ASSERT_FALSE(r);
    // cause() is the failure beneath the added context. It is an error too, so it can be rendered
    // and asked for its errno.
    EXPECT_EQ(r.error().cause().render(), "No such file or directory");
    EXPECT_EQ(r.error().cause().os_error(), ENOENT);
}

TEST(AtomicWrite, RefusesALinkAtTheTemporaryPath) {
    TempDir dir;
    const fs::path elsewhere = dir.path() / "elsewhere", temp = dir.path() / "x.tmp";
    write_file(elsewhere, "keep");
    // The link sits where the temporary file is to be created. A write that followed it would put
    // "new" into the other file, so that file must keep its text and the final path must not
    // appear.
    fs::create_symlink(elsewhere, temp);
    EXPECT_FALSE(file::write_atomic({dir.path() / "x", temp}, "new"));
    EXPECT_EQ(orvik::testing::read_file(elsewhere), "keep");
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
}

TEST(WriteFile, CreatesTruncatesAndRefusesAnExistingPathWhenExclusive) {
    TempDir dir;
    const fs::path p = dir.path() / "f";
    ASSERT_TRUE(file::write_file(p, "longer text"));
    // The second text is shorter to show truncation: without it the file would read "shortr text".
    ASSERT_TRUE(file::write_file(p, std::string_view("short")));
    EXPECT_EQ(orvik::testing::read_file(p), "short");

    const fs::path fresh = dir.path() / "fresh";
    // With exclusive set, the first call creates the file and the second fails on the same path,
    // leaving the first content in place.
    const file::Create private_new{.mode = fs::perms::owner_read | fs::perms::owner_write, .exclusive = true};
    ASSERT_TRUE(file::write_file(fresh, "secret\n", private_new));
    EXPECT_EQ(mode_of(fresh), 0600u);
    auto again = file::write_file(fresh, "other", private_new);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().render(), "File exists");
    EXPECT_EQ(orvik::testing::read_file(fresh), "secret\n");

    const std::uint8_t bytes[] = {0xFF, 0xD8, 0x00};
    ASSERT_TRUE(file::write_file(p, std::span<const std::uint8_t>(bytes)));
    // The length is given because a plain literal would end at the zero byte and compare two bytes
    // instead of three.
    EXPECT_EQ(orvik::testing::read_file(p), std::string("\xFF\xD8\x00", 3));
}

TEST(ReadFile, ReadsBytesAsTheyAre) {
    TempDir dir;
    // The content is not valid UTF-8 and holds a zero byte; read() has to return both unchanged,
    // where read_text would refuse the file.
    write_file(dir.path() / "bin", std::string("\xff\x00x", 3));
    EXPECT_EQ(*file::read(dir.path() / "bin"), std::string("\xff\x00x", 3));
    EXPECT_EQ(file::read(dir.path() / "absent").error().os_error(), ENOENT);
}

TEST(PrivateDir, CreatesPrivateDirectoryAndTightensOurOwn) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "nested" / "private-test";
    // The parent "nested" does not exist yet, so the call has to create it as well.
    ASSERT_TRUE(file::create_private_dir(dir));
    EXPECT_EQ(mode_of(dir), 0700u);

    // A directory that is already ours is accepted with too wide a mode and brought back to 0700.
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    ASSERT_TRUE(file::create_private_dir(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(PrivateDir, RefusesLinksFilesAndForeignDirectories) {
    TempDir tmp;
    const fs::path target = tmp.path() / "elsewhere";
    fs::create_directory(target);
    // Set explicitly so that the umask has no say. A chmod that went through the link would turn
    // 0755 into 0700, which the check on the target would show.
    fs::permissions(target, fs::perms(0755));
    const fs::path link = tmp.path() / "private-link";
    fs::create_directory_symlink(target, link);
    auto r = file::create_private_dir(link);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().render().find("is not a directory"), std::string::npos) << r.error();
    EXPECT_EQ(mode_of(target), 0755u);  // the link's target was left alone

    // The variable does not get in the way of file:: below, because name lookup before ::
    // considers namespaces and types but not variables.
    const fs::path file = tmp.path() / "private-file";
    write_file(file, "x");
    EXPECT_FALSE(file::create_private_dir(file));

    fs::path foreign;
    // Giving a directory to another user with chown takes root. Without root, a directory that
    // already belongs to someone else has to serve.
    if (::geteuid() == 0) {
        foreign = tmp.path() / "private-foreign";
        fs::create_directory(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(foreign.c_str(), 0777), 0);
    } else {
        foreign = "/";  // owned by root; never changed by a refused check
    }
    r = file::create_private_dir(foreign);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().render().find("belongs to another user"), std::string::npos) << r.error();
    // The mode is compared for the directory made above, whose 0777 is known; a refusal must come
    // before any tightening.
    if (::geteuid() == 0) {
        EXPECT_EQ(mode_of(foreign), 0777u);
    }
}
