#pragma once
// Outbound HTTP(S) client on libcurl.
//
// Design: a Client owns one transfer thread that drives a curl multi handle
// (curl_multi_poll, woken with curl_multi_wakeup). send() hands a request to that thread and
// suspends the calling task; the result is posted back to the task's own executor. The
// multi handle keeps the connection cache, so repeated requests to one host through one
// Client reuse their connection. Everything curl touches stays on the transfer thread.
//
//   http::Request req(host_url + "/api/x", "POST");
//   req.headers.push_back({"Content-Type", "application/json"});
//   req.body = json_text;
//   req.connect_timeout = 2s;
//   auto res = co_await http::Client::shared().send(std::move(req));
//
// A body can also be read by the awaiting task itself, piece by piece as it arrives, with
// the transfer paused while the reader is far behind (bounded memory for any length):
//
//   auto stream = co_await client.open(std::move(req));   // resumes at the response head
//   std::string piece;
//   for (;;) { auto more = co_await stream->next(piece); if (!more) ...; if (!*more) break; ... }
//
// Policy applied to every request: http and https only (redirects included), and never a
// redirect from https to http ("refused redirect from https to http (<url>)"); no proxy for
// loopback targets (net::is_loopback_url) nor when use_proxy is false (otherwise
// curl's usual proxy variables apply); redirects only as the request says; no automatic
// decompression; no "Expect: 100-continue"; a body sent without a Content-Type header
// carries none; "Accept: */*" unless the request has its own Accept, no User-Agent; a
// request's own Host header replaces the one derived from the URL. A header name that is
// not an HTTP token, or a value holding CR, LF or NUL, fails the request before anything
// is sent.
//
// Errors come back as Result errors with curl's own text ("Couldn't connect to server",
// "Connection timed out after 200 milliseconds"), or ours for our own limits and stops.
// An HTTP error status is not an error: check Response::status.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"

namespace orvik::net {
class Stream;
}  // namespace orvik::net

namespace orvik::http {

using async::Duration;
using async::Task;

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

// Bytes of the response body received so far, and the announced length when known.
struct Progress {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
};

struct ResponseHead {
    int status = 0;
    std::vector<Header> headers;  // in arrival order, names as sent

    // The first header of that name (case-insensitive), nullopt when absent.
    std::optional<std::string> header(std::string_view name) const;
};

struct Response : ResponseHead {
    std::string body;              // empty when the request streamed it to on_body
    std::string url;               // the URL that answered (after redirects)
    std::vector<Header> trailers;  // fields sent after a chunked body, in arrival order
};

struct Request {
    Request() = default;
    explicit Request(std::string u, std::string m = "GET") : method(std::move(m)), url(std::move(u)) {}

    std::string method = "GET";  // any token; "HEAD" asks for no body
    std::string url;
    std::vector<Header> headers;  // sent in this order
    std::string body;             // sent when not empty

    // Time limits; nullopt means none of our own (curl's connect default then applies).
    std::optional<Duration> connect_timeout;  // TCP (and TLS) connection set-up
    std::optional<Duration> head_timeout;     // from the start until a response head arrived
    std::optional<Duration> piece_timeout;    // longest quiet gap while the body arrives
    std::optional<Duration> total_timeout;    // the whole request
    // TCP keep-alive probes after this long without traffic; nullopt: none.
    std::optional<Duration> keepalive_idle;

    // 0: a redirect answer is returned as it is; N: redirects are followed, at most N.
    int max_redirects = 0;
    // With redirects followed: only to the request URL's own origin (scheme, host and port).
    // A redirect elsewhere fails the request with "refused redirect to another origin (<url>)",
    // so headers meant for this server never reach another one.
    bool same_origin_redirects = false;
    // With redirects followed, false: a hop to another host than the request URL's never
    // connects to this machine or its network (net::is_internal_address, judged on each
    // address the hop's name resolves to, so no spelling or name leads there) and fails the
    // request with "refused redirect to this machine or its network (<url>)". A request to
    // a server named by such an address (net::is_internal_host: a development server) is not
    // held to it. Such a request uses no proxy: the address checked is the server's own.
    bool internal_redirects = true;
    // Names resolved to fixed addresses in place of the system's resolver, each in the form
    // "host:port:address"; the client's later requests find them in its name cache too.
    std::vector<std::string> resolve;
    // false: never use a proxy. Loopback targets never use one either way.
    bool use_proxy = true;
    // The most body bytes the answer may carry: one announcing more, or sending more, fails
    // the request with "the answer's body is larger than <n> bytes". nullopt: no bound.
    std::optional<std::uint64_t> max_body;
    // A PEM file of the certificates to trust for https instead of the system's list
    // (a private certificate authority); nullopt: the system's list.
    std::optional<std::string> ca_file;
    // A pooled connection idle for longer than this is not reused; nullopt: curl's default.
    std::optional<Duration> max_idle_reuse;

