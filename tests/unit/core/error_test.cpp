/*
 * Checks that an error keeps a chain of context texts over one root failure, and that the chain
 * can be read whole, from either end, or with the system's error number added. The two helpers
 * build such a chain as a call stack would: a failure made from errno is returned as a Result and
 * wrapped on its way up, so a later context lands in front of an earlier one. Two tables then set
 * os_text, which drops the contexts of a system error, against user_text, which keeps them.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/error.hpp"

using namespace orvik;

namespace {
Result<int> inner() { return fail_errno(ENOENT); }
Result<int> outer() { return with_context(inner(), "read /x/config.json"); }
}  // namespace

TEST(Error, ContextChainRendersOutermostFirst) {
    auto r = outer();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "read /x/config.json: No such file or directory");
    EXPECT_EQ(r.error().root(), "No such file or directory");
    EXPECT_EQ(r.error().outer(), "read /x/config.json");
    EXPECT_EQ(r.error().os_error(), ENOENT);
    // Adds a layer in place to the error that r holds, so the rendering after it starts with the
    // new text.
    r.error().context("load project");
    EXPECT_EQ(fmt::format("{}", r.error()), "load project: read /x/config.json: No such file or directory");
    EXPECT_EQ(Error::from_errno_with_code(ENOENT).render(), "No such file or directory (os error 2)");
}

TEST(Error, SuccessPassesThroughContext) {
    Result<int> ok = 5;
    auto r = with_context(std::move(ok), "never shown");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 5);
}

// The last row has no system number, so os_text falls back to the full chain there.
TEST(Error, OsTextKeepsOnlyTheSystemsTextWithItsNumber) {
    struct Case {
        Error error;
        const char* text;
    };
    // clang-format off: one case per row
    const Case cases[] = {
        {Error::from_errno(ENOENT).context("open /x/a.tar.gz").context("read the archive"), "No such file or directory (os error 2)"},
        {Error::from_errno_with_code(EACCES),                                                "Permission denied (os error 13)"},
        {Error("no file in the archive").context("read the archive"),                        "read the archive: no file in the archive"},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(os_text(c.error), c.text) << c.error.render();
}

// The number appears once: from_errno_with_code already carries it, and the second row still
// expects a single "(os error 2)".
TEST(Error, UserTextGivesAnOsErrorsNumberAfterItsText) {
    struct Case {
        Error error;
        const char* text;
    };
    // clang-format off: one case per row
    const Case cases[] = {
        {Error::from_errno(EACCES).context("write /x/a.jpg").context("write thumbnail"), "write thumbnail: write /x/a.jpg: Permission denied (os error 13)"},
        {Error::from_errno_with_code(ENOENT).context("read /x"),                          "read /x: No such file or directory (os error 2)"},
        {Error("no file in the archive").context("read the archive"),                      "read the archive: no file in the archive"},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(user_text(c.error), c.text) << c.error.render();
}
