// The updater's commands through the program's dispatcher: both answer at once.

#include "updater/update_commands.hpp"

#include <gtest/gtest.h>

#include "desktop/commands.hpp"
#include "support/command_call.hpp"
#include "support/test_env.hpp"
#include "updater/updater.hpp"

namespace orvik::updater_cmds {
namespace {

class UpdateCommands : public testing::AppTest {
protected:
    void SetUp() override { updater::reset_for_tests(); }
    void TearDown() override { updater::reset_for_tests(); }
};

TEST_F(UpdateCommands, StatusAnswersAtOnceIdleAtStart) {
    auto out = testing::call_command(app_, "update_status");
    EXPECT_TRUE(out.known);
    EXPECT_TRUE(out.answered_at_once);
    ASSERT_TRUE(out.answer && *out.answer);
    EXPECT_EQ(json::compact(**out.answer), R"({"phase":"idle"})");

    updater::set_status(app_, updater::Downloading{"0.0.70", 5, std::nullopt, std::nullopt});
    EXPECT_EQ(json::compact(*testing::command(app_, "update_status")),
              R"({"phase":"downloading","version":"0.0.70","downloaded":5,"total":null,"retry":null})");
}

TEST_F(UpdateCommands, CancelAnswersNullAndLeavesTheStatus) {
    auto out = testing::call_command(app_, "cancel_update_download");
    EXPECT_TRUE(out.answered_at_once);
    ASSERT_TRUE(out.answer && *out.answer);
    EXPECT_EQ(**out.answer, json::Value(nullptr));

    auto job = std::make_shared<update_download::Cancel>();
    *updater::lock(updater::JOB) = job;
    updater::set_status(app_, updater::Downloading{"0.0.70", 5, std::nullopt, std::nullopt});
    EXPECT_EQ(*testing::command(app_, "cancel_update_download"), json::Value(nullptr));
    EXPECT_TRUE(job->is_cancelled());
    EXPECT_TRUE(std::holds_alternative<updater::Downloading>(updater::status()));
    EXPECT_TRUE(commands::runs_in_place("update_status"));
    EXPECT_TRUE(commands::runs_in_place("cancel_update_download"));
}

}  // namespace
}  // namespace orvik::updater_cmds
