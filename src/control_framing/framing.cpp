// The control server's framing: reading a request, writing an answer, the JSON answers.

#include "control_framing/framing.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/beast/core/string.hpp>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace orvik::supervisor_server {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// An optional "+" and decimal digits that fit 64 bits; anything else reads as 0.
std::uint64_t parse_length(std::string_view s) {
    // "+5" reads as 5, the same as "5".
    if (s.starts_with('+')) s.remove_prefix(1);
    return text::parse_unsigned<std::uint64_t>(s).value_or(0);
}

// The index of the first byte that does not begin a well-formed UTF-8 sequence, if any.
std::optional<std::size_t> invalid_utf8_at(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    for (std::size_t pos = 0; pos < s.size();) {
        // next_scalar moves pos forward, so the start of the sequence is kept for the answer.
        const std::size_t at = pos;
        if (static_cast<unsigned char>(s[pos]) < 0x80) {
            ++pos;
            continue;
        }
        // U+FFFD is taken as the mark of a malformed sequence, but the text may also hold that
        // character itself, so its three bytes are compared before the position is reported. For
        // "ab" followed by the byte FF the result is 2.
        if (text::next_scalar(s, pos) == U'\uFFFD' && s.substr(at, 3) != kReplacement) return at;
    }
    return std::nullopt;
}

