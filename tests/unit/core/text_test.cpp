/*
 * Checks the text helpers against fixed inputs: time stamps, hex, constant-time comparison, UTF-8
 * decoding, trimming, ASCII lowering and unsigned parsing. The larger groups walk a table of
 * inputs and wanted results in one loop, so a new case is a new row. The tests share no state and
 * need no order. Non-ASCII text is written as byte escapes, so the results do not depend on the
 * encoding of the source.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/text.hpp"

using namespace orvik;
using namespace std::chrono;

TEST(Text, TimestampsAcrossEpochAndLeapDays) {
    struct Case {
        sys_seconds t;
        const char* want;
    };
    // Times before 1970 are clamped to the epoch: 1969-12-31T23:00 and 1900-01-01 both render as
    // 1970-01-01T00:00:00Z. 2000 divides by 400 and has a 29 February, 2100 does not.
    const Case cases[] = {
        {sys_days{2024y / February / 29} + 7h + 8min + 9s, "2024-02-29T07:08:09Z"},
        {sys_days{2000y / February / 29} + 23h + 59min + 59s, "2000-02-29T23:59:59Z"},
        {sys_days{1970y / January / 1}, "1970-01-01T00:00:00Z"},
        {sys_days{1969y / December / 31} + 23h, "1970-01-01T00:00:00Z"},
        {sys_days{2100y / March / 1}, "2100-03-01T00:00:00Z"},
        {sys_days{1900y / January / 1}, "1970-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::format_systime(c.t), c.want);
    // A time of -5 gives 0 instead of wrapping to a huge unsigned number.
    EXPECT_EQ(text::unix_seconds(system_clock::time_point{} - 5s), 0u);
    EXPECT_EQ(text::unix_seconds(sys_days{1970y / January / 2}), 86400u);
}

TEST(Text, RandomHexIsLowercaseAndSized) {
    EXPECT_EQ(text::random_hex(0), "");
    // The argument counts bytes, so 32 gives 64 digits. Two equal draws of 256 random bits are too
    // unlikely to make the comparison flaky.
    auto a = text::random_hex(32), b = text::random_hex(32);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Text, HexRoundTrip) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(text::hex_lower(bytes), "000fa0ff");
    // Input may mix upper and lower case. An odd number of digits or a character outside hex gives
    // no value.
    auto back = text::parse_hex("000FA0ff");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));
    EXPECT_FALSE(text::parse_hex("abc"));
    EXPECT_FALSE(text::parse_hex("zz"));
}

TEST(Text, ConstantTimeEquality) {
    EXPECT_TRUE(text::ct_eq("", ""));
    EXPECT_TRUE(text::ct_eq("token", "token"));
    EXPECT_FALSE(text::ct_eq("tokenA", "tokenB"));
    EXPECT_FALSE(text::ct_eq("token", "toke"));
}

TEST(Text, Utf8DecodingReplacesIllFormedSequences) {
    struct Case {
        std::string in;
        std::string lossy;
    };
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    // A prefix that could still have become a scalar is replaced once, so E2 82 gives one
    // replacement. ED A0 80 already fails at its second byte, so each of its three bytes gets its
    // own.
    const Case cases[] = {
        {"plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xE2\x82", r},  // a truncated sequence is one replacement
        {"\xE2\x82"
         "A",
         r + "A"},
        {"\xC0\xAF", r + r},                  // overlong lead bytes are never valid
        {"\xED\xA0\x80", r + r + r},          // surrogates
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {r, r},
    };
    for (const auto& c : cases) EXPECT_EQ(text::utf8_lossy(c.in), c.lossy) << c.in;

    std::size_t pos = 0;
    // next_scalar reads at pos and moves it past the scalar, here the three bytes of the euro
    // sign.
    EXPECT_EQ(text::next_scalar("\xE2\x82\xAC!", pos), U'\u20AC');
    EXPECT_EQ(pos, 3u);
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(text::trim_white_space(" \t\n a b \xC2\x85\xE3\x80\x80"), "a b");
    EXPECT_EQ(text::trim_white_space("\xC2\xA0\xE2\x80\xA8x\xE2\x80\x8A"), "x");
    EXPECT_EQ(text::trim_white_space("   "), "");
    EXPECT_EQ(text::trim_white_space(""), "");
    // U+200B (zero width space) is not White_Space.
    EXPECT_EQ(text::trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
}

// Ends in ASCII or not, with other scalars and invalid bytes between or at the ends.
TEST(Text, TrimsTheSameWhateverTheEnds) {
    // An invalid byte is not white space, so it stops the trim from either end.
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // clang-format off: one case per row
    const Case cases[] = {
        {"Bearer abc", "Bearer abc"},
        {"  a\xE3\x80\x80" "b\t", "a\xE3\x80\x80" "b"},
        {" a\xFF\xC2 b ", "a\xFF\xC2 b"},
        {"\xC2\xA0 a b", "a b"},
        {"a b \xC2\x85", "a b"},
        {" \xFF ", "\xFF"},
        {"\xC2 \xE2\x80\xA8", "\xC2"},
        {" \t\r\n", ""},
        {" \xE3\x80\x80 ", ""},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(text::trim_white_space(c.in), c.out) << c.in;
}

TEST(Text, AsciiLowerLeavesOtherBytes) {
    EXPECT_EQ(text::ascii_lower("Content-TYPE: X"), "content-type: x");
    EXPECT_EQ(text::ascii_lower("@[`{"), "@[`{");  // the neighbours of A-Z and a-z
    // C3 89 is an uppercase letter outside ASCII and stays as it is.
    EXPECT_EQ(text::ascii_lower("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");
    EXPECT_EQ(text::ascii_lower(""), "");
}

TEST(Text, UnsignedNumbersWholeTextOnly) {
    struct Case {
        std::string_view in;
        std::optional<std::uint64_t> want;
    };
    // Leading zeros do not mean octal. The fourth row is 2^64, one too many for the type, and must
    // fail rather than wrap to 0.
    const Case cases[] = {
        {"0", 0},
        {"0042", 42},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"12a", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(text::parse_unsigned<std::uint64_t>(c.in), c.want) << c.in;
    EXPECT_EQ(text::parse_unsigned<std::uint16_t>("65536"), std::nullopt);
    // A minus sign is refused even when the target type is signed and the value would be zero.
    EXPECT_EQ(text::parse_unsigned<int>("-0"), std::nullopt);
    EXPECT_EQ(text::parse_unsigned<int>("2147483647"), 2147483647);
    EXPECT_EQ(text::parse_unsigned<unsigned>("1F90", 16), 0x1F90u);
    EXPECT_EQ(text::parse_unsigned<unsigned>("1f90", 16), 0x1F90u);
}
