// Status changes reach a listening page of a real window shell as "desktop_update_status":
// an unchanged status sends nothing, and however writers race, the last event the page
// receives is the stored status.

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/display.hpp"
#include "support/shell_harness.hpp"
#include "updater/testing.hpp"
#include "updater/updater.hpp"

namespace orvik::updater {
namespace {

using namespace std::chrono_literals;
constexpr auto kTimeout = testing::kUiTimeout;

[[maybe_unused]] auto* const xvfb = ::testing::AddGlobalTestEnvironment(new testing::XvfbEnvironment);

class StatusEvents : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto h = testing::ShellHarness::start({});
        ASSERT_TRUE(h) << h.error().render();
        harness_ = h->release();
    }
    static void TearDownTestSuite() {
        delete harness_;
        harness_ = nullptr;
    }
    void SetUp() override {
        reset_for_tests();
        ASSERT_EQ(eval_json(R"JS(
            window.__ev = window.__ev || [];
            if (!window.__listening) {
                window.__listening = true;
                await __ORVIK__.listen("desktop_update_status", (e) => window.__ev.push(e.payload));
            }
            window.__ev.length = 0;
            return true;
        )JS"),
                  true);
    }
    void TearDown() override { reset_for_tests(); }

    const AppHandle& app() { return harness_->app(); }
    nlohmann::json eval_json(const std::string& body) { return harness_->eval_json(body); }
    nlohmann::json events() { return eval_json("return window.__ev;"); }
    static nlohmann::json plain(const UpdateStatus& s) { return nlohmann::json::parse(json::compact(to_json(s))); }

    static inline testing::ShellHarness* harness_ = nullptr;
};

TEST_F(StatusEvents, AnUnchangedStatusSendsNothing) {
    const Downloading d{"0.0.70", 100, std::nullopt, std::nullopt};
    const Downloading more{"0.0.70", 101, std::nullopt, std::nullopt};
    std::thread([a = app(), d, more] {
        set_status(a, d);
        set_status(a, d);
        set_status(a, more);
    }).join();
    ASSERT_TRUE(testing::pump_until([&] { return events().size() == 2; }, kTimeout));
    testing::pump_until([] { return false; }, 300ms);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0], plain(d));
    EXPECT_EQ(ev[1], plain(more));
    EXPECT_EQ(ev[0]["total"], nullptr);
    EXPECT_EQ(ev[0]["retry"], nullptr);
}

TEST_F(StatusEvents, CancelWithoutAJobSendsNothing) {
    cancel_update_download();
    std::thread([a = app()] { set_status(a, Ready{"0.0.70"}); }).join();
    ASSERT_TRUE(testing::pump_until([&] { return events().size() == 1; }, kTimeout));
    EXPECT_EQ(events()[0], plain(Ready{"0.0.70"}));
}

TEST_F(StatusEvents, RacingWritersEndWithTheStoredStatus) {
    // Overtaken every time: between the first writer's store and its announcement, a second
    // writer stores a newer status and announces it. The first announcement must not follow.
    static const AppHandle* writer_app = nullptr;
    static const Downloading older{"0.0.70", 1, std::nullopt, std::nullopt};
    static const Downloading newer{"0.0.70", 2, std::nullopt, std::nullopt};
    writer_app = &app();
    set_store_hook_for_tests([](const UpdateStatus& stored) {
        if (stored == UpdateStatus(older)) set_status(*writer_app, newer);
    });
    std::thread([a = app()] { set_status(a, older); }).join();
    set_store_hook_for_tests(nullptr);
    ASSERT_EQ(plain(status()), plain(newer));
    ASSERT_TRUE(testing::pump_until([&] { return !events().empty(); }, kTimeout));
    testing::pump_until([] { return false; }, 300ms);
    EXPECT_EQ(events(), nlohmann::json::array({plain(newer)})) << events().dump();
    eval_json("window.__ev.length = 0; return true;");

    for (int round = 0; round < 5; ++round) {
        std::vector<std::thread> writers;
        for (std::uint64_t t = 0; t < 8; ++t)
            writers.emplace_back([a = app(), t, round] {
                for (std::uint64_t i = 0; i < 50; ++i)
                    set_status(a, Downloading{"0.0.70", (static_cast<std::uint64_t>(round) * 1000 + i) * 8 + t,
                                              std::nullopt, std::nullopt});
            });
        for (auto& w : writers) w.join();
        const nlohmann::json stored = plain(status());
        // Everything sent is queued before the join; once the queue is drained the last event
        // the page holds must be the stored status, and no later event may follow it.
        ASSERT_TRUE(testing::pump_until(
            [&] {
                auto ev = events();
                return !ev.empty() && ev.back() == stored;
            },
            kTimeout))
            << "round " << round << ": stored " << stored.dump() << ", last " << events().back().dump();
        testing::pump_until([] { return false; }, 200ms);
        EXPECT_EQ(events().back(), stored) << round;
    }
}

}  // namespace
}  // namespace orvik::updater
