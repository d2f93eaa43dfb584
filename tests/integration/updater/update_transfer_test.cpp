// The resumable transfer against the release-server stand-in: one attempt for every status
// and Content-Range case, and the retry loop with resumption, back-off and cancellation.

#include "updater/update_transfer.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/text.hpp"
#include "support/files.hpp"
#include "support/release_server.hpp"
#include "support/stack_env.hpp"
#include "support/test_env.hpp"
#include "updater/update_manifest.hpp"

namespace orvik::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

// The matrix below spells this size out in its headers, as in bytes 3000-4999/5000, so a change
// here has to be carried into those rows.
constexpr std::size_t kSize = 5000;

// Random content makes a misplaced byte show: a tail appended at the wrong offset can't match the
// archive by chance.
std::string random_bytes(std::size_t n) {
    std::string s(n, '\0');
    text::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
    return s;
}

// Events as the callback saw them, from any thread.
struct Events {
    // The callback may run on the runtime's threads while a test is reading, so both sides take
    // this lock.
    std::mutex m;
    std::vector<DownloadEvent> all;
    ProgressCallback callback() {
        // Captures this, so the Events object has to outlive each download that was given the
        // callback.
        return [this](const DownloadEvent& e) {
            std::lock_guard lock(m);
            all.push_back(e);
        };
    }
    std::vector<ProgressEvent> progress() {
        std::lock_guard lock(m);
        std::vector<ProgressEvent> out;
        for (const auto& e : all) {
            if (auto* p = std::get_if<ProgressEvent>(&e)) out.push_back(*p);
        }
        return out;
    }
    std::vector<RetryingEvent> retries() {
        std::lock_guard lock(m);
        std::vector<RetryingEvent> out;
        for (const auto& e : all) {
            if (auto* r = std::get_if<RetryingEvent>(&e)) out.push_back(*r);
        }
        return out;
    }
};

// The server and its archive are shared by the suite; the part file, the client and the events
// belong to one test. SetUpTestSuite writes the files before it starts the server on their folder,
// and the teardown goes the other way round.
class TransferTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        archive_ = new std::string(random_bytes(kSize));
        write_file(dir_->path() / "a.tar.gz", *archive_);
        write_file(dir_->path() / "empty.tar.gz", "");
        server_ = new testing::ReleaseServer(dir_->path());
    }
    static void TearDownTestSuite() {
        delete server_;
        delete archive_;
        delete dir_;
    }

    // Makes one attempt without the retry loop. total goes in as what an earlier attempt learnt
    // and comes back as what this one leaves for the next. The empty braces are a cancel token
    // that nobody cancels.
    AttemptOutcome run_attempt(std::optional<std::uint64_t>& total, Duration timeout = 30s,
                               const std::string& name = "a.tar.gz") {
        auto cb = events_.callback();
        return async::block_on(
            async::Runtime::global(),
            attempt(AttemptContext{client_, server_->file_url(name), part_, timeout, total, cb, {}}));
    }

    // An attempt from no earlier total, with the size probe's count and the ceiling given;
    // the events are its own.
    AttemptOutcome run_sized(std::optional<std::uint64_t> hint, std::uint64_t ceiling) {
        events_.all.clear();
        std::optional<std::uint64_t> total;
        auto cb = events_.callback();
        return async::block_on(
            async::Runtime::global(),
            attempt(AttemptContext{client_, server_->file_url("a.tar.gz"), part_, 30s, total, cb, {}, hint, ceiling}));
    }

    // Goes through the whole retry loop, unlike the two helpers above, so it is the one that
    // pauses, resumes and sends retry events.
    Expected<std::uint64_t, TransferFailure> run_download(RetryPolicy policy, async::CancelToken cancel = {}) {
        return async::block_on(
            async::Runtime::global(),
            download(DownloadRequest{client_, server_->file_url("a.tar.gz"), part_, policy, events_.callback()},
                     cancel));
    }

    static testing::TempDir* dir_;
    static std::string* archive_;
    static testing::ReleaseServer* server_;
    testing::TempDir tmp_;
    fs::path part_ = tmp_.path() / "Orvik-0.0.70.tar.gz.part";
    // One client for each test, so host names added to its resolve list don't reach the next test.
    HttpClient client_;
    Events events_;
};
testing::TempDir* TransferTest::dir_ = nullptr;
std::string* TransferTest::archive_ = nullptr;
testing::ReleaseServer* TransferTest::server_ = nullptr;

// What is on disk after an attempt.
enum class Part { whole, kept, empty, absent };

