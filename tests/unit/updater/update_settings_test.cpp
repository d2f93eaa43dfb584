// The update settings file: its exact bytes, reading with defaults and one warning for an
// invalid file, staging, the auto-download command and its error text.

#include "updater/update_settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/file.hpp"
#include "core/log.hpp"
#include "core/testing.hpp"
#include "support/test_env.hpp"

namespace orvik::updater::settings {
namespace {

namespace fs = std::filesystem;

// The fixture works on the settings path that file(app_) gives, so put, contents and the functions
// under test meet on one real file.
class UpdateSettingsTest : public testing::AppTest {
protected:
    fs::path path() { return *file(app_); }
    // The folder may not exist yet, so it is created before the write. A failed ASSERT in here
    // leaves only put, not the calling test.
    void put(std::string_view text) {
        fs::create_directories(path().parent_path());
        ASSERT_TRUE(file::write_file(path(), text));
    }
    // A failed read becomes a marker text, so the comparison fails with a readable message instead
    // of touching a missing value.
    std::string contents() { return file::read(path()).value_or("<missing>"); }
    static std::size_t warnings(const log::Capture& c) {
        std::size_t n = 0;
        for (const auto& l : c.lines()) n += l.find("update settings unreadable — using defaults") != std::string::npos;
        return n;
    }
};

TEST(UpdateSettingsForm, FileAndCommandBytes) {
    // The file form is indented by two spaces, keeps this member order, writes an absent staged
    // version as null and ends without a newline.
    EXPECT_EQ(render_file({}), "{\n  \"auto_download\": true,\n  \"staged\": null\n}");
    EXPECT_EQ(render_file({false, "0.0.70"}), "{\n  \"auto_download\": false,\n  \"staged\": \"0.0.70\"\n}");
    EXPECT_EQ(json::compact(to_json({})), R"({"auto_download":true,"staged":null})");
    EXPECT_EQ(json::compact(to_json({false, "1.2.3-beta.1+build.5"})),
              R"({"auto_download":false,"staged":"1.2.3-beta.1+build.5"})");
}

TEST_F(UpdateSettingsTest, NoFileGivesDefaultsSilently) {
    log::Capture capture;
    EXPECT_EQ(get_update_settings(app_), UpdateSettings{});
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_FALSE(fs::exists(path()));
}

TEST_F(UpdateSettingsTest, ValidFilesAndTheirDefaults) {
    struct Case {
        const char* text;
        UpdateSettings want;
    };
    // A member left out takes its default on its own: the second text names only staged, so
    // auto_download stays true. Null means no staged version, and unknown members are ignored.
    const Case cases[] = {
        {"{}", {}},
        {R"({"staged":"0.0.70"})", {true, "0.0.70"}},
        {R"(  { "auto_download" : false , "staged" : null }  )", {false, std::nullopt}},
        {R"({"auto_download":false,"staged":null,"extra":[1,{"a":2}]})", {false, std::nullopt}},
        {"{\n  \"auto_download\": false,\n  \"staged\": \"0.0.71\"\n}", {false, "0.0.71"}},
    };
    for (const auto& c : cases) {
        put(c.text);
        log::Capture capture;
        EXPECT_EQ(read(app_), c.want) << c.text;
        EXPECT_EQ(warnings(capture), 0u) << c.text;
    }
}

TEST_F(UpdateSettingsTest, InvalidFilesGiveDefaultsWithOneWarningPerRead) {
    // One bad member discards the whole file: the first text has a valid staged version, yet the
    // result is the plain defaults. Trailing text, a repeated member, an array in place of the
    // object and cut-off JSON count as invalid too.
    const char* cases[] = {
        R"({"auto_download":"yes","staged":"0.0.70"})",
        "",
        R"({"auto_download":false,"staged":"0.0.70"} x)",
        R"({"auto_download":false,"auto_download":false})",
        R"({"staged":7})",
        "[true, \"0.0.70\", 3]",
        "{\"auto_download\":tru",
        "null",
    };
    for (const char* text : cases) {
        put(text);
        log::Capture capture;
        EXPECT_EQ(read(app_), UpdateSettings{}) << text;
        EXPECT_EQ(read(app_), UpdateSettings{}) << text;
        // Two reads give two warnings, so the message isn't held back after its first use.
        EXPECT_EQ(warnings(capture), 2u) << text;
        const auto lines = capture.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("path=" + path().string()), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("err="), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find("struct struct"), std::string::npos) << lines[0];
        EXPECT_EQ(contents(), text);  // left as it is
    }
}

TEST_F(UpdateSettingsTest, StagingKeepsTheChoiceAndDropsOtherMembers) {
    put(R"({"auto_download":false,"staged":null,"third":true})");
    EXPECT_EQ(read(app_), (UpdateSettings{false, std::nullopt}));
    // The setter reads the file, replaces staged and writes the whole form again, which keeps
    // auto_download false and loses "third".
    auto staged = set_staged(app_, "0.0.71");
    ASSERT_TRUE(staged) << staged.error().render();
    EXPECT_EQ(*staged, (UpdateSettings{false, "0.0.71"}));
    EXPECT_EQ(contents(), "{\n  \"auto_download\": false,\n  \"staged\": \"0.0.71\"\n}");
    ASSERT_TRUE(set_staged(app_, std::nullopt));
    EXPECT_EQ(contents(), "{\n  \"auto_download\": false,\n  \"staged\": null\n}");
}

TEST_F(UpdateSettingsTest, StagingOverAnInvalidFileWritesTheDefaultChoice) {
    // The closing brace is missing, so the false in the text is not taken over and the write puts
    // the default true in its place.
    put(R"({"auto_download":false,"staged":"0.0.70")");
    auto staged = set_staged(app_, "0.0.72");
    ASSERT_TRUE(staged);
    EXPECT_EQ(contents(), "{\n  \"auto_download\": true,\n  \"staged\": \"0.0.72\"\n}");
}

TEST_F(UpdateSettingsTest, AutoDownloadOnAMissingFileCreatesFolderAndFile) {
    ASSERT_FALSE(fs::exists(path().parent_path()));
    auto s = set_auto_download_updates(app_, false);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(json::compact(to_json(*s)), R"({"auto_download":false,"staged":null})");
    EXPECT_EQ(contents(), "{\n  \"auto_download\": false,\n  \"staged\": null\n}");
    // Written whole by a rename: no temporary file stays beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(path().parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(UpdateSettingsTest, AnUnwritableFolderAnswersWriteWithThePathOnly) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    put("{}");
    // Mode 0555 still lets the file be read but no entry be created in the folder, so the write
    // fails. Write permission comes back before the assertions, since a failed ASSERT leaves the
    // test and the folder must remain removable.
    ASSERT_EQ(::chmod(path().parent_path().c_str(), 0555), 0);
    auto s = set_auto_download_updates(app_, false);
    ::chmod(path().parent_path().c_str(), 0755);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "write " + path().string());
    EXPECT_EQ(contents(), "{}");  // the old file is whole

    auto staged_err = [&] {
        ::chmod(path().parent_path().c_str(), 0555);
        auto r = set_staged(app_, "0.0.70");
        ::chmod(path().parent_path().c_str(), 0755);
        return r;
    }();
    ASSERT_FALSE(staged_err);
    // outer gives the outermost context alone, while render also includes the system's cause; the
    // command's error above carries just the first.
    EXPECT_EQ(staged_err.error().outer(), "write " + path().string());
    EXPECT_NE(staged_err.error().render().find("Permission denied"), std::string::npos);
}

TEST_F(UpdateSettingsTest, AFolderInTheWayAnswersCreate) {
    // Two levels above the file. A plain file at this place stops the settings folder from being
    // created, and the error names the wanted folder, not the file that blocks it.
    const fs::path data = path().parent_path().parent_path();
    fs::create_directories(data.parent_path());
    ASSERT_TRUE(file::write_file(data, "not a folder"));
    auto s = set_auto_download_updates(app_, true);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "create " + path().parent_path().string());
}

}  // namespace
}  // namespace orvik::updater::settings
