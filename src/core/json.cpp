/*
 * Writes JSON values as text and reads JSON text through a cursor that counts lines and columns as
 * it goes. Reading is built in layers: low-level steps take literals, strings and numbers, the
 * typed readers check ranges on top of them, and records hand each member to a bound field that
 * stores it in the caller's variable. Errors travel back as results that carry the position the
 * cursor had reached, and apart from the attempt at a null nothing rewinds, so reading ends at the
 * first failure. The whole-text entry points also require that nothing but whitespace follows the
 * value.
 */
#include "core/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

#include "core/text.hpp"
#include <vector>

namespace orvik::json {

namespace {

// The outermost value has depth 0 and the test is "greater than", so 128 nested arrays may still
// hold a number at depth 128, while an element at depth 129 is refused. The limit bounds the
// recursion, and with it the stack that a hostile or broken text can use up.
constexpr int kMaxDepth = 128;

// An indent of -1 puts everything on one line. Text beyond ASCII is written as it is rather than
// escaped, and the replace handler puts U+FFFD where a string holds invalid UTF-8, where the
// library's default handler would throw.
std::string dump(const Value& v, int indent) {
    return v.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Three names give "`a`, `b` or `c`", two give "`a` or `b`": the last separator is the word, the
// earlier ones are commas. An empty list gives an empty string.
std::string join_variants(std::span<const std::string_view> variants) {
    std::string out;
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i > 0) out += (i + 1 == variants.size()) ? " or " : ", ";
        out += fmt::format("`{}`", variants[i]);
    }
    return out;
}

// Picks the sequence length from the code point's size, then puts six bits in each continuation
// byte. U+20AC takes the three-byte branch: 0xE0 | 0x2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
// Surrogates are not checked here; the string reader refuses or combines them before it calls
// this.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string pretty(const Value& v) { return dump(v, 2); }
std::string compact(const Value& v) { return dump(v, -1); }

namespace {
// The escape of a byte that JSON requires escaped, or an empty view for a byte written as is.
std::string_view short_escape(unsigned char c) {
    // Control bytes without a short form also end in the default branch, so both callers test for
    // values below 0x20 before they take an empty view to mean a plain byte.
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\b': return "\\b";
        case '\f': return "\\f";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: return {};
    }
}
constexpr std::size_t kHexEscapeSize = 6;  // \u00XX
}  // namespace

// Computes the length that append_string() will add, so the two must keep the same escaping rules.
// The count starts at 2 for the quotation marks; a letter, a quotation mark and the byte 0x01 then
// add 1, 2 and 6, which makes 11.
std::size_t string_size(std::string_view s) {
    std::size_t n = 2;
    for (const char ch : s) {
        // Where char is signed, a byte from 0x80 up would be negative and pass the test for
        // control characters; the cast keeps UTF-8 bytes out of that branch.
        const auto c = static_cast<unsigned char>(ch);
        if (const auto e = short_escape(c); !e.empty())
            n += e.size();
        else
            n += c < 0x20 ? kHexEscapeSize : 1;
    }
    return n;
}

// Appends to what the buffer already holds, quotation marks included. Bytes from 0x80 up are
// copied without a check, so the output is valid UTF-8 only if the input is.
void append_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (const auto e = short_escape(c); !e.empty()) {
            out.append(e);
        } else if (c < 0x20) {
            const char u[kHexEscapeSize] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(u, kHexEscapeSize);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
}

// ---- Reader: low level ----

Error Reader::error(std::string_view message) const {
    // Gives the position after the last byte taken. Callers that want to point at an offending
    // byte therefore take it with next() first, or use peek_error() and leave it in place.
    return Error(fmt::format("{} at line {} column {}", message, line_, column_));
}

Error Reader::peek_error(std::string_view message) const {
    // Points at the byte that could not be taken.
    std::size_t col = column_;
    // Taking a newline would reset the column instead of raising it, so a newline, like the end of
    // the text, leaves the column where it is.
    if (pos_ < text_.size() && text_[pos_] != '\n') ++col;
    return Error(fmt::format("{} at line {} column {}", message, line_, col));
}

// Moves the cursor one byte and keeps line and column in step with it, which is why even
// whitespace and literals are taken through here. There is no bounds check: the caller must know
// that a byte is left. Columns count bytes, not characters.
char Reader::next() {
    char c = text_[pos_++];
    if (c == '\n') {
        ++line_;
        column_ = 0;
    } else {
        ++column_;
    }
    return c;
}

