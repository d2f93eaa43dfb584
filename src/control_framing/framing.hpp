#pragma once
// The control server's HTTP/1.1 framing: one request read from a connection, one answer
// written to it, and the JSON answers the routes build. Needs nothing but core; the server is
// control_server/supervisor_server.hpp, its routes control_server/routes.hpp.
//
// One request per connection, no keep-alive, no chunked request bodies; every answer carries
// "Connection: close" and, apart from the streamed answer of /forward_http/, a
// Content-Length. The request reader is lenient in the ways its callers rely on
// ("Content-Length: +5", lower-cased header matching, the last bearer wins) and bounded
// in the ways that keep a local peer from knocking it over: the head is limited to 1 MiB
// and in time, the token is checked before any body byte is read, a stalled body ends the
// read.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control_framing/admission.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/net.hpp"

namespace orvik::supervisor_server {

using namespace std::chrono_literals;
using async::Duration;
using async::Task;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Time limits of one connection and of the forwarding clients, and what connections without
// the token may hold together; tests shorten and shrink them.
struct Limits {
    Duration head = 30s;           // the whole head must arrive within this
    Duration body_idle = 30s;      // longest gap without a body byte
    Duration linger = 2s;          // how long unread request bytes are drained after the answer
    Duration write_idle = 30s;     // longest wait for the peer to take a byte of the answer
    Duration cmd_total = 60s;      // /forward_cmd/: the whole request to the Host
    Duration proxy_connect = 10s;  // /forward_http/: connecting to the Host
    Duration proxy_read = 120s;    // /forward_http/: to the answer head, then between body pieces
    // Connections that have not shown the token, from their accept until it is checked (or,
    // without it, until they close), and the head bytes they hold together: when either is
    // full, the oldest of them is closed. 0 connections: unauthenticated_cap of the
    // descriptor limit at start.
    std::size_t unauthenticated = 0;
    std::size_t unauthenticated_head_bytes = std::size_t{64} << 20;
    // What connections without the token write to the log (their failures, their closes to
    // admit newer ones): the first line of a kind in this interval, then one line with the
    // count of the others when it is over.
    Duration quiet_log = 10s;
};

// One request as read from a connection.
struct Request {
    std::string method;                 // first word of the request line, as sent
    std::string path;                   // second word: the target with its query, not decoded
    HeaderList headers;                 // every head line holding ':', trimmed, case kept
    std::string body;                   // framed by Content-Length
    std::optional<std::string> bearer;  // from the last "bearer " Authorization line, lower-cased
    bool chunked_without_length = false;
    std::uint64_t content_length = 0;  // as declared (0 without a Content-Length line)
};

// One answer.
struct Response {
    std::uint16_t status = 200;
    std::string content_type;
    HeaderList headers;  // extra lines after the fixed ones
    std::string body;
};

// ---------------------------------------------------------------------------------------
// Reading a request

inline constexpr std::size_t kReadSize = 4096;
inline constexpr std::size_t kHeadLimit = 1048576;

// Parses a head (the bytes up to and including CR LF CR LF, as UTF-8 text) into a Request
// without body. Pure.
Request parse_head(std::string_view head);
// Reads the head; the request's body holds the bytes that followed it so far. The memory the
// head takes is told to the ticket as it grows. Errors: "incomplete HTTP headers", "non-UTF8
// head: ...", the read error.
Task<Result<Request>> read_head(net::Stream& stream, const Limits& limits = {}, Admission::Ticket* ticket = nullptr);
// Reads the rest of the body up to the declared length and cuts what lies beyond it. A
// peer that closes early leaves the shorter body; a body that stalls fails with the read
// error (ETIMEDOUT).
Task<Status> read_body(net::Stream& stream, Request& request, const Limits& limits = {});
// Both of the above.
Task<Result<Request>> read_request(net::Stream& stream, const Limits& limits = {});

// ---------------------------------------------------------------------------------------
// Writing an answer

// Writes head and body; a peer that takes no byte for `write_idle` fails it with ETIMEDOUT.
// Errors: the I/O error.
Task<Status> write_response(net::Stream& stream, const Response& response, Duration write_idle = 30s);
// The bytes write_response sends.
std::string render_head(const Response& response);

// "Name: value\r\n" with CR and LF taken out of the value; none for an empty name or a
// name holding CR, LF or ':'.
std::optional<std::string> header_line(std::string_view name, std::string_view value);
std::string_view reason_phrase(std::uint16_t status);

// 200 with the value as compact JSON, object members in byte order of their names.
Response ok(const json::Value& value);
// {"error": text} with the status.
Response err_response(std::uint16_t status, std::string_view text);
// {"error": the error's chain, an OS error's root with its number ("... Permission denied
// (os error 13)")} with the status: every error answer made of an Error.
Response err_response(std::uint16_t status, const Error& error);
// Compact JSON with every object's members in byte order of their names; empty when the
// value cannot be written (a string that is not UTF-8).
std::string sorted_compact(const json::Value& value);

}  // namespace orvik::supervisor_server
