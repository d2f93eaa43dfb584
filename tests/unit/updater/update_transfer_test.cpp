// The transfer's pure parts: header parsers, the retry pauses, the error texts.

#include "updater/update_transfer.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace orvik::updater {
namespace {

using namespace std::chrono_literals;

http::ResponseHead head_with(std::vector<http::Header> headers) {
    http::ResponseHead h;
    h.status = 200;
    h.headers = std::move(headers);
    return h;
}

TEST(ContentLength, ReadsOnlyPlainUnsignedNumbers) {
    // Blanks around the number and one leading plus are accepted. 18446744073709551615 is 2^64 -
    // 1, the largest 64-bit value; one more gives no length instead of wrapping to 0.
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"1234", 1234},
        {"  1234  ", 1234},
        {"\t1234", 1234},
        {"+1234", 1234},
        {"0012", 12},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"123456789012345678901", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-1", std::nullopt},
        {"12a", std::nullopt},
        {"1 2", std::nullopt},
        {"++1", std::nullopt},
        {"12\x01", std::nullopt},
        {"12\xc3\xa9", std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(content_length(head_with({{"Content-Length", value}})), expected) << "[" << value << "]";
    }
    EXPECT_EQ(content_length(head_with({})), std::nullopt);
    // The first header counts, in any letter case.
    EXPECT_EQ(content_length(head_with({{"content-length", "5"}, {"Content-Length", "6"}})), 5u);
}

TEST(ParseContentRange, TakesTheStartAndTheTotal) {
    // The end of the range is not checked as a number: "1000-x" still gives start 1000, though the
    // dash must be there. A total of * is valid and leaves only the total empty, while a bad start
    // or total rejects the whole value.
    const std::pair<std::string, std::optional<ContentRange>> cases[] = {
        {"bytes 1000-1999/5000", ContentRange{1000, 5000}},
        {"bytes 1000-1999/*", ContentRange{1000, std::nullopt}},
        {"bytes 1000-x/5000", ContentRange{1000, 5000}},
        {"  bytes 0-4999/5000  ", ContentRange{0, 5000}},
        {"bytes  +7 -9/ 10 ", ContentRange{7, 10}},
        {"bytes */5000", std::nullopt},
        {"Bytes 1000-1999/5000", std::nullopt},
        {"bytes 1000/5000", std::nullopt},
        {"bytes 1000-1999", std::nullopt},
        {"bytes 1000-1999/", std::nullopt},
        {"bytes 1000-1999/50x", std::nullopt},
        {"bytes -1-1999/5000", std::nullopt},
        {"bytes=1000-1999/5000", std::nullopt},
        {"bytes 18446744073709551616-1/5", std::nullopt},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(parse_content_range(value), expected) << value;
}

TEST(ParseUnsatisfiedRange, TakesTheTotal) {
    // Blanks may follow the slash, but the star and the slash must stand together. Zero is a valid
    // total, not a sign of failure.
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"bytes */5000", 5000},
        {" bytes */ 5000 ", 5000},
        {"bytes */0", 0},
        {"bytes */+3", 3},
        {"bytes * /5000", std::nullopt},
        {"bytes */", std::nullopt},
        {"bytes 0-1/5000", std::nullopt},
        {"bytes */50a", std::nullopt},
        {"Bytes */5000", std::nullopt},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(parse_unsatisfied_range(value), expected) << value;
}

TEST(RetryDelay, DoublesFromOneSecondUpToFifteen) {
    RetryPolicy p;
    // The wait is one second times 2^(counter - 1), cut at 15 s: counter 4 gives 8 s, and counter
    // 5 would give 16 s. The huge counters check that the power can't overflow.
    const std::pair<std::uint32_t, Duration> waits[] = {{1, 1s},  {2, 2s},   {3, 4s},    {4, 8s},           {5, 15s},
                                                        {6, 15s}, {17, 15s}, {100, 15s}, {4000000000u, 15s}};
    for (const auto& [counter, wait] : waits) EXPECT_EQ(retry_delay(p, counter), wait) << counter;

    RetryPolicy unbounded;
    // With the cap out of the way the limit on the exponent shows: 2^16 is 65536, for counter 17
    // as for 40.
    unbounded.max_delay = Duration::max();
    EXPECT_EQ(retry_delay(unbounded, 17), 65536s);  // the exponent stops at 16
    EXPECT_EQ(retry_delay(unbounded, 40), 65536s);
    // Counter 3 multiplies by 4, and four times half the maximum doesn't fit, so the result must
    // stop at the maximum instead of overflowing.
    unbounded.base_delay = Duration::max() / 2;
    EXPECT_EQ(retry_delay(unbounded, 3), Duration::max());  // saturates
}

