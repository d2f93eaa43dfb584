// The thumbnail routes over real sockets: save, fetch and list, with the cache on disk.

#include "control_server/supervisor_server.hpp"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "stacks/paths.hpp"
#include "support/control_server_env.hpp"
#include "support/files.hpp"

namespace orvik::supervisor_server {
namespace {

namespace fs = std::filesystem;
using testing::RawAnswer;

// A JPEG-looking body of n bytes: FF D8 FF then a pattern.
std::string jpeg(std::size_t n, char fill = 'j') {
    // Starts as n copies of fill, then the first bytes are overwritten with the JPEG prefix:
    // jpeg(4) is FF D8 FF 6A. The i < n test keeps an n below 3 inside the string, which then
    // holds only part of the prefix.
    std::string s(n, fill);
    for (std::size_t i = 0; i < n && i < 3; ++i) s[i] = "\xFF\xD8\xFF"[i];
    return s;
}

// Adds the cache path and a save call to the server fixture. Tests reach the disk through cache()
// and the routes through call(), so each side can be used to check the other.
class ThumbnailRoutesTest : public testing::ControlServerTest {
protected:
    // Only works out the path and creates nothing; a test that needs the directory before the
    // first save has to make it.
    fs::path cache() { return *paths::data_dir(app_) / "thumbnails"; }
    // The id is joined to the path without escaping here, which lets a test pass slashes, dots and
    // percent signs. Each entry of extra is one whole header line, name and value together.
    RawAnswer save(const std::string& id, const std::string& body, const std::vector<std::string>& extra = {}) {
        return call("POST", "/save_thumbnail/" + id, body, extra);
    }
};

TEST_F(ThumbnailRoutesTest, SavedImagesComeBackWithTheirCaptureTime) {
    const std::string first = jpeg(100, 'a');
    // The header name is in capitals and the value has spaces around it; the fetch below must give
    // the time back trimmed.
    EXPECT_EQ(save("p1", first, {"X-ORVIK-CAPTURED-AT:  2024-05-01T12:00:00Z "}).body, R"({"ok":true})");
    // The query string must not take part in matching the project id.
    RawAnswer got = call("GET", "/project_thumbnail/p1?size=small");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, first);
    EXPECT_EQ(got.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(got.header("Content-Length"), "100");
    EXPECT_EQ(got.header("cache-control"), "no-cache");
    EXPECT_EQ(got.header("x-orvik-captured-at"), "2024-05-01T12:00:00Z");
    // Looking headers up by name says nothing of their order. The raw text pins it: these two come
    // last, right before the blank line that ends the headers.
    EXPECT_TRUE(got.raw.find("\r\ncache-control: no-cache\r\nx-orvik-captured-at: 2024-05-01T12:00:00Z\r\n\r\n") !=
                std::string::npos)
        << got.raw.substr(0, 300);
    EXPECT_EQ(call("GET", "/thumbnails?x=1").body,
              R"({"thumbnails":[{"captured_at":"2024-05-01T12:00:00Z","id":"p1"}]})");

    // A capture time the cache does not take stores the image and drops the earlier time.
    const std::string second = jpeg(50, 'b');
    // The first save left a valid time for p1, so the null in the list below shows that this time
    // was removed and not carried over to the new image.
    EXPECT_EQ(save("p1", second, {"x-orvik-captured-at: yesterday"}).status, 200);
    got = call("GET", "/project_thumbnail/p1");
    EXPECT_EQ(got.body, second);
    EXPECT_EQ(got.header("x-orvik-captured-at"), std::nullopt);
    EXPECT_EQ(call("GET", "/thumbnails").body, R"({"thumbnails":[{"captured_at":null,"id":"p1"}]})");

    // The first matching header counts.
    EXPECT_EQ(
        save("p1", second, {"x-orvik-captured-at: 2024-05-01T12:00:00.123+02:00", "X-Orvik-Captured-At: 1"}).status,
        200);
    // The fraction and the +02:00 offset come back as sent, with no conversion to UTC.
    EXPECT_EQ(call("GET", "/project_thumbnail/p1").header("x-orvik-captured-at"), "2024-05-01T12:00:00.123+02:00");

    // A save needs no project; the list shows it.
    EXPECT_EQ(save("no-such-project", jpeg(4)).status, 200);
    // A search and not a full comparison, since p1 is in the list as well.
    EXPECT_NE(call("GET", "/thumbnails").body.find(R"({"captured_at":null,"id":"no-such-project"})"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(*paths::project_dir(app_, "no-such-project")));
}

TEST_F(ThumbnailRoutesTest, LegacyImageIsFetchedAndListedWithoutTime) {
    const std::string legacy = jpeg(20, 'l');
    // Written straight into the project's directory, past the save route, so the cache holds
    // nothing for this id and the fetch has to find the image there.
    testing::write_file(*paths::project_dir(app_, "old") / "thumbnail.jpg", legacy);
    const RawAnswer got = call("GET", "/project_thumbnail/old");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, legacy);
    EXPECT_EQ(got.header("cache-control"), "no-cache");
    EXPECT_EQ(got.header("x-orvik-captured-at"), std::nullopt);
    EXPECT_EQ(call("GET", "/thumbnails").body, R"({"thumbnails":[{"captured_at":null,"id":"old"}]})");
}

TEST_F(ThumbnailRoutesTest, SaveRefusals) {
    struct Case {
        std::string id;
        std::string body;
        int status;
        std::string answer;
    };
    // Limits come in pairs: ids of 128 and 129 characters, bodies of 2097152 bytes (2 * 1024 *
    // 1024) and one more. The three prefix bytes alone are not enough for a JPEG. The last row
    // breaks two rules and shows that the id is checked before the body.
    const std::vector<Case> cases = {
        {std::string(128, 'a'), jpeg(10), 200, R"({"ok":true})"},
        {std::string(129, 'a'), jpeg(10), 400, R"({"error":"invalid project id"})"},
        {"", jpeg(10), 400, R"({"error":"invalid project id"})"},
        {"a.b", jpeg(10), 400, R"({"error":"invalid project id"})"},
        {"a/b", jpeg(10), 400, R"({"error":"invalid project id"})"},
        {"..", jpeg(10), 400, R"({"error":"invalid project id"})"},
        {"bad-id%2F", jpeg(10), 400, R"({"error":"invalid project id"})"},
        {"exact", jpeg(2097152), 200, R"({"ok":true})"},
        {"over", jpeg(2097153), 400, R"({"error":"thumbnail is larger than 2 MB"})"},
        {"short", "\xFF\xD8\xFF", 400, R"({"error":"thumbnail is not a JPEG"})"},
        {"png", "\x89PNG\r\n", 400, R"({"error":"thumbnail is not a JPEG"})"},
        {"empty", "", 400, R"({"error":"empty body"})"},
        {"a.b", "", 400, R"({"error":"invalid project id"})"},
    };
    for (const auto& c : cases) {
        const RawAnswer a = save(c.id, c.body);
        EXPECT_EQ(a.status, c.status) << c.id.substr(0, 20) << "\n" << a.raw.substr(0, 300);
        EXPECT_EQ(a.body, c.answer) << c.id.substr(0, 20);
        // Fetching under the same id shows what the save left behind. No refused id is saved
        // successfully in another row, so a 404 means that the refusal stored nothing.
        const RawAnswer got = call("GET", "/project_thumbnail/" + c.id);
        if (c.status == 200) {
            EXPECT_EQ(got.body, c.body) << c.id.substr(0, 20);
        } else {
            EXPECT_EQ(got.status, 404) << c.id.substr(0, 20);
        }
    }
}

TEST_F(ThumbnailRoutesTest, FailedWriteLeavesNoTemporaryFileAndKeepsNothingHalfDone) {
    // The target name is taken by a directory: the rename fails after the temporary file
    // was written.
    fs::create_directories(cache() / "blocked.jpg" / "inside");
    const RawAnswer a = save("blocked", jpeg(64));
    EXPECT_EQ(a.status, 500) << a.raw;
    EXPECT_TRUE(a.body.starts_with(R"({"error":"write thumbnail: rename )" + (cache() / "blocked.jpg").string() + ": "))
        << a.body;
    // The system's error, with its number.
    EXPECT_TRUE(a.body.ends_with(": Is a directory (os error 21)\"}")) << a.body;
    for (const auto& e : fs::directory_iterator(cache())) {
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    }

    // A regular file where the cache directory belongs: the answer names the directory that
    // could not be made.
    fs::rename(cache(), cache().string() + ".moved");
    // With the directory moved aside, its name is free for a plain file, and the save fails before
    // it has anywhere to write.
    testing::write_file(cache(), "not a directory");
    const RawAnswer no_dir = save("p1", jpeg(64));
    EXPECT_EQ(no_dir.status, 500) << no_dir.raw;
    EXPECT_EQ(no_dir.body,
              R"({"error":"write thumbnail: mkdir -p )" + cache().string() + R"x(: Not a directory (os error 20)"})x");
    // The file has to go first: a directory cannot be renamed onto a regular file. The steps below
    // need the real directory back.
    fs::remove(cache());
    fs::rename(cache().string() + ".moved", cache());

    // An earlier image stays when the cache directory cannot be written.
    const std::string kept = jpeg(30, 'k');
    ASSERT_EQ(save("p1", kept).status, 200);
    if (::geteuid() != 0) {  // root writes anyway
        // Without the write bit no new file can be created, while files already in the directory
        // can still be read.
        fs::permissions(cache(), fs::perms::owner_read | fs::perms::owner_exec);
        const RawAnswer refused = save("p1", jpeg(40));
        // Put back before the checks, so that whatever they find, the later steps have a usable
        // directory.
        fs::permissions(cache(), fs::perms::owner_all);
        EXPECT_EQ(refused.status, 500);
        EXPECT_TRUE(refused.body.starts_with(R"({"error":"write thumbnail: write )")) << refused.body;
        EXPECT_TRUE(refused.body.ends_with(": Permission denied (os error 13)\"}")) << refused.body;
        EXPECT_EQ(call("GET", "/project_thumbnail/p1").body, kept);
        for (const auto& e : fs::directory_iterator(cache())) {
            EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
        }
    }
}

// Each picture comes with its own capture time: however the saves interleave, one whole
// picture is stored, and the stored time is that picture's.
TEST_F(ThumbnailRoutesTest, ConcurrentSavesLeaveOneWholeImage) {
    // Both bodies have the same length and differ only in their fill, so a mixture of the two
    // would show up in the comparison of contents but not in the size.
    const std::string a = jpeg(300000, 'a');
    const std::string b = jpeg(300000, 'b');
    const std::string a_time = "2024-05-01T12:00:00Z";
    const std::string b_time = "2024-05-02T12:00:00Z";
    for (int round = 0; round < 40; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            // i is captured by value because the loop goes on changing it. The references stay
            // valid because the threads are joined within the round. Even numbers send a and odd
            // ones b, four saves of each per round.
            threads.emplace_back([&, i] {
                const bool first = i % 2 == 0;
                EXPECT_EQ(save("same", first ? a : b, {"X-ORVIK-CAPTURED-AT: " + (first ? a_time : b_time)}).status,
                          200);
            });
        }
        for (auto& t : threads) t.join();
        const RawAnswer got = call("GET", "/project_thumbnail/same");
        ASSERT_TRUE(got.body == a || got.body == b) << "round " << round;
        // Picking the expected time by the body that was stored catches an image from one save
        // paired with the time from another.
        ASSERT_EQ(got.header("x-orvik-captured-at"), got.body == a ? a_time : b_time) << "round " << round;
    }
    for (const auto& e : fs::directory_iterator(cache())) {
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    }
}

}  // namespace
}  // namespace orvik::supervisor_server
