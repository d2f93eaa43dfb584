/*
 * Checks the text made from a status code: the number padded to three digits, then its standard
 * phrase or a fixed placeholder. So 99 becomes "099 <unknown status code>", while canonical_reason
 * itself gives an empty result for a code without a phrase.
 */
#include "core/http_status.hpp"

#include <gtest/gtest.h>

namespace orvik::http {
namespace {

TEST(HttpStatus, TextsWithAndWithoutAStandardPhrase) {
    const std::pair<int, const char*> cases[] = {
        {200, "200 OK"},
        {203, "203 Non-Authoritative Information"},
        {307, "307 Temporary Redirect"},
        {404, "404 Not Found"},
        {418, "418 I'm a teapot"},
        {500, "500 Internal Server Error"},
        {502, "502 Bad Gateway"},
        {511, "511 Network Authentication Required"},
        {299, "299 <unknown status code>"},
        {599, "599 <unknown status code>"},
        {99, "099 <unknown status code>"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
    EXPECT_TRUE(canonical_reason(306).empty());
}

}  // namespace
}  // namespace orvik::http