struct Case {
    const char* name;
    std::optional<std::size_t> existing;  // bytes of the archive already in the part file
    json step;
    AttemptOutcome::Kind kind;
    std::string message;  // retryable
    // Tells the retry loop whether the attempt brought bytes that are kept; if so, its next pause
    // is the first one again.
    bool progressed;
    std::uint64_t bytes;   // done
    std::uint16_t status;  // fatal server
    Part part;
    std::optional<std::uint64_t> first_progress;  // downloaded of the first Progress event
    // What the attempt leaves in total. A row that got no usable size ends with none, and the one
    // whose answer says 3000-5999/6000 ends with 6000.
    std::optional<std::uint64_t> total_after;
};

// Each row makes one attempt. With 3000 bytes on disk the request asks for bytes=3000-. A 206 from
// 3000 is appended, so the first progress report is 3000 and the outcome 5000. A 200 means the
// server sent the whole file, so the part file is written anew and the first report is 0. A 206
// from another offset, or from one that can't be read, would join the wrong bytes, so the part
// file is emptied and the next attempt starts over.
TEST_F(TransferTest, StatusAndContentRangeMatrix) {
    using K = AttemptOutcome::Kind;
    const std::optional<std::uint64_t> none;
    // clang-format off: one case per row
    const Case cases[] = {
        {"no part file, 200", none, json::object(), K::done, "", false, kSize, 0, Part::whole, 0, kSize},
        {"3000 bytes, 206 from 3000", 3000, json::object(), K::done, "", false, kSize, 0, Part::whole, 3000, kSize},
        {"3000 bytes, Range ignored", 3000, {{"range", "ignore"}}, K::done, "", false, kSize, 0, Part::whole, 0, kSize},
        {"3000 bytes, 206 from 0", 3000, {{"force_status", 206}, {"from", 0}, {"content_range", "bytes 0-4999/5000"}},
         K::retryable, "the server resumed at an unexpected offset", false, 0, 0, Part::empty, none, none},
        {"3000 bytes, 206 without Content-Range", 3000, {{"content_range", nullptr}}, K::retryable,
         "the server resumed at an unexpected offset", false, 0, 0, Part::empty, none, none},
        {"3000 bytes, 206 with an unreadable Content-Range", 3000, {{"content_range", "bytes 3000/5000"}},
         K::retryable, "the server resumed at an unexpected offset", false, 0, 0, Part::empty, none, none},
        {"3000 bytes, 206 with a total of *", 3000, {{"content_range", "bytes 3000-4999/*"}}, K::done, "", false,
         kSize, 0, Part::whole, 3000, none},
        {"5000 bytes, 416 with the same total", 5000, json::object(), K::done, "", false, kSize, 0, Part::whole, none,
         kSize},
        {"5000 bytes, 416 with another total", 5000, {{"content_range", "bytes */6000"}}, K::retryable,
         "the partial download didn't match the file on the server", false, 0, 0, Part::empty, none, none},
        {"5000 bytes, 416 without Content-Range", 5000, {{"content_range", nullptr}}, K::retryable,
         "the partial download didn't match the file on the server", false, 0, 0, Part::empty, none, none},
        {"no part file, 416 of an empty file", none, {{"force_status", 416}, {"content_range", "bytes */0"}}, K::done,
         "", false, 0, 0, Part::absent, none, 0},
        {"503", 3000, {{"status", 503}}, K::retryable, "the server answered 503", false, 0, 0, Part::kept, none, none},
        {"500", none, {{"status", 500}}, K::retryable, "the server answered 500", false, 0, 0, Part::absent, none, none},
        {"408", 3000, {{"status", 408}}, K::retryable, "the server answered 408", false, 0, 0, Part::kept, none, none},
        {"429", 3000, {{"status", 429}}, K::retryable, "the server answered 429", false, 0, 0, Part::kept, none, none},
        {"404", 3000, {{"status", 404}}, K::fatal, "", false, 0, 404, Part::kept, none, none},
        {"403", none, {{"status", 403}}, K::fatal, "", false, 0, 403, Part::absent, none, none},
        {"204", 3000, {{"status", 204}}, K::fatal, "", false, 0, 204, Part::kept, none, none},
        {"more bytes than announced", 3000, {{"extra", 1}}, K::retryable,
         "received more bytes than the server announced", false, 0, 0, Part::empty, 3000, kSize},
        {"body ends before the announced total", 3000, {{"content_range", "bytes 3000-5999/6000"}}, K::retryable,
         "the connection closed before the file ended", true, 0, 0, Part::whole, 3000, 6000},
        {"redirect then 206", 3000, {{"redirect", "/files/a.tar.gz"}}, K::done, "", false, kSize, 0, Part::whole,
         3000, kSize},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(part_);
        // The bytes are a true prefix of the archive, so an appended tail completes it. A row with
        // all 5000 asks for bytes=5000-, which is answered with 416: with the same total the file
        // is complete and the attempt is done, with 6000 or no total it is emptied.
        if (c.existing) write_file(part_, archive_->substr(0, *c.existing));
        // Setting the script also starts the record of served requests afresh, so served().at(0)
        // below is this row's own request.
        server_->script(json::array({c.step}));
        events_.all.clear();
        std::optional<std::uint64_t> total;
        const AttemptOutcome out = run_attempt(total);
        EXPECT_EQ(out.kind, c.kind) << out.message;
        if (c.kind == K::done) {
            EXPECT_EQ(out.bytes, c.bytes);
        }
        if (c.kind == K::retryable) {
            EXPECT_EQ(out.message, c.message);
            EXPECT_EQ(out.progressed, c.progressed);
        }
        if (c.kind == K::fatal) {
            EXPECT_EQ(out.failure, TransferFailure::server(c.status));
        }
        EXPECT_EQ(total, c.total_after);

        const std::string on_disk = read_file(part_);
        switch (c.part) {
            // In the row that announces 6000 the file holds the 5000 bytes that came; they are
            // kept, because the next attempt can ask for the rest.
            case Part::whole: EXPECT_EQ(on_disk.substr(0, kSize), *archive_); break;
            // existing is dereferenced without a check, so a kept row must say how many bytes it
            // starts with.
            case Part::kept: EXPECT_EQ(on_disk, archive_->substr(0, *c.existing)); break;
            // Emptied, not removed: the file is there with 0 bytes, so the next attempt has
            // nothing to resume from.
            case Part::empty: EXPECT_TRUE(fs::exists(part_) && on_disk.empty()); break;
            case Part::absent: EXPECT_FALSE(fs::exists(part_)); break;
        }
        const auto progress = events_.progress();
        if (c.first_progress) {
            ASSERT_FALSE(progress.empty());
            EXPECT_EQ(progress.front().downloaded, *c.first_progress);
        } else {
            EXPECT_TRUE(progress.empty());
        }

        const json served = server_->served();
        const json& first = served.at(0);
        if (c.existing && *c.existing > 0) {
            EXPECT_EQ(first.at("range"), "bytes=" + std::to_string(*c.existing) + "-");
        } else {
            EXPECT_TRUE(first.at("range").is_null());
        }
    }
}