void Reader::skip_ws() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) next();
}

// Takes the whitespace before the byte it looks at, so it belongs between tokens; inside strings
// and numbers the text is read directly, since blanks count there. The end of the text is reported
// as '\0'.
char Reader::peek() {
    skip_ws();
    return pos_ < text_.size() ? text_[pos_] : '\0';
}

// Expects the first letter to be taken already and compares the rest byte by byte. What follows
// the literal is not looked at: in "nullx" the null is accepted, and the x is refused by whoever
// reads on, as a missing separator or as trailing characters.
Status Reader::expect_literal(std::string_view rest) {
    for (char want : rest) {
        if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
        if (text_[pos_] != want) {
            // Takes the wrong byte so that the reported column is its own.
            next();
            return fail(error("expected ident"));
        }
        next();
    }
    return {};
}

Status Reader::finish() {
    skip_ws();
    if (pos_ < text_.size()) return fail(peek_error("trailing characters"));
    return {};
}

// On a false result the cursor is back at the 'n', so the typed reader called next meets the
// broken literal itself and reports it. Whitespace before it stays taken.
bool Reader::take_null() {
    if (peek() != 'n') return false;
    // Position, line and column are saved together, because restoring the position alone would
    // make later errors name the wrong place.
    std::size_t save_pos = pos_, save_line = line_, save_col = column_;
    next();
    if (expect_literal("ull")) return true;
    pos_ = save_pos;
    line_ = save_line;
    column_ = save_col;
    return false;
}

// Checks and unescapes in a single pass: the loop ends at an unescaped quotation mark, and each
// other byte is part of an escape, a refused control character or a checked UTF-8 sequence. The
// caller must have seen the opening mark with peek().
Result<std::string> Reader::string_token() {
    // The cursor is on the opening quotation mark.
    next();
    // Strings may be secrets: the value is built in one buffer, reserved for the raw text up
    // to the closing quotation mark (unescaping only shortens it), so that no outgrown copy is
    // released; a string given up on an error is wiped.
    std::size_t end = pos_;
    while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
    std::string out;
    // The scan steps over an escape two bytes at a time, so a text that ends in a backslash leaves
    // `end` one past its size; the minimum brings it back.
    out.reserve(std::min(end, text_.size()) - pos_);
    // Declared after `out`, so it is destroyed first and its reference still holds. It runs on
    // each way out of the function, after the returned result has been built.
    struct WipeOnExit {
        std::string& s;
        ~WipeOnExit() { text::wipe(s); }  // after a success it has been moved into the result
    } wipe_on_exit{out};
    while (true) {
        if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            next();
            return out;
        }
        if (c == '\\') {
            next();
            if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
            char e = next();
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    auto hex4 = [&]() -> Result<std::uint32_t> {
                        std::uint32_t v = 0;
                        for (int k = 0; k < 4; ++k) {
                            if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
                            char h = next();
                            int d = (h >= '0' && h <= '9')   ? h - '0'
                                    : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                                    : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                             : -1;
                            if (d < 0) return fail(error("invalid escape"));
                            v = v << 4 | static_cast<std::uint32_t>(d);
                        }
                        return v;
                    };
                    auto first = hex4();
                    if (!first) return fail(std::move(first.error()));
                    std::uint32_t cp = *first;
                    // The range 0xDC00 to 0xDFFF is the second half of a surrogate pair and stands
                    // for no character when it comes first.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                            return fail(error("unexpected end of hex escape"));
                        next();
                        next();
                        auto second = hex4();
                        if (!second) return fail(std::move(second.error()));
                        if (*second < 0xDC00 || *second > 0xDFFF)
                            return fail(error("lone leading surrogate in hex escape"));
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return fail(error("invalid escape"));
            }
            continue;
        }
        if (c < 0x20) {
            next();
            return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        // The result is used as the length of the sequence at the cursor, with zero meaning
        // invalid. Checking here, before anything is copied, keeps malformed UTF-8 out of the
        // value.
        std::size_t n = text::utf8_sequence(text_, pos_);
        if (n == 0) {
            next();
            return fail(error("invalid unicode code point"));
        }
        // Taken byte by byte through next(), so a character of three bytes raises the column by
        // three.
        for (std::size_t k = 0; k < n; ++k) out.push_back(next());
    }
}

