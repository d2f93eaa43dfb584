/*
 * Checks how a filter string becomes a level per target and how an enabled record is rendered as
 * one line. The filter tests ask the parsed Filter directly; the last test installs a filter with
 * set_filter, logs through the free functions and reads the result back from a Capture.
 */
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/testing.hpp"

using namespace orvik::log;

TEST(LogFilter, DirectivesPickTheLongestTarget) {
    auto f = Filter::parse("warn,orvik_desktop_lib=debug,orvik_desktop_lib::postgres=error");
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->enabled(Level::info, "hyper"));
    EXPECT_TRUE(f->enabled(Level::warn, "hyper"));
    EXPECT_TRUE(f->enabled(Level::debug, "orvik_desktop_lib::pair"));
    // Both the debug and the error directive match this target; the longer one wins, so warn is
    // dropped.
    EXPECT_FALSE(f->enabled(Level::warn, "orvik_desktop_lib::postgres"));
    EXPECT_FALSE(f->enabled(Level::trace, "orvik_desktop_lib"));
    // A target prefix only matches whole path segments.
    EXPECT_FALSE(f->enabled(Level::debug, "orvik_desktop_libx"));
}

TEST(LogFilter, DefaultAndInvalidDirectives) {
    auto d = Filter::default_filter();
    EXPECT_TRUE(d.enabled(Level::debug, "orvik_desktop_lib::commands"));
    EXPECT_FALSE(d.enabled(Level::debug, "other"));
    EXPECT_TRUE(d.enabled(Level::info, "other"));
    for (const char* bad : {"", "info,x=loud", "=debug", "a b=info"}) EXPECT_FALSE(Filter::parse(bad)) << bad;
}

TEST(Log, LinesCarryLevelTargetMessageAndFields) {
    set_filter(Filter::default_filter());
    Capture cap;
    info("orvik_desktop_lib::postgres", "postgres ready", {{"port", 5432}, {"dir", "/tmp/a b"}, {"ok", true}});
    debug("other", "hidden");
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Of the three values, the one holding spaces is quoted.
    EXPECT_EQ(lines[0], " INFO orvik_desktop_lib::postgres: postgres ready port=5432 dir=\"/tmp/a b\" ok=true");
}