TEST_F(TransferTest, ProgressCountsResumedBytesAndEndsAtTheTotal) {
    write_file(part_, archive_->substr(0, 3000));
    server_->script(json::array({{{"pace", {{"bytes", 500}, {"every_ms", 5}}}}}));
    std::optional<std::uint64_t> total;
    const AttemptOutcome out = run_attempt(total);
    ASSERT_EQ(out, AttemptOutcome::done(kSize));
    const auto progress = events_.progress();
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front().downloaded, 3000u);
    EXPECT_EQ(progress.back().downloaded, kSize);
    // Each report has to be greater than the one before, so a last report that repeats the total
    // would fail here.
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GT(progress[i].downloaded, progress[i - 1].downloaded);
        EXPECT_EQ(progress[i].total, kSize);
    }
}

TEST_F(TransferTest, AnEarlierTotalIsDroppedByA200WithoutLength) {
    server_->script(json::array({{{"range", "ignore"}, {"no_length", true}}}));
    // Plays the part of what an earlier attempt learnt. The 200 replaces the file and names no
    // size, so keeping 5000 would hold the new body to a number that belonged to the old one.
    std::optional<std::uint64_t> total = 5000;
    const AttemptOutcome out = run_attempt(total);
    EXPECT_EQ(out, AttemptOutcome::done(kSize));
    EXPECT_EQ(total, std::nullopt);
}

TEST_F(TransferTest, StallsRunOutTheirLimit) {
    // The limit ends the stalls; what comes before a stall (the head, the first 1200 bytes)
    // must beat it on a loaded machine, hence 3 s.
    server_->script(json::array({{{"stall_head", true}}}));
    std::optional<std::uint64_t> total;
    // A server that sends no head gets one message, and one that stops within the body another.
    // Neither stall has brought bytes, so progressed is false here and in the next case.
    EXPECT_EQ(run_attempt(total, 3s), AttemptOutcome::retryable("no response in 3s", false));

    server_->script(json::array({{{"stall_after", 0}}}));
    EXPECT_EQ(run_attempt(total, 3s), AttemptOutcome::retryable("no data for 3s", false));

    fs::remove(part_);
    server_->script(json::array({{{"stall_after", 1200}}}));
    // The 1200 bytes that came before the stall are kept and count as progress.
    EXPECT_EQ(run_attempt(total, 3s), AttemptOutcome::retryable("no data for 3s", true));
    EXPECT_EQ(read_file(part_), archive_->substr(0, 1200));
}