// Checks the JSON grammar by hand first, then converts the token, since the conversion functions
// accept forms JSON does not have. The cursor must be on a minus sign or a digit: the first byte
// is read without a bounds check. The kind of the result tells which of its members was filled.
Result<Reader::Number> Reader::number_token() {
    std::size_t start = pos_;
    bool negative = false;
    if (text_[pos_] == '-') {
        negative = true;
        next();
    }
    auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    if (!digit()) {
        if (pos_ < text_.size()) next();
        return fail(error(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number"));
    }
    bool is_float = false;
    // A leading zero must be the whole integer part: "0.5" and "0" go on, while "01" fails with
    // the error pointing at the 1.
    if (text_[pos_] == '0') {
        next();
        if (digit()) return fail(peek_error("invalid number"));
    } else {
        while (digit()) next();
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        is_float = true;
        next();
        if (!digit()) {
            if (pos_ < text_.size()) next();
            return fail(error(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number"));
        }
        while (digit()) next();
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        is_float = true;
        next();
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) next();
        if (!digit()) {
            if (pos_ < text_.size()) next();
            return fail(error(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number"));
        }
        while (digit()) next();
    }
    std::string_view tok = text_.substr(start, pos_ - start);
    Number n{};
    if (!is_float) {
        // A token without a minus sign that fits 64 bits is always of the unsigned kind, even a
        // small one, so readers of signed values must handle both kinds. 18446744073709551615
        // still fits; one more overflows the conversion and falls through to the double below.
        if (!negative) {
            auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), n.u);
            if (ec == std::errc() && p == tok.data() + tok.size()) {
                n.kind = Number::unsigned_;
                return n;
            }
        } else {
            auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), n.i);
            // "-0" is read as the double minus zero, which an integer cannot hold.
            if (ec == std::errc() && p == tok.data() + tok.size() && n.i != 0) {
                n.kind = Number::signed_;
                return n;
            }
        }
    }
    // Floats, and integers too large for 64 bits, become doubles.
    std::string buf(tok);
    // strtod sets errno on a range error but does not clear it on success, so a value left by an
    // earlier call would be mistaken for one. The copy above is needed because strtod wants a
    // terminated string and the token is a view into the text.
    errno = 0;
    char* end = nullptr;
    n.d = std::strtod(buf.c_str(), &end);
    // Underflow may set ERANGE as well, so the test for infinity is what separates the cases:
    // "1e400" is refused, while "1e-400" is accepted as the tiny or zero result.
    if (errno == ERANGE && std::isinf(n.d)) return fail(error("number out of range"));
    n.kind = Number::floating;
    return n;
}

// Describes a value of the wrong type by reading it to its end. A value that is itself malformed
// thus reports its own syntax error instead of a type error. Numbers and booleans are quoted in
// the description; strings, objects and arrays are named by kind, so their content does not reach
// the message.
Result<std::string> Reader::unexpected() {
    char c = peek();
    switch (c) {
        case '\0': return fail(error("EOF while parsing a value"));
        case '"': {
            auto s = string_token();
            if (!s) return fail(std::move(s.error()));
            return std::string("string");
        }
        case 'n':
            next();
            if (auto r = expect_literal("ull"); !r) return fail(std::move(r.error()));
            return std::string("null");
        case 't':
            next();
            if (auto r = expect_literal("rue"); !r) return fail(std::move(r.error()));
            return std::string("boolean `true`");
        case 'f':
            next();
            if (auto r = expect_literal("alse"); !r) return fail(std::move(r.error()));
            return std::string("boolean `false`");
        case '{':
            if (auto r = skip(); !r) return fail(std::move(r.error()));
            return std::string("map");
        case '[':
            if (auto r = skip(); !r) return fail(std::move(r.error()));
            return std::string("sequence");
        default: break;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = number_token();
        if (!n) return fail(std::move(n.error()));
        switch (n->kind) {
            case Number::unsigned_: return fmt::format("integer `{}`", n->u);
            case Number::signed_: return fmt::format("integer `{}`", n->i);
            case Number::floating: {
                // Always show a fraction, as "1.0" rather than "1".
                std::string d = fmt::format("{}", n->d);
                if (d.find_first_of(".eEn") == std::string::npos) d += ".0";
                return fmt::format("floating point `{}`", d);
            }
        }
    }
    next();
    return fail(error("expected value"));
}

// Has no path to success: it returns either the syntax error of the value or the type error,
// placed after the value. Callers rely on this when they move the error out without a test.
Status Reader::invalid_type(std::string_view expected) {
    auto what = unexpected();
    if (!what) return fail(std::move(what.error()));
    return fail(error(fmt::format("invalid type: {}, expected {}", *what, expected)));
}

// ---- Reader: typed values ----

Result<std::string> Reader::string(std::string_view expected) {
    // Whitespace has been skipped by the peek, so the cursor is on the quotation mark as
    // string_token() requires.
    if (peek() == '"') return string_token();
    auto e = invalid_type(expected);
    return fail(std::move(e.error()));
}

Result<std::optional<std::string>> Reader::optional_string(std::string_view expected) {
    // A null gives an empty optional. Anything else goes to the plain reader, so a wrong type is
    // reported with the same expected text.
    if (take_null()) return std::optional<std::string>{};
    auto s = string(expected);
    if (!s) return fail(std::move(s.error()));
    return std::optional<std::string>(std::move(*s));
}

Result<bool> Reader::boolean() {
    char c = peek();
    if (c == 't' || c == 'f') {
        next();
        // `c` still holds the first letter, taken just before, and so decides both the rest to
        // expect and the result.
        auto r = expect_literal(c == 't' ? "rue" : "alse");
        if (!r) return fail(std::move(r.error()));
        return c == 't';
    }
    auto e = invalid_type("a boolean");
    return fail(std::move(e.error()));
}

// Shared by the unsigned readers, which pass their largest value and the type name for messages.
// With a maximum of 65535, the number 70000 gives "invalid value: integer `70000`, expected u16".
Result<std::uint64_t> Reader::unsigned_int(std::uint64_t max, std::string_view type_name) {
    char c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = number_token();
        if (!n) return fail(std::move(n.error()));
        if (n->kind == Number::unsigned_) {
            if (n->u > max)
                return fail(error(fmt::format("invalid value: integer `{}`, expected {}", n->u, type_name)));
            return n->u;
        }
        if (n->kind == Number::signed_)
            return fail(error(fmt::format("invalid value: integer `{}`, expected {}", n->i, type_name)));
        // Refused however whole the number is: 1.0 is a float by its notation, and an integer
        // beyond 64 bits has become a double in number_token(). The added ".0" keeps a description
        // such as "5.0" from looking like an integer.
        std::string d = fmt::format("{}", n->d);
        if (d.find_first_of(".eEn") == std::string::npos) d += ".0";
        return fail(error(fmt::format("invalid type: floating point `{}`, expected {}", d, type_name)));
    }
    auto e = invalid_type(type_name);
    return fail(std::move(e.error()));
}

