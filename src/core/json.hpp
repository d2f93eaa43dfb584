#pragma once
// JSON for files and request bodies.
//
// Writing: nlohmann::ordered_json keeps member order; `pretty` prints with a 2-space
// indent and no newline at the end, `compact` prints without whitespace.
//
// Reading: a strict pull reader. Records are declared as a list of fields in member
// order, and read with the rules every file and body of the program follows:
//   - member names match exactly; unknown members are skipped whatever their value;
//   - a member given twice: "duplicate field `x`";
//   - an absent required member: "missing field `x`", the first in declared order;
//   - a wrong JSON type: "invalid type: <found>, expected <expected>";
//   - an array of the members in declared order is accepted in place of an object, except
//     by the object-only readers (`object`, `parse_object`);
//   - text after the value: "trailing characters";
//   - each error ends with " at line L column C" (where reading stopped).
// Error texts never quote the input's strings: bodies and files carry secrets.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace orvik::json {

using Value = nlohmann::ordered_json;

std::string pretty(const Value& v);

// An optional as a value: null when absent.
template <class T>
Value optional_value(const std::optional<T>& v) {
    return v ? Value(*v) : Value(nullptr);
}
std::string compact(const Value& v);

// A text as the JSON string literal `pretty` and `compact` write for it (quotation marks
// included), for writing a secret without a copy in a Value: `string_size` is its length,
// `append_string` appends it without growing `out` beyond what was reserved. `s` is valid UTF-8.
std::size_t string_size(std::string_view s);
void append_string(std::string& out, std::string_view s);

class Reader;

// One member of a record: its name, whether it must be present, and how to read its value.
struct Field {
    std::string_view name;
    bool required;
    std::function<Status(Reader&)> read;
};

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // An error at the current position: "<message> at line L column C".
    Error error(std::string_view message) const;

    // Reads a record (object, or array of members in order) whose members are `fields`.
    // `struct_name` is used in messages ("struct HostPin").
    Status record(std::string_view struct_name, std::span<const Field> fields);
    // The same for a record that only an object may hold: anything else, an array included,
    // is "invalid type: <found>, expected struct <struct_name>".
    Status object(std::string_view struct_name, std::span<const Field> fields);
    // After the top-level value: only whitespace may follow ("trailing characters").
    Status finish();

    // Typed values at the cursor. `expected` names the type in "invalid type" messages.
    Result<std::string> string(std::string_view expected = "a string");
    Result<std::optional<std::string>> optional_string(std::string_view expected = "a string");
    Result<bool> boolean();
    Result<std::uint64_t> unsigned_int(std::uint64_t max, std::string_view type_name);
    Result<std::uint16_t> u16();
    Result<std::optional<std::uint16_t>> optional_u16();
    Result<std::uint32_t> u32();
    Result<std::uint64_t> u64();
    Result<std::int64_t> i64();
    // An i64 that fits 32 bits; a larger one: "invalid value: integer `N`, expected i32".
    Result<std::int32_t> i32();
    // Any JSON value.
    Result<Value> value();
    // A string naming one of `variants` (written as "`a` or `b`" / "`a`, `b` or `c`").
    Result<std::size_t> variant(std::string_view enum_name, std::span<const std::string_view> variants);
    // Sequence of elements, each read by `element`.
    Status sequence(const std::function<Status(Reader&)>& element);
    // Object of any member names; `entry` reads each member's value (a name given twice
    // is passed twice). A value of another type: "invalid type: ..., expected a map".
    Status map(const std::function<Status(Reader&, std::string key)>& entry);
    // True (and consumed) when the next value is null.
    bool take_null();
    // Skips any value.
    Status skip();

    // The kind of the next value (after whitespace): '{', '[', '"', 'n', 't', 'f', '-', digit, or 0 at end.
    char peek();

private:
    struct Number {
        enum Kind { unsigned_, signed_, floating } kind;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double d = 0;
    };

    void skip_ws();
    char next();                                       // consumes one byte, tracking line and column
    Error peek_error(std::string_view message) const;  // error at the next byte
    Status expect_literal(std::string_view rest);
    Result<std::string> string_token();
    Result<Number> number_token();
    Result<std::string> unexpected();  // describes the value at the cursor and consumes it
    Status invalid_type(std::string_view expected);
    // The cursor is on '[' / '{'. Separators, trailing commas and end of input are handled
    // here; `element` / `on_value` read one value at the cursor. `on_key` runs before the
    // colon (so a refused key is reported right after it).
    Status elements(const std::function<Status()>& element);
    Status members(const std::function<Status(const std::string&)>& on_key,
                   const std::function<Status(std::string&&)>& on_value);
    Status object_record(std::span<const Field> fields);
    Status array_record(std::string_view struct_name, std::span<const Field> fields);
    Result<Value> value_at_depth(int depth);
    Status skip_at_depth(int depth);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t column_ = 0;
};

// Fields that read a member straight into a variable. For the optional kinds, null
// counts as absent.
Field bind_field(std::string_view name, bool required, std::string& out);
Field bind_field(std::string_view name, bool required, std::optional<std::string>& out);
Field bind_field(std::string_view name, bool required, std::uint16_t& out);
Field bind_field(std::string_view name, bool required, std::optional<std::uint16_t>& out);
Field bind_field(std::string_view name, bool required, std::uint32_t& out);
Field bind_field(std::string_view name, bool required, std::uint64_t& out);
Field bind_field(std::string_view name, bool required, std::int32_t& out);
Field bind_field(std::string_view name, bool required, bool& out);
Field bind_field(std::string_view name, bool required, Value& out);

// Parses a whole text as one record: record + finish.
Status parse_record(std::string_view text, std::string_view struct_name, std::span<const Field> fields);
// The same with Reader::object: no array form.
Status parse_object(std::string_view text, std::string_view struct_name, std::span<const Field> fields);
// Parses a whole text as any JSON value, with the same error texts.
Result<Value> parse(std::string_view text);

}  // namespace orvik::json