TEST_F(TransferTest, ACutConnectionKeepsItsBytes) {
    server_->script(json::array({{{"cut_after", 2000}}}));
    std::optional<std::uint64_t> total;
    const AttemptOutcome out = run_attempt(total);
    EXPECT_EQ(out.kind, AttemptOutcome::Kind::retryable);
    EXPECT_TRUE(out.progressed);
    EXPECT_FALSE(out.message.empty());
    EXPECT_EQ(read_file(part_), archive_->substr(0, 2000));
}

TEST_F(TransferTest, ClientErrorsAndPartFileErrors) {
    std::optional<std::uint64_t> total;
    // Nothing listens there.
    auto cb = events_.callback();
    auto refused = async::block_on(
        async::Runtime::global(),
        attempt(AttemptContext{client_, "http://127.0.0.1:1/files/a.tar.gz", part_, 30s, total, cb, {}}));
    EXPECT_EQ(refused.kind, AttemptOutcome::Kind::retryable);
    EXPECT_FALSE(refused.progressed);
    // Leaves out the first letter so that connect matches in either case.
    EXPECT_NE(refused.message.find("onnect"), std::string::npos) << refused.message;

    // Only http and https, redirects included.
    for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x"}) {
        auto r =
            async::block_on(async::Runtime::global(), attempt(AttemptContext{client_, url, part_, 30s, total, cb, {}}));
        EXPECT_EQ(r.kind, AttemptOutcome::Kind::retryable) << url;
        // The part file is opened only after an answer has been accepted, so a refused address
        // leaves nothing on disk.
        EXPECT_FALSE(fs::exists(part_)) << url;
    }
    // The first address is http and is fetched; the scheme is checked again for the place it leads
    // to.
    server_->script(json::array({{{"redirect", "file:///etc/hostname"}}}));
    auto redirected = run_attempt(total);
    EXPECT_EQ(redirected.kind, AttemptOutcome::Kind::retryable);
    EXPECT_FALSE(fs::exists(part_));

    // The part file's folder is gone.
    part_ = tmp_.path() / "missing" / "x.part";
    // The server's answer is good, so the failure comes from opening the part file. A missing
    // folder won't come back by waiting, so it is fatal where network trouble is retryable.
    server_->script(json::array({json::object()}));
    EXPECT_EQ(run_attempt(total),
              AttemptOutcome::fatal(TransferFailure::disk("No such file or directory (os error 2)")));
}

// A body that runs past its size is stopped where it passes it, not read to its end: by the
// announced total, by the size probe's count when nothing is announced (both far below the
// ceiling, so that only the size they announce can stop them), and by the ceiling when no
// size is known at all.
TEST_F(TransferTest, ABodyPastItsSizeIsStoppedThere) {
    struct SizeCase {
        const char* name;
        json step;
        std::optional<std::uint64_t> hint;
        std::uint64_t ceiling;
        std::uint64_t size;  // where the body must stop
        AttemptOutcome expected;
    };
    const std::uint64_t far_above = std::uint64_t{1} << 30;
    // The first body is 5000 + 1048576 bytes long and has to stop at the announced 5000. In the
    // second the archive's 5000 bytes run past the probe's 4000. In the third nothing names a
    // size, so the ceiling of 3000 ends it, and that is fatal, while a body that contradicts a
    // known size may be tried again.
    const SizeCase cases[] = {
        {"a total of 5000 announced, 1 MiB more sent",
         {{"force_status", 206}, {"content_range", "bytes 0-4999/5000"}, {"extra", 1 << 20}},
         std::nullopt,
         far_above,
         kSize,
         AttemptOutcome::retryable("received more bytes than the server announced", false)},
        {"nothing announced, the probe said 4000",
         {{"no_length", true}},
         4000,
         far_above,
         4000,
         AttemptOutcome::retryable("received more bytes than the server announced", false)},
        {"no size known",
         {{"no_length", true}},
         std::nullopt,
         3000,
         3000,
         AttemptOutcome::fatal(TransferFailure::network("the download passed 3000 bytes and no size was announced"))},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(part_);
        server_->script(json::array({c.step}));
        const AttemptOutcome out = run_sized(c.hint, c.ceiling);
        EXPECT_EQ(out, c.expected);
        // Bytes past the size put the whole content in doubt, so none of it is kept for a
        // resumption.
        EXPECT_TRUE(fs::exists(part_) && read_file(part_).empty());
        // The part file never held a byte past the size.
        std::uint64_t most = 0;
        // The reports give the highest count reached; a check of the file afterwards would see
        // only the emptied one.
        for (const ProgressEvent& p : events_.progress()) most = std::max(most, p.downloaded);
        EXPECT_LE(most, c.size);
    }
    // Within its size the same answer is taken whole.
    fs::remove(part_);
    server_->script(json::array({{{"no_length", true}}}));
    // Hint and ceiling both equal the size here, so a body that reaches them exactly must pass;
    // only going beyond is an error.
    EXPECT_EQ(run_sized(kSize, kSize), AttemptOutcome::done(kSize));
}