Result<std::uint16_t> Reader::u16() {
    auto v = unsigned_int(std::numeric_limits<std::uint16_t>::max(), "u16");
    if (!v) return fail(std::move(v.error()));
    // The maximum passed above makes this conversion lossless.
    return static_cast<std::uint16_t>(*v);
}

Result<std::optional<std::uint16_t>> Reader::optional_u16() {
    if (take_null()) return std::optional<std::uint16_t>{};
    auto v = u16();
    if (!v) return fail(std::move(v.error()));
    return std::optional<std::uint16_t>(*v);
}

Result<std::uint32_t> Reader::u32() {
    auto v = unsigned_int(std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!v) return fail(std::move(v.error()));
    return static_cast<std::uint32_t>(*v);
}

Result<std::uint64_t> Reader::u64() { return unsigned_int(std::numeric_limits<std::uint64_t>::max(), "u64"); }

Result<std::int64_t> Reader::i64() {
    char c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = number_token();
        if (!n) return fail(std::move(n.error()));
        if (n->kind == Number::signed_) return n->i;
        if (n->kind == Number::unsigned_) {
            // Non-negative integers arrive as unsigned, so the comparison is made in that type
            // before the conversion: 9223372036854775807 passes, one more is refused instead of
            // turning negative.
            if (n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fail(error(fmt::format("invalid value: integer `{}`, expected i64", n->u)));
            return static_cast<std::int64_t>(n->u);
        }
        std::string d = fmt::format("{}", n->d);
        if (d.find_first_of(".eEn") == std::string::npos) d += ".0";
        return fail(error(fmt::format("invalid type: floating point `{}`, expected i64", d)));
    }
    auto e = invalid_type("i64");
    return fail(std::move(e.error()));
}

