/*
 * Checks how version texts are parsed, written back and ordered. Parsing is strict and yields a
 * result that must be tested before it is dereferenced; the comparisons then work on the parsed
 * parts, not on the text.
 */
#include <gtest/gtest.h>

#include "shell/semver.hpp"
#include "support/versions.hpp"

using orvik::shell::Version;

namespace {

TEST(Semver, ParsesTheParts) {
    auto v = Version::parse("1.22.333-rc.1+build.07");
    ASSERT_TRUE(v) << v.error().render();
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 22u);
    EXPECT_EQ(v->patch, 333u);
    EXPECT_EQ(v->pre, "rc.1");
    // Build identifiers are kept as text, so the leading zero of 07 survives the round trip.
    EXPECT_EQ(v->build, "build.07");
    EXPECT_EQ(v->to_string(), "1.22.333-rc.1+build.07");

    auto plain = Version::parse("0.0.69");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->to_string(), "0.0.69");
    EXPECT_TRUE(plain->pre.empty());
    EXPECT_TRUE(plain->build.empty());
}

TEST(Semver, RejectsMalformedTexts) {
    // A numeric pre-release identifier may not have a leading zero, unlike a build one. The last
    // text exceeds even a 64-bit integer and must fail, not wrap round.
    for (const char* bad :
         {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "a.b.c", "1.2.3-", "1.2.3+", "1.2.3-rc..1",
          "1.2.3-01", "1.2.3-r_c", " 1.2.3", "1.2.3 ", "-1.2.3", "99999999999999999999.0.0"}) {
        EXPECT_FALSE(Version::parse(bad)) << bad;
    }
}

// Numeric identifiers compare as numbers, so beta.2 comes before beta.11, and they sort below
// alphabetic ones. Unlike standard SemVer precedence, build metadata counts here: 1.0.0 is below
// 1.0.0+build.
TEST(Semver, Orders) {
    // Each pair: the first sorts strictly before the second.
    const std::pair<const char*, const char*> ascending[] = {
        {"0.0.69", "0.0.70"},
        {"0.0.69", "0.1.0"},
        {"0.9.9", "1.0.0"},
        {"0.0.9", "0.0.10"},
        {"1.0.0-alpha", "1.0.0"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-alpha.beta", "1.0.0-beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-rc.1", "1.0.0"},
        {"1.0.0", "1.0.0+build"},
        {"1.0.0+build.2", "1.0.0+build.10"},
        {"1.0.0+1", "1.0.0+a"},
    };
    for (const auto& [a, b] : ascending) {
        auto x = Version::parse(a), y = Version::parse(b);
        ASSERT_TRUE(x && y) << a << " " << b;
        EXPECT_LT(*x, *y) << a << " < " << b;
        EXPECT_GT(*y, *x) << b << " > " << a;
    }
    auto running = Version::parse(orvik::testing::versions::running());
    ASSERT_TRUE(running);
    // An equal version must not count as greater.
    EXPECT_FALSE(*Version::parse(orvik::testing::versions::running()) > *running);
    EXPECT_EQ(*Version::parse(orvik::testing::versions::running()), *running);
    EXPECT_GT(*Version::parse(orvik::testing::versions::next()), *running);
    EXPECT_LT(*Version::parse(orvik::testing::versions::older()), *running);
}

}  // namespace