// A size announced above the ceiling, or above the free space of the part file's file
// system, fails the attempt before a byte of the body is written: the part file stays as
// it was, whether the answer would have rewritten it (200) or appended to it (206).
TEST_F(TransferTest, AnAnnouncedSizeTheDiskCannotTakeFailsBeforeTheBody) {
    const std::uint64_t free = fs::space(tmp_.path()).available;
    // Far beyond what other work on the machine could free meanwhile.
    const std::uint64_t too_big = free + (std::uint64_t{1} << 40);
    // The largest value there is, so the ceiling can't apply and only the free space can fail the
    // rows that use it.
    const std::uint64_t no_ceiling = std::numeric_limits<std::uint64_t>::max();
    struct BigCase {
        const char* name;
        std::optional<std::size_t> existing;
        json step;
        std::optional<std::uint64_t> hint;
        std::uint64_t ceiling;
        std::string message;  // the failure's message, or its start for the free-space ones
        TransferFailure::Kind kind;
    };
    const auto over_ceiling = "the server announced 5000 bytes, more than the 4000 bytes an update may have";
    // Builds only the start of the message: the free space named after it may have changed since
    // it was measured above.
    const auto no_room = [](std::uint64_t n) {
        return "not enough disk space for the update: " + std::to_string(n) + " bytes to download, ";
    };
    // What counts against the disk is what is still to come. With 3000 bytes present and a total
    // of too_big + 3000, the message names too_big; when Range is ignored, the whole length
    // counts. The ceiling is held against the full total, so 5000 fails a limit of 4000 even with
    // 3000 bytes already there. Without an announced size the probe's count takes its place.
    const BigCase cases[] = {
        {"200 announcing more than the ceiling", std::nullopt, json::object(), std::nullopt, 4000, over_ceiling,
         TransferFailure::Kind::network},
        {"206 whose total is more than the ceiling", 3000, json::object(), std::nullopt, 4000, over_ceiling,
         TransferFailure::Kind::network},
        {"no size announced, the probe found more than the ceiling",
         std::nullopt,
         {{"no_length", true}},
         5000,
         4000,
         over_ceiling,
         TransferFailure::Kind::network},
        {"200 announcing more than the disk has free",
         3000,
         {{"range", "ignore"}, {"length", std::to_string(too_big)}, {"cut_after", 4096}},
         std::nullopt,
         no_ceiling,
         no_room(too_big),
         TransferFailure::Kind::disk},
        {"206 whose total is more than the disk has free",
         3000,
         {{"content_range", "bytes 3000-4999/" + std::to_string(too_big + 3000)}},
         std::nullopt,
         no_ceiling,
         no_room(too_big),
         TransferFailure::Kind::disk},
    };
    for (const BigCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(part_);
        if (c.existing) write_file(part_, archive_->substr(0, *c.existing));
        server_->script(json::array({c.step}));
        const AttemptOutcome out = run_sized(c.hint, c.ceiling);
        EXPECT_EQ(out.kind, AttemptOutcome::Kind::fatal) << out.message;
        EXPECT_EQ(out.failure.kind, c.kind);
        EXPECT_TRUE(out.failure.message.starts_with(c.message)) << out.failure.message;
        EXPECT_TRUE(events_.progress().empty());
        if (c.existing) {
            // A 200 that is accepted rewrites the file from 0, so the size check has to come
            // before the file is opened for writing.
            EXPECT_EQ(read_file(part_), archive_->substr(0, *c.existing));
        } else {
            EXPECT_FALSE(fs::exists(part_));
        }
    }
}