// Reads through i64(), then narrows. 3000000000 fails here and names i32; a value that does not
// even fit 64 bits, or a wrong type, has already failed there and names i64.
Result<std::int32_t> Reader::i32() {
    auto v = i64();
    if (!v) return fail(std::move(v.error()));
    if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
        return fail(error(fmt::format("invalid value: integer `{}`, expected i32", *v)));
    return static_cast<std::int32_t>(*v);
}

// Returns the position of the name in `variants`, compared exactly and with regard to case. The
// caller gives the index its meaning, so reordering the list changes what a text is read as.
Result<std::size_t> Reader::variant(std::string_view enum_name, std::span<const std::string_view> variants) {
    if (peek() == '"') {
        auto s = string_token();
        if (!s) return fail(std::move(s.error()));
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (*s == variants[i]) return i;
        }
        // The variant names are ours; the unknown text is the input's own, but short and
        // not a secret in any record that has a variant member.
        return fail(error(fmt::format("unknown variant `{}`, expected {}", *s, join_variants(variants))));
    }
    auto e = invalid_type(fmt::format("enum {}", enum_name));
    return fail(std::move(e.error()));
}

// Walks an array whose '[' the caller has seen but not taken. The callback must take exactly one
// element, since the loop then expects a comma or the closing bracket. An empty array returns
// without a call, and the first failing element ends the walk.
Status Reader::elements(const std::function<Status()>& element) {
    next();  // '['
    if (peek() == ']') {
        next();
        return {};
    }
    while (true) {
        if (auto r = element(); !r) return fail(std::move(r.error()));
        char c = peek();
        if (c == ',') {
            next();
            // Looked for here because the callback would otherwise be asked to read the bracket as
            // a value and report a less helpful error.
            if (peek() == ']') return fail(peek_error("trailing comma"));
            continue;
        }
        if (c == ']') {
            next();
            return {};
        }
        if (c == '\0') return fail(error("EOF while parsing a list"));
        return fail(peek_error("expected `,` or `]`"));
    }
}

// Walks an object in two steps per member: on_key sees the name before the colon is read, on_value
// must then take exactly one value. The split lets a record refuse a repeated name at the name
// itself. on_key may be null, on_value is called without a test.
Status Reader::members(const std::function<Status(const std::string&)>& on_key,
                       const std::function<Status(std::string&&)>& on_value) {
    next();  // '{'
    if (peek() == '}') {
        next();
        return {};
    }
    while (true) {
        char k = peek();
        if (k == '\0') return fail(error("EOF while parsing an object"));
        if (k != '"') return fail(peek_error("key must be a string"));
        auto key = string_token();
        if (!key) return fail(std::move(key.error()));
        if (on_key) {
            if (auto r = on_key(*key); !r) return fail(std::move(r.error()));
        }
        char colon = peek();
        if (colon == '\0') return fail(error("EOF while parsing an object"));
        if (colon != ':') return fail(peek_error("expected `:`"));
        next();
        // The key is handed over by move, so on_key, which had it by reference, must not keep that
        // reference.
        if (auto r = on_value(std::move(*key)); !r) return fail(std::move(r.error()));
        char d = peek();
        if (d == ',') {
            next();
            if (peek() == '}') return fail(peek_error("trailing comma"));
            continue;
        }
        if (d == '}') {
            next();
            return {};
        }
        if (d == '\0') return fail(error("EOF while parsing an object"));
        return fail(peek_error("expected `,` or `}`"));
    }
}

Status Reader::sequence(const std::function<Status(Reader&)>& element) {
    if (peek() != '[') return invalid_type("a sequence");
    return elements([&] { return element(*this); });
}

Status Reader::map(const std::function<Status(Reader&, std::string key)>& entry) {
    if (peek() != '{') return invalid_type("a map");
    // Repeated keys are not filtered here: each occurrence reaches `entry`, which decides what a
    // duplicate means.
    return members(nullptr, [&](std::string&& key) { return entry(*this, std::move(key)); });
}