// A nlohmann::json object keeps its members in a std::map: byte order of the names.
nlohmann::json sorted(const json::Value& v) {
    // Rebuilds the value recursively, so objects nested in arrays or in other objects are sorted
    // too. The recursion goes as deep as the value is nested.
    switch (v.type()) {
        case json::Value::value_t::object: {
            nlohmann::json out = nlohmann::json::object();
            for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = sorted(it.value());
            return out;
        }
        case json::Value::value_t::array: {
            nlohmann::json out = nlohmann::json::array();
            for (const auto& e : v) out.push_back(sorted(e));
            return out;
        }
        case json::Value::value_t::string: return v.get<std::string>();
        case json::Value::value_t::boolean: return v.get<bool>();
        case json::Value::value_t::number_integer: return v.get<std::int64_t>();
        // Signed and unsigned integers are kept apart so that numbers above the signed 64-bit
        // maximum stay exact.
        case json::Value::value_t::number_unsigned: return v.get<std::uint64_t>();
        case json::Value::value_t::number_float: return v.get<double>();
        // Null ends up here, along with the kinds that have no case above.
        default: return nullptr;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Reading a request

namespace {

// Whether the line begins with the name (given in lower case), in any case.
bool starts_with_name(std::string_view line, std::string_view lower_name) {
    // The length test comes first so that a line shorter than the name is simply no match; only
    // the prefix is compared, whatever follows it.
    return line.size() >= lower_name.size() && boost::beast::iequals(line.substr(0, lower_name.size()), lower_name);
}

// Room for this many header lines is taken at once; a longer head grows the list as it goes.
constexpr std::size_t kUsualHeaders = 16;

}  // namespace

// Works in one pass over views into the head and copies only what it stores in the request. The
// first line gives method and path; each later line may set a framing or token field and, if it
// has a colon, also joins the header list.
Request parse_head(std::string_view head) {
    Request req;
    // The lines, CR LF apart; the last one runs to the end of the head.
    auto next_line = [&head, start = std::size_t{0}]() mutable -> std::optional<std::string_view> {
        // A start one past the end means the last line was handed out. An empty head still yields
        // one empty line, so the first call has a value to dereference.
        if (start > head.size()) return std::nullopt;
        const auto end = head.find("\r\n", start);
        const std::size_t stop = end == std::string_view::npos ? head.size() : end;
        const std::string_view line = head.substr(start, stop - start);
        start = end == std::string_view::npos ? head.size() + 1 : end + 2;
        return line;
    };

    // The request line: first and second white-space-separated words.
    {
        const std::string_view line = *next_line();
        // Splitting stops after two words, so "GET /x HTTP/1.1" gives "GET" and "/x" and the
        // version is not looked at. With a single word the path stays empty.
        std::array<std::string_view, 2> words;
        std::size_t found = 0;
        for (std::size_t i = 0; i < line.size() && found < words.size();) {
            while (i < line.size() && is_ascii_space(line[i])) ++i;
            const std::size_t b = i;
            while (i < line.size() && !is_ascii_space(line[i])) ++i;
            // Trailing white space leaves an empty span at the end of the line, which must not
            // count as a word.
            if (i > b) words[found++] = line.substr(b, i - b);
        }
        if (found > 0) req.method = std::string(words[0]);
        if (found > 1) req.path = std::string(words[1]);
    }

    // The number of line feeds estimates the header count, capped at 16 so that a head full of
    // line feeds cannot ask for a large list up front.
    req.headers.reserve(std::min(kUsualHeaders, static_cast<std::size_t>(std::ranges::count(head, '\n'))));
    bool length_seen = false;
    bool chunked = false;
    while (const auto next = next_line()) {
        const std::string_view line = *next;
        if (line.empty()) continue;
        if (starts_with_name(line, "content-length:")) {
            // 15 is the length of "content-length:"; the offsets 18, 14 and 7 below match their
            // names in the same way. A repeated line overwrites the earlier value.
            req.content_length = parse_length(text::trim_white_space(line.substr(15)));
            length_seen = true;
        } else if (starts_with_name(line, "transfer-encoding:")) {
            // Looks for the word anywhere in the value, so "gzip, chunked" counts. With several
            // such lines the last one decides.
            chunked = text::ascii_lower(line.substr(18)).find("chunked") != std::string::npos;
        } else if (starts_with_name(line, "authorization:")) {
            const std::string_view rest = text::trim_white_space(line.substr(14));
            // The value is already trimmed, so "Bearer" with nothing but spaces after it lacks the
            // space this test needs and sets no token. An Authorization line of another scheme
            // leaves an earlier token in place.
            if (starts_with_name(rest, "bearer ")) {
                req.bearer = text::ascii_lower(text::trim_white_space(rest.substr(7)));
            }
        }
        // Only the first colon splits, so "Host: a:80" becomes "Host" and "a:80". Lines without a
        // colon are left out of the list.
        if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            req.headers.emplace_back(std::string(text::trim_white_space(line.substr(0, colon))),
                                     std::string(text::trim_white_space(line.substr(colon + 1))));
        }
    }
    if (!length_seen) req.content_length = 0;
    // Set only when no Content-Length line was present; a declared length, even 0, takes
    // precedence and leaves the flag false.
    req.chunked_without_length = chunked && !length_seen;
    return req;
}

Task<Result<Request>> read_head(net::Stream& stream, const Limits& limits, Admission::Ticket* ticket) {
    // Fixed once before the loop, so a peer sending a byte at a time gets no extra time from each
    // read.
    const auto deadline = async::Clock::now() + limits.head;
    std::string buf;
    buf.reserve(kReadSize);
    std::array<char, kReadSize> chunk;
    // 0 stands for "not found": a real end is at least 4, the length of the terminator.
    std::size_t head_end = 0;
    // Checked before each read, so the buffer can pass the limit by less than one read of 4096
    // bytes, and a terminator in that last read still counts.
    while (buf.size() < kHeadLimit) {
        auto n = co_await stream.read_some(chunk, deadline);
        if (!n) {
            // A head that does not arrive in time is dropped like an incomplete one.
            if (n.error().os_error() == ETIMEDOUT) co_return fail("incomplete HTTP headers");
            co_return fail(std::move(n.error()));
        }
        // The peer closed its side; without a complete head this ends in the error after the loop.
        if (*n == 0) break;
        // Only the new bytes (and the three before them) can complete CR LF CR LF.
        const std::size_t from = buf.size() >= 3 ? buf.size() - 3 : 0;
        // The search start above is taken before this append. With 10 bytes held it is 7, so a
        // terminator split as CR LF CR and LF across two reads is still found.
        buf.append(chunk.data(), *n);
        // Reports the capacity, the memory really taken, rather than the bytes used. This may pick
        // the present connection for closing, but that close is posted and does not run inside the
        // call.
        if (ticket) ticket->hold(buf.capacity());
        if (buf.size() >= 4) {
            const auto at = std::string_view(buf).find("\r\n\r\n", from);
            if (at != std::string_view::npos) {
                head_end = at + 4;
                break;
            }
        }
    }
    if (head_end == 0) co_return fail("incomplete HTTP headers");
    // Only the head is checked as UTF-8; body bytes that came with it may be of any kind.
    const std::string_view head(buf.data(), head_end);
    if (const auto bad = invalid_utf8_at(head)) {
        co_return fail(Error(fmt::format("invalid utf-8 sequence from index {}", *bad)).context("non-UTF8 head"));
    }
    Request req = parse_head(head);
    // Body bytes that arrived in the same reads must be kept, as the stream will not deliver them
    // again. With 300 bytes read and the head ending at 280, the body starts with 20.
    req.body.assign(buf, head_end);
    co_return req;
}

Task<Status> read_body(net::Stream& stream, Request& req, const Limits& limits) {
    const std::uint64_t want = req.content_length;
    // Grows with the data that arrives, never with the declared length alone. The buffer is
    // taken only when something is left to read: most requests came whole with their head.
    constexpr std::size_t kChunk = 65536;
    std::unique_ptr<char[]> chunk;
    // Nothing is read when the bytes that came with the head already cover the declared length, or
    // when that length is 0.
    while (req.body.size() < want) {
        if (!chunk) chunk = std::make_unique_for_overwrite<char[]>(kChunk);
        const std::uint64_t left = want - req.body.size();
        // Never asks for more than is missing, so bytes past the body stay unread. With 100000
        // declared and 20 held, 99980 are left and the first read takes at most 65536.
        const std::size_t n_max = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
        // The deadline is renewed for each read, so it bounds a pause and not the whole transfer,
        // unlike the one in read_head.
        auto n = co_await stream.read_some(std::span<char>(chunk.get(), n_max), async::Clock::now() + limits.body_idle);
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0) break;
        req.body.append(chunk.get(), *n);
    }
    // The excess can only come from read_head, which may have read past the body. Without a
    // Content-Length everything after the head is dropped here.
    if (req.body.size() > want) req.body.resize(static_cast<std::size_t>(want));
    co_return Status{};
}