// A redirect from a server named outside this machine never leads into this machine or its
// network, whatever the address's spelling or name: the request fails with the refusal and
// nothing reaches the service there, for the archive (GET), the size probe (HEAD) and the
// manifest alike. A hop back to the server's own name, and any redirect of a server named
// by a loopback address (a development server), are followed.
TEST_F(TransferTest, ARedirectFromOutsideNeverLeadsIntoThisMachine) {
    const std::string port = std::to_string(server_->port());
    // A proxy that answers nothing: these requests never use one, or nothing would arrive.
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    // Names that stand for servers elsewhere; here they lead to the stand-in.
    client_.resolve = {"mirror.example:" + port + ":127.0.0.1", "cdn.example:" + port + ":127.0.0.1"};
    const std::string mirror = "http://mirror.example:" + port;
    const std::string admin = ":" + port + "/admin/delete?all=1";
    struct RedirectCase {
        const char* name;
        std::string from;
        std::string location;
        bool followed;
    };
    const RedirectCase cases[] = {
        {"to 127.0.0.1", mirror, "http://127.0.0.1" + admin, false},
        {"to localhost", mirror, "http://localhost" + admin, false},
        {"to [::ffff:127.0.0.1]", mirror, "http://[::ffff:127.0.0.1]" + admin, false},
        {"to another spelling of 127.0.0.1", mirror, "http://2130706433" + admin, false},
        {"to another name that leads to this machine", mirror, "http://cdn.example" + admin, false},
        {"back to the mirror itself", mirror, mirror + "/files/a.tar.gz", true},
        {"from a server on this machine", server_->origin(), "http://localhost:" + port + "/files/a.tar.gz", true},
    };
    const std::string refusal = "refused redirect to this machine or its network (";
    for (const RedirectCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(part_);
        // Only the first request is redirected; where the redirect is followed, the next one gets
        // the archive as usual.
        server_->script(json::array({{{"redirect", c.location}}}));
        std::optional<std::uint64_t> total;
        auto cb = events_.callback();
        const AttemptOutcome out =
            async::block_on(async::Runtime::global(),
                            attempt(AttemptContext{client_, c.from + "/files/a.tar.gz", part_, 30s, total, cb, {}}));
        if (c.followed) {
            EXPECT_EQ(out, AttemptOutcome::done(kSize));
            EXPECT_EQ(read_file(part_), *archive_);
        } else {
            EXPECT_EQ(out.kind, AttemptOutcome::Kind::retryable) << out.message;
            EXPECT_TRUE(out.message.starts_with(refusal)) << out.message;
            EXPECT_FALSE(fs::exists(part_));
        }
    }

    // The size probe goes through the client alone, without attempt(), so the refusal has to be
    // shown for it separately.
    server_->script(json::array({{{"redirect", "http://127.0.0.1" + admin}}}));
    auto probe =
        async::block_on(async::Runtime::global(), client_.send(client_.request(mirror + "/files/a.tar.gz", "HEAD")));
    EXPECT_TRUE(!probe && probe.error().render().starts_with(refusal))
        << (probe ? "answered " + std::to_string(probe->status) : probe.error().render());

    Facility::Options options;
    // The facility makes its own requests, so it needs the same made-up host names; without them
    // mirror.example wouldn't lead to the test server.
    options.resolve = client_.resolve;
    auto facility =
        Facility::from_config(orvik::json::Value::parse(R"({"endpoints":[")" + mirror + R"(/api/desktop/manifest"]})"),
                              *shell::Version::parse("0.0.69"), options);
    ASSERT_TRUE(facility) << facility.error().render();
    server_->set_manifest({{"redirect", "http://127.0.0.1" + admin}});
    auto manifest = async::block_on(async::Runtime::global(), facility->check());
    // The manifest answer outlives this test on the shared server, so it is set back as soon as
    // the check has returned.
    server_->set_manifest({{"status", 204}});
    EXPECT_TRUE(!manifest && manifest.error().render().starts_with(refusal))
        << (manifest ? "answered" : manifest.error().render());

    // Looks at what reached the server and not at the outcomes: a client that followed the
    // redirect first and refused it afterwards would pass the checks above and fail here.
    for (const json& r : server_->requests()) {
        EXPECT_FALSE(r.at("path").get<std::string>().starts_with("/admin")) << r.dump();
    }
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
}

// A disk that fills up keeps no part file: its space goes back at once.
TEST_F(TransferTest, AFullDiskRemovesThePartFile) {
    // Each write to /dev/full fails with ENOSPC, so the link makes the part file behave as on a
    // full disk.
    fs::create_symlink("/dev/full", part_);
    server_->script(json::array({json::object()}));
    std::optional<std::uint64_t> total;
    EXPECT_EQ(run_attempt(total),
              AttemptOutcome::fatal(TransferFailure::disk("No space left on device (os error 28)")));
    // symlink_status looks at the link itself. fs::exists(part_) would follow it to /dev/full,
    // which goes on existing, but says nothing about whether a link was left behind under its own
    // terms.
    EXPECT_FALSE(fs::exists(fs::symlink_status(part_)));
}