Result<Value> Reader::value() { return value_at_depth(0); }

// Builds the value recursively: containers go through elements() and members(), whose callbacks
// call back in here one level deeper. An error inside unwinds through all levels, and the partly
// built containers are discarded.
Result<Value> Reader::value_at_depth(int depth) {
    // Tested before anything is read, so each nested value is refused before it can recurse
    // further.
    if (depth > kMaxDepth) return fail(error("recursion limit exceeded"));
    char c = peek();
    switch (c) {
        case '\0': return fail(error("EOF while parsing a value"));
        case 'n':
            next();
            if (auto r = expect_literal("ull"); !r) return fail(std::move(r.error()));
            return Value(nullptr);
        case 't':
            next();
            if (auto r = expect_literal("rue"); !r) return fail(std::move(r.error()));
            return Value(true);
        case 'f':
            next();
            if (auto r = expect_literal("alse"); !r) return fail(std::move(r.error()));
            return Value(false);
        case '"': {
            auto s = string_token();
            if (!s) return fail(std::move(s.error()));
            return Value(std::move(*s));
        }
        case '[': {
            Value arr = Value::array();
            auto r = elements([&]() -> Status {
                auto v = value_at_depth(depth + 1);
                if (!v) return fail(std::move(v.error()));
                arr.push_back(std::move(*v));
                return {};
            });
            if (!r) return fail(std::move(r.error()));
            return arr;
        }
        case '{': {
            Value obj = Value::object();
            auto r = members(nullptr, [&](std::string&& key) -> Status {
                auto v = value_at_depth(depth + 1);
                if (!v) return fail(std::move(v.error()));
                obj[key] = std::move(*v);  // a repeated key keeps its first place, last value
                return {};
            });
            if (!r) return fail(std::move(r.error()));
            return obj;
        }
        default: break;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = number_token();
        if (!n) return fail(std::move(n.error()));
        // Keeps the kind found by number_token(), so a large unsigned integer is stored exactly
        // and does not lose digits as a double.
        switch (n->kind) {
            case Number::unsigned_: return Value(n->u);
            case Number::signed_: return Value(n->i);
            case Number::floating: return Value(n->d);
        }
    }
    next();
    return fail(error("expected value"));
}

Status Reader::skip() { return skip_at_depth(0); }

Status Reader::skip_at_depth(int depth) {
    // Reading into a value and dropping it keeps one grammar for both paths.
    auto v = value_at_depth(depth);
    if (!v) return fail(std::move(v.error()));
    return {};
}

// ---- Reader: records ----

Status Reader::record(std::string_view struct_name, std::span<const Field> fields) {
    // A record may be written as an object, matched by name, or as an array, matched by the order
    // of `fields`. Changing that order therefore changes how array texts are read.
    char c = peek();
    if (c == '{') return object_record(fields);
    if (c == '[') return array_record(struct_name, fields);
    return invalid_type(fmt::format("struct {}", struct_name));
}

Status Reader::object(std::string_view struct_name, std::span<const Field> fields) {
    // Unlike record(), this refuses the array form and reports it as a sequence.
    if (peek() == '{') return object_record(fields);
    return invalid_type(fmt::format("struct {}", struct_name));
}

// The two callbacks share `current`: on_key looks the name up and on_value uses the result for the
// value that follows. This depends on members() calling them strictly in turn.
Status Reader::object_record(std::span<const Field> fields) {
    std::vector<bool> seen(fields.size(), false);
    // The field count serves as "no such field" and is set again for each key, so an unknown name
    // cannot inherit the previous match.
    std::size_t current = fields.size();
    auto on_key = [&](const std::string& key) -> Status {
        current = fields.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name == key) {
                current = i;
                break;
            }
        }
        // Unknown names may repeat freely, since they have no entry in `seen`.
        if (current < fields.size() && seen[current])
            return fail(error(fmt::format("duplicate field `{}`", fields[current].name)));
        return {};
    };
    auto on_value = [&](std::string&&) -> Status {
        // Unknown members are read and discarded, so newer texts with extra names still load,
        // though they must be valid JSON. The depth starts at 1 because the record itself is the
        // outer level.
        if (current == fields.size()) return skip_at_depth(1);
        // Presence is what counts: a member whose value is null is not missing, and whether null
        // is acceptable is left to its reader.
        seen[current] = true;
        return fields[current].read(*this);
    };
    if (auto r = members(on_key, on_value); !r) return fail(std::move(r.error()));
    // Runs after the closing brace, so the error is placed there, and the first missing field in
    // the order of `fields` is the one named.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && fields[i].required) return fail(error(fmt::format("missing field `{}`", fields[i].name)));
    }
    return {};
}

