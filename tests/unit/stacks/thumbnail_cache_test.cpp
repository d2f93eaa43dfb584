/*
 * Exercises the per-project thumbnail store through its write, read, exists, list and remove
 * calls. A written picture lands as `<id>.jpg` in the `thumbnails` folder, with its capture time
 * beside it in `<id>.json`; a `thumbnail.jpg` in the project's own folder is the fallback when no
 * cached picture exists. Several tests plant files in those two places by hand, then check both
 * what the calls return and what is left on disk.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "core/json.hpp"
#include "stacks/paths.hpp"
#include "stacks/thumbnail_cache.hpp"
#include "support/files.hpp"
#include "support/test_env.hpp"

using namespace orvik;
namespace fs = std::filesystem;
namespace tc = orvik::thumbnail_cache;

namespace {

using orvik::testing::read_text;

// Only the first three bytes mark the data as a JPEG; the rest is filler, so tests tell pictures
// apart by size or fill value. The `min` keeps the copy inside a vector shorter than three bytes.
std::vector<std::uint8_t> jpeg(std::size_t size = 8, std::uint8_t fill = 0x11) {
    std::vector<std::uint8_t> b(size, fill);
    const std::uint8_t magic[] = {0xFF, 0xD8, 0xFF};
    std::copy_n(magic, std::min<std::size_t>(3, size), b.begin());
    return b;
}

// Parent folders come first because an ofstream does not create them. The stream is a temporary,
// so the file is flushed and closed when the statement ends, before a test reads it back.
void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class ThumbnailTest : public orvik::testing::AppTest {
protected:
    // The `thumbnails` part is only appended to the path, not created here, so tests can assert
    // that a refused write left no folder behind.
    fs::path dir() const { return *paths::data_dir(app_) / "thumbnails"; }
    fs::path legacy(const std::string& id) const { return *paths::project_dir(app_, id) / "thumbnail.jpg"; }
};

}  // namespace

// The table pins the order of the checks as well as their texts: empty, then size, then the JPEG
// marker. The last case breaks both of the later rules and must report the size. Three marker
// bytes alone are refused, four bytes are enough.
TEST_F(ThumbnailTest, PictureRuleAndItsOrder) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::optional<std::string> problem;
    };
    // Just the third byte differs from a valid picture, which shows that the marker is compared in
    // full.
    std::vector<std::uint8_t> not_jpeg = jpeg(16);
    not_jpeg[2] = 0xFE;
    const Case cases[] = {
        {{}, "empty body"},
        {jpeg(3), "thumbnail is not a JPEG"},
        {jpeg(4), std::nullopt},
        {not_jpeg, "thumbnail is not a JPEG"},
        {jpeg(tc::kMaxBytes), std::nullopt},
        {jpeg(tc::kMaxBytes + 1), "thumbnail is larger than 2 MB"},
        {std::vector<std::uint8_t>(tc::kMaxBytes + 1, 0), "thumbnail is larger than 2 MB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tc::bytes_problem(c.bytes), c.problem) << c.bytes.size();
        auto w = tc::write(app_, "p1", c.bytes, std::nullopt);
        if (c.problem) {
            ASSERT_FALSE(w);
            EXPECT_EQ(w.error().render(), *c.problem);
        } else {
            ASSERT_TRUE(w) << w.error();
            EXPECT_EQ(tc::read(app_, "p1")->bytes, c.bytes);
            // Clearing the folder after each accepted picture makes the next write create it
            // again, and lets the final check speak for the refused cases that follow.
            fs::remove_all(dir());
        }
    }
    // Refused pictures touch nothing.
    EXPECT_FALSE(fs::exists(dir()));
}

// An id has 1 to 128 characters from ASCII letters, digits, `_` and `-`. At 129 it is refused, and
// since dots and slashes are out, `..` or `a/b` cannot lead a path out of the folder.
TEST_F(ThumbnailTest, IdRule) {
    const std::string ok128(128, 'a');
    for (std::string id : {ok128, std::string("Az09_-"), std::string("x")}) EXPECT_TRUE(tc::is_safe_id(id)) << id;
    for (std::string id : {ok128 + "a", std::string(""), std::string("a.b"), std::string("a/b"),
                           std::string("\xC3\xA9"), std::string("a b"), std::string("..")}) {
        EXPECT_FALSE(tc::is_safe_id(id)) << id;
        // Picture and time are both valid here, so the id is the only possible reason for the
        // refusal.
        auto w = tc::write(app_, id, jpeg(), "2024-01-01T00:00:00Z");
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().render(), "invalid project id");
        EXPECT_FALSE(tc::read(app_, id));
        EXPECT_FALSE(tc::exists(app_, id));
    }
    EXPECT_FALSE(fs::exists(dir()));
}

// The rule looks at length and characters, not at the calendar: 40 ones pass and 41 fail.
// Whitespace around the value is trimmed, but a space inside it, or a lowercase `t` or `z`, makes
// it invalid.
TEST_F(ThumbnailTest, CaptureTimeIsTrimmedCheckedAndNeverLeftStale) {
    for (auto [in, want] : std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
             {"2024-01-02T03:04:05.123+01:00", "2024-01-02T03:04:05.123+01:00"},
             {" \t2024-01-02T03:04:05Z\n", "2024-01-02T03:04:05Z"},
             {std::string(40, '1'), std::string(40, '1')},
             {std::string(41, '1'), std::nullopt},
             {"2024-01-02t03:04:05z", std::nullopt},
             {"   ", std::nullopt},
             {"2024 01", std::nullopt},
         })
        EXPECT_EQ(tc::clean_captured_at(in), want) << in;

    ASSERT_TRUE(tc::write(app_, "p1", jpeg(), "  2024-01-02T03:04:05Z  "));
    EXPECT_EQ(read_text(dir() / "p1.json"), R"({"captured_at":"2024-01-02T03:04:05Z"})");
    EXPECT_EQ(tc::read(app_, "p1")->captured_at, "2024-01-02T03:04:05Z");

    // A capture time that fails the rule still stores the picture, and drops the old time.
    ASSERT_TRUE(tc::write(app_, "p1", jpeg(9), "2024-01-02t03:04:05z"));
    // The first write left this file. If it stayed, the new picture would be shown with the old
    // picture's time.
    EXPECT_FALSE(fs::exists(dir() / "p1.json"));
    auto r = tc::read(app_, "p1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bytes, jpeg(9));
    EXPECT_EQ(r->captured_at, std::nullopt);

    // Puts the metadata file back first, so its absence below can only come from the write without
    // a time.
    ASSERT_TRUE(tc::write(app_, "p1", jpeg(), "2024-01-02T03:04:05Z"));
    ASSERT_TRUE(tc::write(app_, "p1", jpeg(), std::nullopt));
    EXPECT_FALSE(fs::exists(dir() / "p1.json"));
}

// Broken metadata must not cost the user the picture: each read still succeeds and just lacks the
// time. The cases cover bad syntax, a missing member, a wrong type, a failed time rule, a repeated
// key and an array.
TEST_F(ThumbnailTest, InvalidMetadataMeansNoCaptureTime) {
    ASSERT_TRUE(tc::write(app_, "p1", jpeg(), std::nullopt));
    for (std::string meta : {R"(not json)", R"({})", R"({"captured_at": 5})", R"({"captured_at": "yesterday"})",
                             R"({"captured_at": "1", "captured_at": "2"})", R"(["2024-01-01T00:00:00Z"])"}) {
        // Opening truncates, so each text fully replaces the one before, and the temporary stream
        // is closed before the read.
        std::ofstream(dir() / "p1.json") << meta;
        auto r = tc::read(app_, "p1");
        ASSERT_TRUE(r) << meta;
        EXPECT_EQ(r->captured_at, std::nullopt) << meta;
    }
    // Unknown members are ignored, and the time is trimmed on reading too, so a hand-edited file
    // still works.
    std::ofstream(dir() / "p1.json") << R"({"other": [1], "captured_at": " 2024-01-01T00:00:00Z "})";
    EXPECT_EQ(tc::read(app_, "p1")->captured_at, "2024-01-01T00:00:00Z");
}

TEST_F(ThumbnailTest, LegacyPicturesAreReadListedButNeverRemoved) {
    const auto old_pic = jpeg(12, 0x22);
    write_file(legacy("old"), old_pic);
    write_file(legacy("both"), old_pic);
    ASSERT_TRUE(tc::write(app_, "both", jpeg(), "2024-01-01T00:00:00Z"));

    auto r = tc::read(app_, "old");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bytes, old_pic);
    EXPECT_EQ(r->captured_at, std::nullopt);
    EXPECT_TRUE(tc::exists(app_, "old"));
    // Removal acts on the cache folder alone, so a project with just the legacy picture still has
    // one afterwards.
    tc::remove(app_, "old");
    EXPECT_TRUE(tc::exists(app_, "old"));
    EXPECT_TRUE(fs::exists(legacy("old")));

    EXPECT_EQ(tc::read(app_, "both")->bytes, jpeg());
    auto listed = tc::list(app_);
    // `both` has a picture in each place yet is listed once, with the cached time.
    EXPECT_EQ(listed, (std::vector<tc::CacheEntry>{{"both", "2024-01-01T00:00:00Z"}, {"old", std::nullopt}}));
    EXPECT_EQ(json::compact(tc::to_json(listed[1])), R"({"id":"old","captured_at":null})");

    tc::remove(app_, "both");
    EXPECT_FALSE(fs::exists(dir() / "both.jpg"));
    EXPECT_FALSE(fs::exists(dir() / "both.json"));
    // With the cached copy gone, the legacy picture that it was hiding shows again.
    EXPECT_EQ(tc::read(app_, "both")->bytes, old_pic);
    EXPECT_FALSE(tc::exists(app_, "none"));
    EXPECT_FALSE(tc::read(app_, "none"));
}

// A name counts only if it ends in lowercase `.jpg` and the rest is a safe id: `e.f.jpg` fails on
// the dot in `e.f`, `D.JPG` on its case. The same id rule applies to legacy project folders, hence
// `bad.id`.
TEST_F(ThumbnailTest, ListTakesOnlyCachedPicturesWithSafeIds) {
    ASSERT_TRUE(tc::write(app_, "a", jpeg(), std::nullopt));
    for (const char* name : {"b.json", "c.jpg.123.tmp", ".jpg", "D.JPG", "e.f.jpg", "g h.jpg", "x.jpeg"})
        write_file(dir() / name, jpeg());
    fs::create_directories(dir() / "dir.jpg");  // a picture that cannot be read is listed without a time
    fs::create_directories(*paths::projects_root_dir(app_) / "bad.id");
    write_file(*paths::projects_root_dir(app_) / "bad.id" / "thumbnail.jpg", jpeg());

    auto listed = tc::list(app_);
    std::sort(listed.begin(), listed.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
    EXPECT_EQ(listed, (std::vector<tc::CacheEntry>{{"a", std::nullopt}, {"dir", std::nullopt}}));
}

// Bytes this process has read so far (every read(2) of every thread).
std::uint64_t bytes_read_so_far() {
    // Linux lists one `name: value` pair per line here, so each extraction takes a pair and the
    // name keeps its colon. The result is 0 if the file cannot be read.
    std::ifstream io("/proc/self/io");
    std::string name;
    std::uint64_t value = 0;
    while (io >> name >> value)
        if (name == "rchar:") return value;
    return 0;
}

// Each picture has the largest allowed size, so reading even one in full would reach the bound
// checked at the end.
TEST_F(ThumbnailTest, ListingReadsCaptureTimesNotPictures) {
    constexpr int kPictures = 8;
    for (int i = 0; i < kPictures; ++i)
        ASSERT_TRUE(
            tc::write(app_, fmt::format("p{}", i), jpeg(tc::kMaxBytes), fmt::format("2024-05-0{}T12:00:00Z", i + 1)));
    const std::uint64_t before = bytes_read_so_far();
    auto listed = tc::list(app_);
    const std::uint64_t read = bytes_read_so_far() - before;
    ASSERT_EQ(listed.size(), std::size_t{kPictures});
    // The digit in the id gives the expected day: `p3` was written with i = 3, so it must carry
    // 2024-05-04. This works for at most nine pictures, as both id and day use a single digit.
    for (const auto& e : listed)
        EXPECT_EQ(e.captured_at, fmt::format("2024-05-0{}T12:00:00Z", e.id[1] - '0' + 1)) << e.id;
    EXPECT_LT(read, std::uint64_t{tc::kMaxBytes})
        << "a listing of " << kPictures << " pictures of 2 MiB read " << read << " bytes";
}

TEST_F(ThumbnailTest, FailedWritesKeepTheOldPictureAndLeaveNoTemporary) {
    ASSERT_TRUE(tc::write(app_, "p1", jpeg(), "2024-01-01T00:00:00Z"));

    // A directory where the picture belongs: the rename fails.
    fs::create_directories(dir() / "p2.jpg" / "keep");
    auto r = tc::write(app_, "p2", jpeg(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outer(), "rename " + (dir() / "p2.jpg").string());
    // The picture is written under a temporary name and then renamed, so a failed rename must also
    // clean that file up.
    for (const auto& e : fs::directory_iterator(dir())) EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
    EXPECT_TRUE(fs::is_directory(dir() / "p2.jpg" / "keep"));
    EXPECT_EQ(tc::read(app_, "p1")->captured_at, "2024-01-01T00:00:00Z");

    // A directory where the metadata belongs: the new picture stays, the error is reported.
    fs::remove(dir() / "p1.json");
    fs::create_directories(dir() / "p1.json" / "keep");
    auto m = tc::write(app_, "p1", jpeg(20), "2024-02-02T00:00:00Z");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().outer(), "write " + (dir() / "p1.json").string());
    // The picture is stored before the metadata, so a caller that gets this error must not assume
    // that nothing changed.
    EXPECT_EQ(tc::read(app_, "p1")->bytes, jpeg(20));

    // A regular file where the thumbnails directory belongs.
    fs::remove_all(dir());
    write_file(dir(), jpeg());
    auto d = tc::write(app_, "p1", jpeg(), std::nullopt);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().render(), "mkdir -p " + dir().string() + ": Not a directory");
}