TEST_F(TransferTest, ACutDownloadResumesWithRange) {
    // 2000 bytes, then 1000 more, so the third request asks from 3000 and gets the last 2000 in
    // full.
    server_->script(json::array({{{"cut_after", 2000}}, {{"cut_after", 1000}}}));
    RetryPolicy fast;
    fast.base_delay = 1ms;
    fast.max_delay = 15ms;
    auto r = run_download(fast);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, kSize);
    EXPECT_EQ(read_file(part_), *archive_);
    const json served = server_->served();
    ASSERT_EQ(served.size(), 3u);
    EXPECT_TRUE(served[0]["range"].is_null());
    EXPECT_EQ(served[1]["range"], "bytes=2000-");
    EXPECT_EQ(served[2]["range"], "bytes=3000-");
    // Each attempt made progress, so each pause is the first one again.
    const auto retries = events_.retries();
    // Two pauses lie between three requests. The pause number counts from 1, and without the reset
    // by progress the second would be number 2 with a delay of 2 ms.
    ASSERT_EQ(retries.size(), 2u);
    EXPECT_EQ(retries[0].attempt, 1u);
    EXPECT_EQ(retries[0].downloaded, 2000u);
    EXPECT_EQ(retries[0].delay, 1ms);
    EXPECT_EQ(retries[1].attempt, 1u);
    EXPECT_EQ(retries[1].downloaded, 3000u);
}

TEST_F(TransferTest, AServerThatIgnoresRangeRestartsFromZero) {
    // The second answer is a 200 with all 5000 bytes although the request asked from 2000;
    // appending it would give 7000 bytes.
    server_->script(json::array({{{"cut_after", 2000}}, {{"range", "ignore"}}}));
    RetryPolicy fast;
    fast.base_delay = 1ms;
    auto r = run_download(fast);
    ASSERT_TRUE(r);
    EXPECT_EQ(read_file(part_), *archive_);
    const json served = server_->served();
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[1]["range"], "bytes=2000-");
    EXPECT_EQ(served[1]["bytes"], kSize);
    // The second attempt's first report starts over.
    const auto progress = events_.progress();
    // The search skips the first report, which may be 0 itself from the first attempt.
    auto restart = std::find_if(progress.begin() + 1, progress.end(), [](auto& p) { return p.downloaded == 0; });
    EXPECT_NE(restart, progress.end());
}

TEST_F(TransferTest, A503EveryTimeGivesUpAfterSixPauses) {
    server_->script(json::array());
    server_->set_default({{"status", 503}});
    RetryPolicy fast;
    fast.base_delay = 1ms;
    fast.max_delay = 15ms;
    auto r = run_download(fast);
    // Set back before the first ASSERT, so a failure here doesn't leave the shared server
    // answering 503 to the tests after it.
    server_->set_default(json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TransferFailure::network("the server answered 503"));
    EXPECT_EQ(server_->served().size(), 7u);
    const auto retries = events_.retries();
    ASSERT_EQ(retries.size(), 6u);
    // The pause doubles from 1 ms up to the limit: 1, 2, 4, 8, then 16 cut to 15, and 15 again.
    // Six pauses and the first attempt make the 7 requests.
    const Duration waits[] = {1ms, 2ms, 4ms, 8ms, 15ms, 15ms};
    for (std::uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(retries[i].attempt, i + 1);
        EXPECT_EQ(retries[i].delay, waits[i]);
        EXPECT_EQ(retries[i].cause, "the server answered 503");
        EXPECT_EQ(retries[i].downloaded, 0u);
    }
}

