/*
 * Exercises the JSON reader and writer through their public calls, comparing exact output bytes
 * and exact error texts. Record tests hand parse_record a table of fields, each pairing a key and
 * a required mark with code that pulls one value from the reader and stores it; a failed read
 * travels back as a Result or Status whose rendered text carries line and column. Generic tests
 * parse into a json::Value instead, and writer tests go from values back to text. The tests share
 * no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/json.hpp"
#include "support/test_env.hpp"

using namespace orvik;
namespace fs = std::filesystem;

namespace {

// Target record for read_sample. The defaults matter: an optional member missing from the input
// leaves its field untouched, so flag stays false and note stays empty.
struct Sample {
    std::string name;
    std::uint16_t port = 0;
    std::optional<std::string> note;
    bool flag = false;
};

// The callbacks write into the local s by reference, and s is returned only when the whole record
// parsed, so callers never see a half-filled Sample.
Result<Sample> read_sample(std::string_view text) {
    Sample s;
    // Order is part of the contract: the array form matches elements to fields by position, so
    // ["n", 80, "hello"] fills name, port and note. Reordering the entries would change what such
    // input means.
    const json::Field fields[] = {
        {"name", true,
         [&](json::Reader& r) -> Status {
             auto v = r.string();
             if (!v) return fail(std::move(v.error()));
             s.name = *v;
             return {};
         }},
        {"port", true,
         [&](json::Reader& r) -> Status {
             auto v = r.u16();
             if (!v) return fail(std::move(v.error()));
             s.port = *v;
             return {};
         }},
        {"note", false,
         [&](json::Reader& r) -> Status {
             // Accepts null as well as a string; null yields an empty optional rather than a type
             // error.
             auto v = r.optional_string();
             if (!v) return fail(std::move(v.error()));
             s.note = *v;
             return {};
         }},
        {"flag", false,
         [&](json::Reader& r) -> Status {
             auto v = r.boolean();
             if (!v) return fail(std::move(v.error()));
             s.flag = *v;
             return {};
         }},
    };
    // The name passed here surfaces in messages such as "expected struct Sample".
    if (auto st = json::parse_record(text, "Sample", fields); !st) return fail(std::move(st.error()));
    return s;
}

}  // namespace

TEST(JsonReader, ReadsRecordsInAnyOrderSkippingUnknownMembers) {
    auto s =
        read_sample(R"({"port": 5432, "extra": {"deep": [1, 2, {"x": null}]}, "name": "a\u00e9\n", "note": null})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->name, "a\xc3\xa9\n");
    EXPECT_EQ(s->port, 5432);
    EXPECT_FALSE(s->note);
    EXPECT_FALSE(s->flag);
}

TEST(JsonReader, AcceptsTheArrayFormWithOptionalTail) {
    // Three elements for four fields: the missing last one is optional, so this succeeds, whereas
    // ["n"] fails because port is required.
    auto s = read_sample(R"(["n", 80, "hello"])");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->port, 80);
    EXPECT_EQ(s->note, "hello");
}

TEST(JsonReader, ErrorTextsAndPositions) {
    struct Case {
        const char* input;
        const char* want;
    };
    // Columns count from 1 and usually point at the last character consumed. In
    // {"name":"a","port":70000} the number fills columns 20 to 24, so the range error reports 24;
    // a missing field is reported at the closing brace. Empty input gives column 0.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {R"({"name":"a","port":1} x)", "trailing characters at line 1 column 23"},
        {R"({"name":"a","name":"b","port":1})", "duplicate field `name` at line 1 column 18"},
        {R"({"port":1})", "missing field `name` at line 1 column 10"},
        {"{\n  \"note\": null\n}", "missing field `name` at line 3 column 1"},
        {R"({"name":"a","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 24"},
        {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
        {R"({"name":"a","port":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 22"},
        {R"({"name":5,"port":1})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"name":"secret-value","port":"x"})", "invalid type: string, expected u16 at line 1 column 33"},
        {R"({"name":"a","port":1,"flag":"yes"})", "invalid type: string, expected a boolean at line 1 column 33"},
        {R"("just text")", "invalid type: string, expected struct Sample at line 1 column 11"},
        {R"(["n"])", "invalid length 1, expected struct Sample with 4 elements at line 1 column 5"},
        {R"(["n", 1, null, true, 5])", "trailing characters at line 1 column 22"},
        {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
        {R"({"name" "a"})", "expected `:` at line 1 column 9"},
        {R"({"name":"a",})", "trailing comma at line 1 column 13"},
        {R"({name:1})", "key must be a string at line 1 column 2"},
        {R"({"name":"a","port":01})", "invalid number at line 1 column 21"},
        {R"({"name":"a","port":1,"x":tru})", "expected ident at line 1 column 29"},
        {"{\"name\":\"a\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
    };
    for (const auto& c : cases) {
        auto s = read_sample(c.input);
        // A fatal assertion, since error() is read next; it ends the test at the first input that
        // wrongly parses, while a text mismatch below lets the remaining cases run.
        ASSERT_FALSE(s) << c.input;
        EXPECT_EQ(s.error().render(), c.want) << c.input;
    }
}

// Type errors quote offending numbers but name a string only by its type, which keeps secrets in
// configuration values out of messages.
TEST(JsonReader, NeverEchoesStringInput) {
    auto s = read_sample(R"({"name":"a","port":"hunter2-secret"})");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().render().find("hunter2"), std::string::npos);
}

TEST(JsonReader, GenericValuesKeepIntegerKinds) {
    // 1e400 exceeds the range of a double, so the whole parse fails instead of yielding infinity;
    // column 59 is its last digit.
    auto v = json::parse(R"({"u": 18446744073709551615, "i": -5, "d": 1.0, "big": 1e400})");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().render(), "number out of range at line 1 column 59");
    v = json::parse(R"({"u": 18446744073709551615, "i": -5, "d": 1.0, "s": "\ud83d\ude00"})");
    ASSERT_TRUE(v) << v.error();
    // 18446744073709551615 is the largest 64-bit unsigned value and would not fit a signed one.
    // Likewise 1.0 must stay floating point although its value is whole.
    EXPECT_TRUE((*v)["u"].is_number_unsigned());
    EXPECT_TRUE((*v)["i"].is_number_integer());
    EXPECT_TRUE((*v)["d"].is_number_float());
    EXPECT_EQ((*v)["s"].get<std::string>(), "\xf0\x9f\x98\x80");
    EXPECT_FALSE(json::parse(R"("\udc00")"));
    EXPECT_FALSE(json::parse("[1,]"));
}

TEST(JsonReader, DeepNestingIsRefused) {
    // The 200 brackets are balanced, so depth is the only reason to refuse this input.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    auto v = json::parse(deep);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().render().find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonWriter, PrettyAndCompactKeepMemberOrder) {
    json::Value v = json::Value::object();
    // Keys are inserted out of alphabetical order so that a writer that sorted them would fail.
    // The value mixes é, which is written unescaped, with a quote, a backslash and a control byte,
    // which are escaped.
    v["z"] = "é\"\\\x01";
    v["a"] = nullptr;
    v["n"] = 5;
    v["list"] = json::Value::array({1, 2});
    // An empty object stays {} on one line even in pretty form.
    v["empty"] = json::Value::object();
    EXPECT_EQ(json::pretty(v),
              "{\n  \"z\": \"é\\\"\\\\\\u0001\",\n  \"a\": null,\n  \"n\": 5,\n  \"list\": [\n    1,\n    2\n  ],\n"
              "  \"empty\": {}\n}");
    EXPECT_EQ(json::compact(v), R"({"z":"é\"\\\u0001","a":null,"n":5,"list":[1,2],"empty":{}})");
}

TEST(JsonWriter, StringLiteralsAreWrittenAsTheWriterWritesThem) {
    const std::vector<std::string> texts = {
        "",           "plain PEM-----\nAAAA+/==\n",       "quote \" backslash \\ slash /",
        "\b\f\n\r\t", std::string("\x00\x01\x1f\x7f", 4), "é ü 漢 😀",
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(json::compact(t));
        std::string out = "x";
        out.reserve(1 + json::string_size(t));
        // Taken after reserve, which may grant more than requested. A changed capacity after the
        // append would mean that string_size came out too small and the buffer had to grow.
        const std::size_t capacity = out.capacity();
        json::append_string(out, t);
        // The leading x shows that append_string adds to existing content instead of replacing it.
        // The quotes are part of the output, so an empty t gives x"".
        EXPECT_EQ(out, "x" + json::compact(json::Value(t)));
        EXPECT_EQ(out.capacity(), capacity);  // written into the reserved buffer
    }
}

TEST(JsonReader, BoundFieldsReadIntoVariables) {
    std::string name;
    // Both optionals start with a value so the test can tell null clearing them from null being
    // ignored.
    std::optional<std::string> note = "preset";
    std::uint16_t port = 0;
    std::optional<std::uint16_t> rpc = 1;
    std::uint32_t version = 0;
    const json::Field fields[] = {
        json::bind_field("name", true, name),       json::bind_field("note", false, note),
        json::bind_field("port", true, port),       json::bind_field("rpc", false, rpc),
        json::bind_field("version", true, version),
    };
    ASSERT_TRUE(
        json::parse_record(R"({"name":"n","note":null,"port":80,"rpc":null,"version":4294967295})", "S", fields));
    EXPECT_EQ(name, "n");
    EXPECT_EQ(note, std::nullopt);
    EXPECT_EQ(port, 80);
    EXPECT_EQ(rpc, std::nullopt);
    EXPECT_EQ(version, 4294967295u);
    // The same field table is used for a second parse. 65536 is one above the u16 maximum and must
    // be refused, not wrapped to 0.
    auto bad = json::parse_record(R"({"name":"n","port":65536,"version":1})", "S", fields);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().render(), "invalid value: integer `65536`, expected u16 at line 1 column 24");
}
