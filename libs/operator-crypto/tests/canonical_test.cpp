#include <cfloat>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "operator_crypto/crypto.hpp"

namespace orvik::crypto {
namespace {

using OJ = nlohmann::ordered_json;

TEST(DomainTags, LengthsNewlinesAndDistinct) {
    EXPECT_EQ(COMMAND_TAG.size(), 16u);
    EXPECT_EQ(SESSION_CERT_TAG.size(), 25u);
    EXPECT_EQ(CLIENT_ATTEST_TAG.size(), 27u);
    for (auto tag : {COMMAND_TAG, SESSION_CERT_TAG, CLIENT_ATTEST_TAG}) EXPECT_EQ(tag.back(), '\n');
    EXPECT_NE(COMMAND_TAG, SESSION_CERT_TAG);
    EXPECT_NE(SESSION_CERT_TAG, CLIENT_ATTEST_TAG);
}

TEST(Canonicalize, Scalars) {
    EXPECT_EQ(canonicalize(OJ(nullptr)), "null");
    EXPECT_EQ(canonicalize(OJ(true)), "true");
    EXPECT_EQ(canonicalize(OJ(false)), "false");
    EXPECT_EQ(canonicalize(OJ(0)), "0");
    EXPECT_EQ(canonicalize(OJ(-42)), "-42");
    EXPECT_EQ(canonicalize(OJ(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(canonicalize(OJ(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(canonicalize(OJ("")), "\"\"");
    EXPECT_EQ(canonicalize(OJ::array()), "[]");
    EXPECT_EQ(canonicalize(OJ::object()), "{}");
}

struct DoubleCase {
    double value;
    const char* text;
};

TEST(Canonicalize, Doubles) {
    const DoubleCase cases[] = {
        {100.0, "100.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {DBL_MIN, "2.2250738585072014e-308"},
        {1.5e-7, "1.5e-7"},
        {1.5, "1.5"},
        {-2.75, "-2.75"},
        {0.1, "0.1"},
        {123456.789, "123456.789"},
        {1.25e15, "1250000000000000.0"},
        {1234567890123456.7, "1234567890123456.8"},
        {12345678901234567.0, "1.2345678901234568e+16"},
        {DBL_MAX, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {-1e100, "-1e+100"},
        {0.000123, "0.000123"},
    };
    for (const auto& c : cases) EXPECT_EQ(canonicalize(OJ(c.value)), c.text) << c.text;
}

TEST(Canonicalize, IntegerAndDoubleStayApart) {
    EXPECT_EQ(canonicalize(OJ(100)), "100");
    EXPECT_EQ(canonicalize(OJ(100.0)), "100.0");
    // As read from text: a fraction or exponent makes a double; out-of-range integers too.
    EXPECT_EQ(canonicalize(OJ::parse("[1,1.0,1e2,-5,18446744073709551616]")),
              "[1,1.0,100.0,-5,1.8446744073709552e+19]");
}

TEST(Canonicalize, NumbersAsTheProgramReadsThem) {
    // Minus zero without a fraction is a double; integers beyond 64 bits are doubles.
    const auto v = json::parse("[-0,0,-0.0,1e2,-1,18446744073709551615,18446744073709551616,-9223372036854775809]");
    ASSERT_TRUE(v) << v.error().render();
    EXPECT_EQ(canonicalize(*v),
              "[-0.0,0,-0.0,100.0,-1,18446744073709551615,1.8446744073709552e+19,-9.223372036854776e+18]");
}

TEST(Canonicalize, StringEscapes) {
    const std::string s = "a\tb\x1f/c\xc3\xa9\x7f\"\\\b\n\f\r" + std::string(1, '\0') + "\x01";
    EXPECT_EQ(canonicalize(OJ(s)), "\"a\\tb\\u001f/c\xc3\xa9\x7f\\\"\\\\\\b\\n\\f\\r\\u0000\\u0001\"");
}

TEST(Canonicalize, MemberOrderAtEveryDepth) {
    OJ a;
    a["b"] = 1;
    a["a"] = OJ{{"z", 1}, {"y", OJ::array({OJ{{"d", 1}, {"c", 2}}, 3})}};
    OJ b;
    b["a"] = OJ{{"y", OJ::array({OJ{{"c", 2}, {"d", 1}}, 3})}, {"z", 1}};
    b["b"] = 1;
    EXPECT_EQ(canonicalize(a), canonicalize(b));
    EXPECT_EQ(canonicalize(a), R"({"a":{"y":[{"c":2,"d":1},3],"z":1},"b":1})");
    // Arrays keep their order.
    EXPECT_EQ(canonicalize(OJ::array({3, 1, 2})), "[3,1,2]");
}

TEST(Canonicalize, NamesSortAsUnsignedBytes) {
    OJ o;
    o["a"] = 1;
    o["_x"] = 2;
    o["B"] = 3;
    EXPECT_EQ(canonicalize(o), R"({"B":3,"_x":2,"a":1})");
    OJ p;
    p["ab"] = 1;
    p["\xc3\xa9"] = 2;  // é sorts after every ASCII name
    p["a"] = 3;
    p["~"] = 4;
    EXPECT_EQ(canonicalize(p), "{\"a\":3,\"ab\":1,\"~\":4,\"\xc3\xa9\":2}");
}

TEST(Canonicalize, SortedMapJsonGivesTheSameText) {
    const auto text = R"({"b":[1,2.5,{"y":null,"x":"s"}],"a":{"d":true,"c":-1}})";
    EXPECT_EQ(canonicalize(nlohmann::json::parse(text)), canonicalize(OJ::parse(text)));
}

TEST(Canonicalize, DeepNestingDoesNotExhaustTheStack) {
    OJ v = 1;
    for (int i = 0; i < 200000; ++i) {
        OJ outer = OJ::array();
        outer.push_back(std::move(v));
        v = std::move(outer);
    }
    const std::string text = canonicalize(v);
    EXPECT_EQ(text.size(), 200000u * 2 + 1);
}

TEST(CommandHash, ReservedPrefixRule) {
    const OJ plain = {{"a", 1}};
    const OJ annotated = {{"__orvik_trace", "x"}, {"a", 1}, {"__orvik_", 2}};
    EXPECT_EQ(compute_cmd_hash(annotated), compute_cmd_hash(plain));

    const OJ upper = {{"__ORVIK_trace", "x"}, {"a", 1}};
    EXPECT_NE(compute_cmd_hash(upper), compute_cmd_hash(plain));
    const OJ short_prefix = {{"__orvik", 1}, {"a", 1}};
    EXPECT_NE(compute_cmd_hash(short_prefix), compute_cmd_hash(plain));

    const OJ nested = {{"a", OJ{{"__orvik_t", 1}}}};
    const OJ nested_plain = {{"a", OJ::object()}};
    EXPECT_NE(compute_cmd_hash(nested), compute_cmd_hash(nested_plain));

    // Arrays are used as they are.
    const OJ arr = OJ::array({OJ{{"__orvik_t", 1}}});
    EXPECT_EQ(compute_cmd_hash(arr), compute_cmd_hash(OJ::parse(R"([{"__orvik_t":1}])")));
}

TEST(CommandHash, KnownDigests) {
    // SHA-256 of "null" and of "{}".
    EXPECT_EQ(compute_cmd_hash(OJ(nullptr)), "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
    EXPECT_EQ(compute_cmd_hash(OJ::object()), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
    // A body holding only reserved members hashes like the empty object.
    EXPECT_EQ(compute_cmd_hash(OJ{{"__orvik_envelope", OJ{{"sig", "x"}}}}), compute_cmd_hash(OJ::object()));
    const auto h = compute_cmd_hash(OJ{{"a", 1}});
    EXPECT_EQ(h.size(), 64u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(CommandSignedBytes, LayoutAndNullSession) {
    const std::string bytes = command_signed_bytes("op", "t", "h", "m", "i", 7, "n", std::nullopt);
    EXPECT_EQ(bytes, std::string(COMMAND_TAG) +
                         R"({"cmd_hash":"h","cmd_type":"t","id":"i","machine_id":"m","nonce":"n","op_id":"op",)"
                         R"("session_id":null,"ts":7,"v":1})");
    const std::string with_session = command_signed_bytes("op", "t", "h", "m", "i", 7, "n", std::string("s\"1"));
    EXPECT_NE(with_session.find(R"("session_id":"s\"1")"), std::string::npos);
}

TEST(RandomHex, FormAndFreshness) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string h = random_hex();
        ASSERT_EQ(h.size(), 32u);
        EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(h);
    }
    EXPECT_EQ(seen.size(), 50u);
}

std::chrono::system_clock::time_point before_epoch() {
    return std::chrono::system_clock::time_point{} - std::chrono::seconds(5);
}
std::chrono::system_clock::time_point fractional() {
    return std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1700999);
}

TEST(NowSecs, ClockRules) {
    const auto real = now_secs();
    EXPECT_GT(real, 1700000000u);
    set_wall_clock(&before_epoch);
    EXPECT_EQ(now_secs(), 0u);
    set_wall_clock(&fractional);
    EXPECT_EQ(now_secs(), 1700u);
    set_wall_clock(nullptr);
    EXPECT_GE(now_secs(), real);
}

}  // namespace
}  // namespace orvik::crypto