// Goes from head to body with no step between and passes no ticket; a caller that must judge the
// head first, or count its memory, calls the two halves itself.
Task<Result<Request>> read_request(net::Stream& stream, const Limits& limits) {
    auto req = co_await read_head(stream, limits);
    if (!req) co_return fail(std::move(req.error()));
    if (auto st = co_await read_body(stream, *req, limits); !st) co_return fail(std::move(st.error()));
    co_return req;
}

// ---------------------------------------------------------------------------------------
// Writing an answer

std::optional<std::string> header_line(std::string_view name, std::string_view value) {
    // A colon in the name would move the point where the peer splits the line, and a line break
    // would begin another header, so such names are refused as a whole.
    if (name.empty() || name.find_first_of("\r\n:") != std::string_view::npos) return std::nullopt;
    std::string line;
    line.reserve(name.size() + value.size() + 4);
    line.append(name);
    line.append(": ");
    for (char c : value) {
        // Dropping both characters keeps the value on one line: "a", CR, LF, "b" is written as
        // "ab".
        if (c != '\r' && c != '\n') line.push_back(c);
    }
    line.append("\r\n");
    return line;
}

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        // Covers 200 and every status without a case above, so a new status needs its own case to
        // get its own phrase.
        default: return "OK";
    }
}

// Extra headers are appended, not merged: one named Content-Type would appear as a second line
// beside the fixed one.
std::string render_head(const Response& r) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                   r.status, reason_phrase(r.status), r.content_type, r.body.size());
    for (const auto& [name, value] : r.headers) {
        // A header whose name header_line refuses is left out, and the rest of the answer is still
        // sent.
        if (auto line = header_line(name, value)) head += *line;
    }
    head += "\r\n";
    return head;
}

Task<Status> write_response(net::Stream& stream, const Response& response, Duration write_idle) {
    const std::string head = render_head(response);
    // The pieces are views, so the body is not copied. Awaiting the write here keeps the local
    // head alive until it is finished.
    const std::string_view pieces[] = {head, response.body};
    co_return co_await stream.write_all(std::span<const std::string_view>(pieces), write_idle);
}

std::string sorted_compact(const json::Value& value) {
    try {
        // dump() throws on a string that is not valid UTF-8; the handler turns that into the empty
        // result.
        return sorted(value).dump();
    } catch (const std::exception&) {
        return {};
    }
}

Response ok(const json::Value& value) {
    return Response{.status = 200, .content_type = "application/json", .headers = {}, .body = sorted_compact(value)};
}

Response err_response(std::uint16_t status, std::string_view text) {
    json::Value v = json::Value::object();
    // Building a JSON value instead of joining strings lets the writer escape quotes and control
    // characters in the text.
    v["error"] = std::string(text);
    return Response{.status = status, .content_type = "application/json", .headers = {}, .body = sorted_compact(v)};
}

Response err_response(std::uint16_t status, const Error& error) { return err_response(status, user_text(error)); }

}  // namespace orvik::supervisor_server
