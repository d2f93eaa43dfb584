// The update status: its JSON form, the store that drops unchanged statuses, failures and
// their log line, the download job slot and its cancellation handle.

#include "updater/updater.hpp"

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/testing.hpp"
#include "support/test_env.hpp"
#include "updater/testing.hpp"

namespace orvik::updater {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Fixture for the tests that use the process-wide STATUS and JOB slots. Both hooks reset the
// updater, so a test neither inherits a status or job from an earlier one nor leaves its own
// behind; the tests below count on starting idle with an empty job slot.
class UpdaterStatus : public testing::AppTest {
protected:
    void SetUp() override { reset_for_tests(); }
    void TearDown() override { reset_for_tests(); }
    // Copies the counter out under the status lock; the temporary guard is gone when the call
    // returns, so a test can call set_status() straight afterwards. Tests compare it with a value
    // read earlier, not with a fixed number.
    static std::uint64_t seq() { return lock(STATUS)->seq; }
};

TEST(UpdateStatusJson, EveryVariantExactly) {
    struct Case {
        UpdateStatus status;
        const char* json;
    };
    // The comparison is on the whole string, so key order, the lack of whitespace and the explicit
    // null for an empty optional are all part of the expected form. The two huge numbers are the
    // largest 64-bit and 32-bit unsigned values: they must be written as integers, since a trip
    // through double would round 18446744073709551615 up to 18446744073709551616.
    const Case cases[] = {
        {Idle{}, R"({"phase":"idle"})"},
        {Downloading{"0.0.70", 0, std::nullopt, std::nullopt},
         R"({"phase":"downloading","version":"0.0.70","downloaded":0,"total":null,"retry":null})"},
        {Downloading{"0.0.70", 1234, 18446744073709551615ull, std::nullopt},
         R"({"phase":"downloading","version":"0.0.70","downloaded":1234,"total":18446744073709551615,"retry":null})"},
        {Downloading{"0.0.70", 5, 10, Retry{4294967295u, 2500, "connection reset \"x\""}},
         R"({"phase":"downloading","version":"0.0.70","downloaded":5,"total":10,)"
         R"("retry":{"attempt":4294967295,"delay_ms":2500,"cause":"connection reset \"x\""}})"},
        {Verifying{"0.0.70"}, R"({"phase":"verifying","version":"0.0.70"})"},
        {Ready{"0.0.70"}, R"({"phase":"ready","version":"0.0.70"})"},
        {Installing{"1.2.3-beta.1+build.5"}, R"({"phase":"installing","version":"1.2.3-beta.1+build.5"})"},
        {Failed{"0.0.70", FailureStage::Download, FailureKind::Network, "timed out", 7, std::nullopt},
         R"({"phase":"failed","version":"0.0.70","stage":"download","kind":"network","detail":"timed out",)"
         R"("downloaded":7,"total":null})"},
        {Failed{"0.0.70", FailureStage::Download, FailureKind::Server, "HTTP 500", 0, 99},
         R"({"phase":"failed","version":"0.0.70","stage":"download","kind":"server","detail":"HTTP 500",)"
         R"("downloaded":0,"total":99})"},
        {Failed{"0.0.70", FailureStage::Install, FailureKind::Signature, "s", 0, std::nullopt},
         R"({"phase":"failed","version":"0.0.70","stage":"install","kind":"signature","detail":"s",)"
         R"("downloaded":0,"total":null})"},
        {Failed{"v", FailureStage::Install, FailureKind::Install, "é", 1, 2},
         R"({"phase":"failed","version":"v","stage":"install","kind":"install","detail":"é","downloaded":1,"total":2})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::compact(to_json(c.status)), c.json);
}

TEST(UpdateStatusEquality, SameVariantAndEveryMember) {
    const Downloading d{"0.0.70", 10, std::nullopt, std::nullopt};
    EXPECT_EQ(UpdateStatus(d), UpdateStatus(d));
    EXPECT_NE(UpdateStatus(d), UpdateStatus(Downloading{"0.0.70", 11, std::nullopt, std::nullopt}));
    EXPECT_NE(UpdateStatus(d), UpdateStatus(Downloading{"0.0.70", 10, 10, std::nullopt}));
    EXPECT_NE(UpdateStatus(d), UpdateStatus(Downloading{"0.0.70", 10, std::nullopt, Retry{1, 1000, "x"}}));
    // Only the cause inside Retry differs here, so equality has to compare the nested members and
    // not just whether a retry is present.
    EXPECT_NE(UpdateStatus(Downloading{"v", 0, std::nullopt, Retry{1, 1000, "x"}}),
              UpdateStatus(Downloading{"v", 0, std::nullopt, Retry{1, 1000, "y"}}));
    // The version strings match, so only the differing variant alternative can make these unequal.
    EXPECT_NE(UpdateStatus(Ready{"0.0.70"}), UpdateStatus(Installing{"0.0.70"}));
    EXPECT_NE(UpdateStatus(Ready{"0.0.70"}), UpdateStatus(Ready{"0.0.7"}));
}

TEST_F(UpdaterStatus, StartsIdleAndDropsAnUnchangedStatus) {
    EXPECT_EQ(json::compact(to_json(status())), R"({"phase":"idle"})");
    const std::uint64_t start = seq();
    set_status(app_, Idle{});
    // Setting Idle over Idle leaves the counter alone, so an equal status does not count as a
    // change.
    EXPECT_EQ(seq(), start);

    const Downloading d{"0.0.70", 100, std::nullopt, std::nullopt};
    set_status(app_, d);
    set_status(app_, d);
    // Two identical calls add one step; the next call differs by a single byte (101 against 100)
    // and brings the total to two.
    EXPECT_EQ(seq(), start + 1);
    set_status(app_, Downloading{"0.0.70", 101, std::nullopt, std::nullopt});
    EXPECT_EQ(seq(), start + 2);
    EXPECT_EQ(status(), UpdateStatus(Downloading{"0.0.70", 101, std::nullopt, std::nullopt}));
}

TEST_F(UpdaterStatus, FailLogsVariantNamesAndStoresJsonValues) {
    // The capture has to exist before fail() runs, or the line it logs would be missed.
    log::Capture capture;
    fail(app_, "0.0.70", FailureStage::Install, FailureKind::Disk, "No space left on device", 42, std::nullopt);
    EXPECT_EQ(json::compact(to_json(status())),
              R"({"phase":"failed","version":"0.0.70","stage":"install","kind":"disk",)"
              R"("detail":"No space left on device","downloaded":42,"total":null})");
    const auto lines = capture.lines();
    // An ASSERT, because the checks below index lines[0] and must not run on an empty list.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("update failed"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("version=0.0.70"), std::string::npos) << lines[0];
    // The log carries the enumerator names, Install and Disk, while the JSON above has the
    // lowercase "install" and "disk".
    EXPECT_NE(lines[0].find("stage=Install"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("kind=Disk"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("No space left on device"), std::string::npos) << lines[0];
}

TEST_F(UpdaterStatus, CancelWithoutJobDoesNothing) {
    const std::uint64_t start = seq();
    cancel_update_download();
    EXPECT_EQ(seq(), start);
    EXPECT_FALSE(*lock(JOB));
}

TEST_F(UpdaterStatus, CancelSetsTheRegisteredJobsFlagAndKeepsStatusAndSlot) {
    auto cancel = std::make_shared<Cancel>();
    *lock(JOB) = cancel;
    set_status(app_, Downloading{"0.0.70", 1, std::nullopt, std::nullopt});
    // Read after set_status(), so the step that call causes is not mistaken for an effect of
    // cancelling.
    const std::uint64_t before = seq();

    // A task already waiting, and one that starts waiting after the flag is set.
    auto& rt = async::Runtime::global();
    auto waiting = asio::co_spawn(rt.executor(), cancel->cancelled(), asio::use_future);
    // The timeout shows that the wait is really pending while the flag is unset; without it, a
    // cancelled() that returned at once would pass too.
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    cancel_update_download();
    cancel_update_download();  // again: harmless
    // Returns only once the waiting coroutine has finished, so a missed wake-up shows as a hang
    // here, not as a failed expectation.
    waiting.get();
    EXPECT_TRUE(cancel->is_cancelled());
    // This wait begins with the flag already set, so it must complete from the flag's state
    // without a further notification.
    async::block_on(rt, cancel->cancelled());

    // Cancelling only signals: the counter, the Downloading status and the pointer in the slot all
    // stay as they were.
    EXPECT_EQ(seq(), before);
    EXPECT_TRUE(std::holds_alternative<Downloading>(status()));
    EXPECT_EQ(*lock(JOB), cancel);
}

TEST_F(UpdaterStatus, SlotsStayUsableAfterAHolderEndedAbnormally) {
    set_status(app_, Ready{"0.0.70"});
    // Each exception is caught inside the thread, since one escaping the thread function would end
    // the process. Unwinding destroys the guard first, which releases the lock; join() makes sure
    // both holders are done before the checks.
    std::thread([] {
        try {
            auto held = lock(STATUS);
            held->status = Verifying{"0.0.70"};
            throw std::runtime_error("aborted while holding the status");
        } catch (const std::runtime_error&) {
        }
        try {
            auto held = lock(JOB);
            throw std::runtime_error("aborted while holding the job slot");
        } catch (const std::runtime_error&) {
        }
    }).join();
    // The write made before the throw is kept, not rolled back to Ready, and reading it shows the
    // status lock is free again.
    EXPECT_EQ(status(), UpdateStatus(Verifying{"0.0.70"}));
    set_status(app_, Idle{});
    EXPECT_EQ(status(), UpdateStatus(Idle{}));
    // Has no expectation of its own: it has to get through the job slot whose last holder threw.
    cancel_update_download();
}

}  // namespace
}  // namespace orvik::updater