Status Reader::array_record(std::string_view struct_name, std::span<const Field> fields) {
    const std::size_t total = fields.size();
    std::size_t i = 0;
    auto r = elements([&]() -> Status {
        // The cursor is on the first byte of the surplus element, as elements() has already
        // skipped the whitespace, so the error points at it.
        if (i == total) return fail(peek_error("trailing characters"));
        return fields[i++].read(*this);
    });
    if (!r) return fail(std::move(r.error()));
    // Fields the array did not reach are tolerated unless one is required. With three fields, one
    // element and a required second field, the message reads "invalid length 1, expected struct
    // ... with 3 elements".
    for (std::size_t k = i; k < total; ++k) {
        if (fields[k].required)
            return fail(error(fmt::format("invalid length {}, expected struct {} with {} element{}", i, struct_name,
                                          total, total == 1 ? "" : "s")));
    }
    return {};
}

namespace {
// Wraps a typed reader in a field that stores into the caller's variable. The variable is captured
// by reference and must outlive the field. It is assigned after a successful read, so a failing
// member leaves it as it was, but members read earlier in the same record keep their new values.
template <class T, class Read>
Field bind_with(std::string_view name, bool required, T& out, Read read) {
    return {name, required, [&out, read](Reader& r) -> Status {
                auto v = read(r);
                if (!v) return fail(std::move(v.error()));
                out = std::move(*v);
                return {};
            }};
}
}  // namespace

Field bind_field(std::string_view name, bool required, std::string& out) {
    return bind_with(name, required, out, [](Reader& r) { return r.string(); });
}
// A null resets the target to empty, whereas a member that is absent leaves it untouched, since
// its reader is not called. The same holds for the optional 16-bit overload.
Field bind_field(std::string_view name, bool required, std::optional<std::string>& out) {
    return bind_with(name, required, out, [](Reader& r) { return r.optional_string(); });
}
Field bind_field(std::string_view name, bool required, std::uint16_t& out) {
    return bind_with(name, required, out, [](Reader& r) { return r.u16(); });
}
Field bind_field(std::string_view name, bool required, std::optional<std::uint16_t>& out) {
    return bind_with(name, required, out, [](Reader& r) { return r.optional_u16(); });
}
Field bind_field(std::string_view name, bool required, std::uint32_t& out) {
    return bind_with(name, required, out, [](Reader& r) { return r.u32(); });
}
Field bind_field(std::string_view name, bool required, std::uint64_t& out) {
    return bind_with(name, required, out, [](Reader& r) { return r.u64(); });
}
Field bind_field(std::string_view name, bool required, std::int32_t& out) {
    return bind_with(name, required, out, [](Reader& r) { return r.i32(); });
}
Field bind_field(std::string_view name, bool required, bool& out) {
    return bind_with(name, required, out, [](Reader& r) { return r.boolean(); });
}
// Accepts a value of any type, null included, and leaves its interpretation to the caller.
Field bind_field(std::string_view name, bool required, Value& out) {
    return bind_with(name, required, out, [](Reader& r) { return r.value(); });
}

// Success needs both steps: the record and nothing after it. When trailing characters are found,
// the bound variables have already been filled, so the caller must go by the status and not by
// their content.
Status parse_record(std::string_view text, std::string_view struct_name, std::span<const Field> fields) {
    Reader r(text);
    if (auto s = r.record(struct_name, fields); !s) return fail(std::move(s.error()));
    return r.finish();
}

Status parse_object(std::string_view text, std::string_view struct_name, std::span<const Field> fields) {
    Reader r(text);
    if (auto s = r.object(struct_name, fields); !s) return s;
    return r.finish();
}

Result<Value> parse(std::string_view text) {
    Reader r(text);
    auto v = r.value();
    if (!v) return fail(std::move(v.error()));
    // Without this check a text such as "1 2" would pass as the number 1.
    if (auto s = r.finish(); !s) return fail(std::move(s.error()));
    return v;
}

}  // namespace orvik::json