TEST_F(TransferTest, A404IsNotRetried) {
    server_->script(json::array({{{"status", 404}}}));
    auto r = run_download(RetryPolicy{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TransferFailure::server(404));
    EXPECT_EQ(server_->served().size(), 1u);
    EXPECT_TRUE(events_.retries().empty());
}

TEST_F(TransferTest, CancelEndsEveryWaitPromptly) {
    // Cancelled before the start, while the head is awaited, while the body flows, in a pause.
    struct Point {
        const char* name;
        json step;
        bool wait_for_bytes;
    };
    const Point points[] = {
        {"before the first attempt", json::object(), false},
        {"waiting for the head", {{"stall_head", true}}, false},
        {"in a pause", {{"status", 503}}, false},
        {"in the body", {{"pace", {{"bytes", 100}, {"every_ms", 20}}}}, true},
    };
    for (const Point& p : points) {
        SCOPED_TRACE(p.name);
        fs::remove(part_);
        server_->script(json::array({p.step}));
        events_.all.clear();
        async::CancelToken cancel;
        // Done before the thread starts, so that the download is sure to find the token cancelled.
        if (std::string_view(p.name) == "before the first attempt") cancel.cancel();
        RetryPolicy policy;  // real pauses and the 30 s attempt limit: the cancel must cut them short
        std::chrono::steady_clock::time_point cancelled_at;
        std::thread canceller([&] {
            if (p.wait_for_bytes) {
                EXPECT_TRUE(testing::wait_until([&] { return testing::read_file(part_).size() >= 300; }, 60s))
                    << "the download never wrote 300 bytes";
            } else if (!cancel.is_cancelled()) {
                // Gives the download time to get to the wait the row is about; there is nothing on
                // disk to watch for in these rows.
                std::this_thread::sleep_for(200ms);
            }
            cancelled_at = std::chrono::steady_clock::now();
            cancel.cancel();
        });
        // The token is passed by value, so its copies have to share one state for the cancel to be
        // seen.
        auto r = run_download(policy, cancel);
        const auto ended = std::chrono::steady_clock::now();
        canceller.join();
        // Well under the attempt limit, far above what a loaded machine needs.
        EXPECT_LT(ended - cancelled_at, 10s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), TransferFailure::cancelled());
        if (p.wait_for_bytes) {
            const std::string kept = read_file(part_);
            EXPECT_GE(kept.size(), 300u);
            EXPECT_EQ(kept, archive_->substr(0, kept.size()));
        }
    }
    // A later download resumes from what the cancelled one kept.
    const std::size_t kept = read_file(part_).size();
    server_->script(json::array());
    auto r = run_download(RetryPolicy{});
    ASSERT_TRUE(r);
    EXPECT_EQ(read_file(part_), *archive_);
    EXPECT_EQ(server_->served().at(0).at("range"), kept ? json("bytes=" + std::to_string(kept) + "-") : json(nullptr));
}

// The child process of the test below: downloads ORVIK_CHILD_URL into ORVIK_CHILD_PART with
// the real retry loop, and exits 0 when the file is complete.
TEST(DownloadChild, Run) {
    const char* url = std::getenv("ORVIK_CHILD_URL");
    const char* part = std::getenv("ORVIK_CHILD_PART");
    if (!url || !part) GTEST_SKIP() << "run by ResumeAfterKill only";
    HttpClient client;
    auto r = async::block_on(
        async::Runtime::global(),
        download(DownloadRequest{client, url, part, RetryPolicy{}, [](const DownloadEvent&) {}}, async::CancelToken{}));
    // Ends the process without destructors or the test report, so the exit status says nothing but
    // whether the download succeeded.
    std::_Exit(r ? 0 : 3);
}

TEST_F(TransferTest, AProcessKilledMidDownloadResumesFromTheBytesOnDisk) {
    auto run_child = [&] {
        process::Command cmd(fs::read_symlink("/proc/self/exe").string());
        cmd.arg("--gtest_filter=DownloadChild.Run")
            .env("ORVIK_CHILD_URL", server_->file_url("a.tar.gz"))
            .env("ORVIK_CHILD_PART", part_.string())
            .set_stdout(process::Stdio::null())
            .kill_on_drop();
        auto child = cmd.spawn();
        // The lambda returns a Child, and ASSERT works only in functions that return void, so a
        // failed start is thrown.
        if (!child) throw std::runtime_error(child.error().render());
        return std::move(*child);
    };
    // Slow enough to be caught half-way.
    server_->script(json::array({{{"pace", {{"bytes", 100}, {"every_ms", 10}}}}}));
    {
        process::Child child = run_child();
        // Bounded, so a child that never gets going reads as a failure, not a hang.
        const auto give_up = std::chrono::steady_clock::now() + 120s;
        // At 100 bytes every 10 ms the whole archive takes about 500 ms, so checking every 5 ms
        // leaves time to kill the child between 1000 and 5000 bytes.
        while (read_file(part_).size() < 1000) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the child never wrote 1000 bytes";
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(child.kill());
        // The wait makes sure the child is gone, and can't write any more, before the size is
        // taken.
        auto reaped = async::block_on(async::Runtime::global(), child.wait());
        ASSERT_TRUE(reaped) << reaped.error().render();
    }
    const std::size_t kept = read_file(part_).size();
    ASSERT_GE(kept, 1000u);
    ASSERT_LT(kept, kSize);
    EXPECT_EQ(read_file(part_), archive_->substr(0, kept));

    // The second child shares nothing with the first but the part file, so the offset in its
    // request can only come from the length on disk. The script is used up, so it gets the rest
    // without the slow pace.
    process::Child again = run_child();
    auto status = async::block_on(async::Runtime::global(), again.wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);
    EXPECT_EQ(read_file(part_), *archive_);
    const json served = server_->served();
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[1]["range"], "bytes=" + std::to_string(kept) + "-");
}

}  // namespace
}  // namespace orvik::updater