    // Cancelling the token ends the request promptly with "request cancelled". Cancelling
    // the awaiting task (with_timeout, with_cancel) does the same.
    std::optional<async::CancelToken> cancel;

    // The callbacks below run on the client's transfer thread: keep them short and
    // non-blocking apart from local file writes; touch shared state only under a lock.
    //
    // Called once with the final response head, before the first body piece (or at the
    // end when there is no body). Return false to stop: the request fails with
    // "stopped after the response head".
    std::function<bool(const ResponseHead&)> on_head;
    // When set, body pieces go here, in order, instead of into Response::body. Return
    // false to stop: the request fails with "stopped by the body consumer".
    std::function<bool(std::string_view)> on_body;
    // Called after every body piece.
    std::function<void(const Progress&)> on_progress;

    // For Client::open: the transfer stops receiving while this many body bytes or more
    // wait unread, and goes on once the stream's reader took them.
    std::size_t stream_buffer = std::size_t{1} << 20;
};

// A response whose body the awaiting task reads itself. The transfer keeps running on the
// client's thread and pauses while Request::stream_buffer bytes or more wait unread.
// Dropping the stream ends the transfer.
class Stream {
public:
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();

    const ResponseHead& head() const { return head_; }
    // Puts the next piece of the body (never empty) into `piece`, replacing what it held:
    // everything that arrived since the previous call, so a reader that keeps up gets the
    // pieces as the connection delivered them and one that fell behind gets what came
    // meanwhile at once. The string's storage goes back to the transfer for the pieces after,
    // so a reader that passes the same string every time makes no allocation per piece.
    // false after the last piece. Errors: why the transfer ended early (time limits,
    // transport errors, "request cancelled").
    Task<Result<bool>> next(std::string& piece);
    // Fields sent after a chunked body; complete once next() gave false.
    std::vector<Header> trailers() const;

    struct State;

private:
    friend class Client;
    Stream(ResponseHead head, std::shared_ptr<State> state);
    ResponseHead head_;
    std::shared_ptr<State> state_;
};

// Which of the request's own limits a failed request ran out of (head_timeout,
// piece_timeout, max_body); nullopt for transport errors, curl's connect limit and the rest.
enum class Limit { head, piece, body };
std::optional<Limit> limit_reached(const Error& e);

// Adds "Range: bytes=<first>-[<last>]" to the request.
void add_range(Request& req, std::uint64_t first, std::optional<std::uint64_t> last = std::nullopt);

class Client {
public:
    // Starts the transfer thread.
    Client();
    // Ends every request still running with "http client shut down" and joins the thread.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Performs the request; resumes the calling task on its own executor.
    Task<Result<Response>> send(Request req);
    // Starts the request and resumes the calling task with the final response head; the
    // body is then read from the stream (the request's on_body and on_progress are not
    // used). Errors before the head as for send().
    Task<Result<Stream>> open(Request req);

    // Closes the pooled connections to the origin (scheme, host and port) of `url`: the idle
    // ones at once, those in use when their request ends. Later requests there connect anew.
    // For a server that went away, whose port another may take.
    void drop_connections(std::string url);

