// The updater's commands through the program's dispatcher: both answer at once.

#include "updater/update_commands.hpp"

#include <gtest/gtest.h>

#include "desktop/commands.hpp"
#include "support/command_call.hpp"
#include "support/test_env.hpp"
#include "updater/testing.hpp"
#include "updater/updater.hpp"

namespace orvik::updater::page {
namespace {

// Status and job are shared by the whole process, not held by the app. Resetting before and after
// keeps one test's state out of the next.
class UpdateCommands : public testing::AppTest {
protected:
    void SetUp() override { updater::reset_for_tests(); }
    void TearDown() override { updater::reset_for_tests(); }
};

TEST_F(UpdateCommands, StatusAnswersAtOnceIdleAtStart) {
    auto out = testing::call_command(app_, "update_status");
    EXPECT_TRUE(out.known);
    EXPECT_TRUE(out.answered_at_once);
    // Two checks because there are two layers: an answer has arrived, and it is a success rather
    // than an error. That is why it is dereferenced twice below.
    ASSERT_TRUE(out.answer && *out.answer);
    EXPECT_EQ(json::compact(**out.answer), R"({"phase":"idle"})");

    // Absent values must appear as `null` members instead of being left out.
    updater::set_status(app_, updater::Downloading{"0.0.70", 5, std::nullopt, std::nullopt});
    EXPECT_EQ(json::compact(*testing::command(app_, "update_status")),
              R"({"phase":"downloading","version":"0.0.70","downloaded":5,"total":null,"retry":null})");
}

TEST_F(UpdateCommands, CancelAnswersNullAndLeavesTheStatus) {
    auto out = testing::call_command(app_, "cancel_update_download");
    EXPECT_TRUE(out.answered_at_once);
    ASSERT_TRUE(out.answer && *out.answer);
    // With no download running, cancelling is still a success.
    EXPECT_EQ(**out.answer, json::Value(nullptr));

    // Installs a job by hand so the command has something to cancel. The test keeps its own
    // pointer to see the flag afterwards.
    auto job = std::make_shared<Cancel>();
    *updater::lock(updater::JOB) = job;
    updater::set_status(app_, updater::Downloading{"0.0.70", 5, std::nullopt, std::nullopt});
    EXPECT_EQ(*testing::command(app_, "cancel_update_download"), json::Value(nullptr));
    EXPECT_TRUE(job->is_cancelled());
    // The command only flags the job; the status does not change with it.
    EXPECT_TRUE(std::holds_alternative<updater::Downloading>(updater::status()));
    EXPECT_TRUE(commands::runs_in_place("update_status"));
    EXPECT_TRUE(commands::runs_in_place("cancel_update_download"));
}

}  // namespace
}  // namespace orvik::updater::page

namespace orvik::updater::page {
namespace {

// The setter answers with the complete settings, in the same form as the getter. Reading them
// again shows that the change was kept, not just echoed.
TEST_F(UpdateCommands, SettingsCommandsAnswerCompactJson) {
    auto got = testing::call_command(app_, "get_update_settings");
    EXPECT_TRUE(got.answered_at_once);
    ASSERT_TRUE(got.answer && *got.answer);
    EXPECT_EQ(json::compact(**got.answer), R"({"auto_download":true,"staged":null})");

    auto set = testing::call_command(app_, "set_auto_download_updates", {{"enabled", false}});
    EXPECT_TRUE(set.answered_at_once);
    ASSERT_TRUE(set.answer && *set.answer);
    EXPECT_EQ(json::compact(**set.answer), R"({"auto_download":false,"staged":null})");
    EXPECT_EQ(json::compact(*testing::command(app_, "get_update_settings")),
              R"({"auto_download":false,"staged":null})");

    // Without a boolean the dispatcher refuses before the body runs: nothing is written.
    for (const json::Value& args : {json::Value::object(), json::Value{{"enabled", "no"}}}) {
        // One call lacks the argument and one passes a string. Both errors must name `enabled`.
        auto bad = testing::command(app_, "set_auto_download_updates", args);
        ASSERT_FALSE(bad) << args.dump();
        EXPECT_NE(bad.error().find("enabled"), std::string::npos) << bad.error();
    }
    // Still the `false` from the successful call, so neither refused call put the default back.
    EXPECT_EQ(json::compact(*testing::command(app_, "get_update_settings")),
              R"({"auto_download":false,"staged":null})");
}

}  // namespace
}  // namespace orvik::updater::page