TEST(ErrorTexts, DescribeJoinsTheCausesAndDiskNamesTheOsError) {
    Error e("inner");
    // Each context goes outside the earlier ones, so describe prints the last one added first.
    e.context("middle").context("outer");
    EXPECT_EQ(describe(e), "outer: middle: inner");
    EXPECT_EQ(describe(Error("alone")), "alone");

    const TransferFailure d = disk(Error::from_errno(ENOSPC));
    EXPECT_EQ(d.kind, TransferFailure::Kind::disk);
    EXPECT_EQ(d.message, "No space left on device (os error 28)");
    // Without an errno behind it the error keeps its own text.
    EXPECT_EQ(disk(Error("failed to write whole buffer")).message, "failed to write whole buffer");
}

TEST(FileLen, GivesZeroForEveryProblem) { EXPECT_EQ(file_len_now("/nonexistent/dir/file.part"), 0u); }

struct Reported {
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
    std::optional<ProgressReporter::Retry> retry;
    bool operator==(const Reported&) const = default;
};

TEST(ProgressReporter, ThrottlesTo250MsButKeepsFirstCompletionAndRetries) {
    // The clock is this variable, read through the last lambda, so the test moves time by hand and
    // never sleeps.
    async::Clock::time_point now{};
    std::vector<Reported> seen;
    ProgressReporter r(
        std::nullopt,
        [&](std::uint64_t d, std::optional<std::uint64_t> t, std::optional<ProgressReporter::Retry> x) {
            seen.push_back({d, t, x});
        },
        [&] { return now; });
    // Chunks every 2 ms: the first passes, then one per 250 ms.
    for (std::uint64_t i = 0; i <= 300; ++i) {
        r(ProgressEvent{i * 10, 5000});
        now += 2ms;
    }
    ASSERT_EQ(seen.size(), 3u);  // at 0, 250 and 500 ms
    EXPECT_EQ(seen[0], (Reported{0, 5000, std::nullopt}));
    EXPECT_EQ(seen[1], (Reported{1250, 5000, std::nullopt}));
    EXPECT_EQ(seen[2], (Reported{2500, 5000, std::nullopt}));
    // The event that reaches the total is reported regardless.
    r(ProgressEvent{5000, 5000});
    EXPECT_EQ(seen.back(), (Reported{5000, 5000, std::nullopt}));

    // A retry 1 ms after a report still passes; the next progress within 250 ms does not.
    seen.clear();
    now += 1ms;
    // The pause of 1500.999 ms is reported as 1500, cut to whole milliseconds. The event doesn't
    // carry the total, so 5000 comes from the progress events before it.
    r(RetryingEvent{std::nullopt, "the server answered 503", 1500ms + 999us, 4000, 2});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (Reported{4000, 5000, ProgressReporter::Retry{2, 1500, "the server answered 503"}}));
    now += 100ms;
    r(ProgressEvent{4100, std::nullopt});
    EXPECT_EQ(seen.size(), 1u);
    // Now exactly 250 ms after the retry, and the limit itself is enough to pass.
    now += 150ms;
    r(ProgressEvent{4200, std::nullopt});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], (Reported{4200, 5000, std::nullopt}));  // the last known total stays
}

TEST(ProgressReporter, StartsFromTheSizeHintAndFollowsEventTotals) {
    async::Clock::time_point now{};
    std::vector<Reported> seen;
    // The clock never moves in this test, so the second event falls inside the 250 ms after the
    // first.
    ProgressReporter r(
        7000,
        [&](std::uint64_t d, std::optional<std::uint64_t> t, std::optional<ProgressReporter::Retry> x) {
            seen.push_back({d, t, x});
        },
        [&] { return now; });
    r(ProgressEvent{0, std::nullopt});
    EXPECT_EQ(seen.back(), (Reported{0, 7000, std::nullopt}));
    r(ProgressEvent{10, 8000});  // dropped by the throttle, but its total is kept
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(r.total(), 8000u);
}

}  // namespace
}  // namespace orvik::updater