    // The process-wide client.
    static Client& shared();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// What came back of a request sent with send_capped.
struct CappedAnswer {
    std::optional<int> status;        // the final head's status, when a head arrived
    std::optional<std::string> body;  // the whole body, when the request succeeded
    Status sent;                      // how the request ended
};

// Sends `req` through `client`, keeping its answer's body up to `max_body` bytes: a longer
// one stops the transfer (the request fails with "stopped by the body consumer") but keeps
// the status, for a caller that reads an over-long body like a cut-off one. Replaces the
// request's on_head and on_body.
Task<CappedAnswer> send_capped(Client& client, Request req, std::size_t max_body);

// An HTTP token (RFC 9110): the characters a method or header name may use, at least one.
bool is_token(std::string_view s);

// Refuses a header that would split the request or be cut short: "invalid request header
// name", "invalid value for request header <name>" (CR, LF or NUL in the value).
Status check_header(const Header& h);

// ---------------------------------------------------------------------------------------
// Plain HTTP to a server on this machine (net::is_loopback_host), on the calling task's
// own executor: Boost.Beast over an Asio socket, with no hop to a transfer thread. The
// connections are kept for the next request in a pool per execution context (each
// connection loop has its own) and origin; a kept connection the server has closed is left
// for a new one, and a request that finds it closed before any answer byte goes again on a
// new one. A server that sends bytes beyond an answer (seen when the answer ends, or when
// its connection is taken again) or breaks an answer's framing loses every connection kept
// to it, on every context. The body is read as the reader asks for it and nothing is read ahead, so a slow
// reader holds the server back through the connection itself.
//
// Of a Request it uses the method, URL, headers (checked as for Client; a request's own
// Host takes the derived one's place, "Accept: */*" unless it has its own, a body's
// Content-Length; POST always carries one), body, connect_timeout ("Connection timed out
// after <n> milliseconds"), head_timeout, piece_timeout (the same words as Client's) and
// max_idle_reuse. Redirects are never followed; the rest is not used. Errors before any
// request is sent: "not a plain-http address on this machine", the header checks.

// A response whose body the awaiting task reads itself, on its own executor.
class LoopbackStream {
public:
    LoopbackStream();
    LoopbackStream(LoopbackStream&&) noexcept;
    LoopbackStream& operator=(LoopbackStream&&) noexcept;
    // A body read to its end leaves the connection for the next request; any other is closed.
    ~LoopbackStream();

    const ResponseHead& head() const;
    // Puts the next piece of the body (never empty, what one read of the connection gave)
    // into `piece`, replacing what it held; false after the last piece. Errors: why the body
    // ended early (the piece limit, the connection's error, "partial message" for a body
    // cut short).
    Task<Result<bool>> next(std::string& piece);
    // Whether some of the body (or its end) has arrived and not been taken yet: next() gives
    // it without waiting.
    bool body_arrived() const;
    // Whether the body has been read to its end: the next call of next() gives false.
    bool body_done() const;

    // A body of a known length, or one that ends with the connection, whose bytes that came
    // with the head have been taken: its pieces can go on to a socket without passing through
    // this process. splice_next() moves the next piece (what one read gave, as for next())
    // into the stream's pipe and puts its size into `size`; false after the last piece, the
    // same errors as next(). send_spliced() writes prefix, that piece and suffix to `out`
    // (net::Stream::write_spliced, with its `idle` limit). Once splice_next() has been
    // called, next() is not.
    bool spliceable() const;
    Task<Result<bool>> splice_next(std::size_t& size);
    Task<Status> send_spliced(net::Stream& out, std::string_view prefix, std::string_view suffix,
                              std::optional<async::Duration> idle = std::nullopt);

    struct Impl;
    explicit LoopbackStream(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// Sends the request and resumes with the final answer head (interim 1xx answers skipped).
// With `target`, the request line carries it byte for byte in place of the URL's path and
// query (a proxy passes its caller's target on unchanged): any bytes but those that cannot
// stand in a request line (CR, LF, NUL, tab, blank), which fail the request before it is sent
// with "the request target holds a byte that cannot stand in a request line (CR, LF, NUL,
// tab or blank)".
Task<Result<LoopbackStream>> open_loopback(Request req, std::optional<std::string> target = std::nullopt);
// Closes the kept connections to the origin of `url` on every execution context: the idle
// ones at once, those in use when their answer ends.
void drop_loopback_connections(std::string url);

}  // namespace orvik::http
