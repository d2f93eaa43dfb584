// The forwarding routes: /forward_cmd/<id> posts a command to a running project's Host and
// answers with the Host's whole answer; /forward_http/<id>/<path> is a reverse proxy that
// streams the Host's answer back re-framed as chunks. The program looks the Host's address
// and key up itself and adds the key to the forwarded request; the key is written into no
// answer and no log line.

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/beast/core/string.hpp>

#include "control_server/routes.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/text.hpp"

namespace orvik::supervisor_server {

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib::supervisor_server";

// Who took the encryption off the forwarded request: the same build setting as the
// enrolment request's header.
constexpr std::string_view kDecryptedBy = ORVIK_DECRYPTED_BY;

// Pooled connections to a Host idle for longer than this are not reused.
constexpr Duration kIdleReuse = 30s;

// The most a command's answer may hold: it is kept whole in memory, and a command answers
// with a short JSON text. A longer one is a failure to read it.
constexpr std::uint64_t kMaxCommandAnswer = std::uint64_t{4} << 20;

// Request headers /forward_http/ does not pass on: the ones this route sets itself (a
// caller's own copy would reach the Host ahead of the program's), the caller's own
// credentials and the hop-by-hop ones (a Transfer-Encoding passed beside the body's own
// length would give the Host conflicting framing).
constexpr std::array<std::string_view, 12> kDroppedRequestHeaders = {
    "host",
    "connection",
    "x-zelk-key",
    "x-orvik-decrypted-by",
    "authorization",
    "content-length",
    "accept-encoding",
    "keep-alive",
    "proxy-connection",
    "te",
    "transfer-encoding",
    "upgrade",
};

// Answer headers not passed back: the content type travels in the status head, the framing
// is this route's own.
constexpr std::array<std::string_view, 10> kDroppedAnswerHeaders = {
    "te",           "upgrade",        "trailer",          "connection",       "keep-alive",
    "content-type", "content-length", "proxy-connection", "content-encoding", "transfer-encoding",
};

bool contains(std::span<const std::string_view> list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Tab and the visible ASCII bytes with the blank.
bool plain_value(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == 9 || (u >= 32 && u <= 126);
    });
}

std::string without_trailing_slashes(std::string s) {
    while (s.ends_with('/')) s.pop_back();
    return s;
}

using HostCheck = machine_supervisor::MachineSupervisor::HostCheck;

// The Host's address and key while the project runs. The machine supervisor's lock is held
// for the lookup only, never while a Host is talked to. A request takes the Host's life as
// last seen for /forward_http/; when the Host then gives no answer, host_gone() asks the
// system whether it has ended, so that a request to a Host that has ended is still answered
// "project not running".
Task<std::optional<machine_supervisor::ProxyTarget>> lookup_target(const SharedSupervisor& sup, const std::string& id,
                                                                   HostCheck check = HostCheck::last_seen) {
    auto guard = co_await sup->lock();
    auto target = co_await guard->project_proxy_target(id, check);
    guard.unlock();
    co_return target;
}

// Whether the project's Host has ended (or the project is no longer running).
HostGone host_gone(const SharedSupervisor& sup, const std::string& id) {
    return [&sup, &id]() -> Task<bool> { co_return !co_await lookup_target(sup, id, HostCheck::now); };
}

// The chunk framing of one piece.
std::string chunk_size_line(std::size_t n) { return fmt::format("{:x}\r\n", n); }

}  // namespace

http::Client& http_client() {
    static http::Client client;
    return client;
}

void drop_host_connections(const std::string& host_url) {
    http_client().drop_connections(host_url);
    http::drop_loopback_connections(host_url);
}

Task<Result<HostAnswer>> http_post_json(std::string address, std::string key, std::string body, const Limits& limits) {
    http::Request req(std::move(address), "POST");
    req.headers = {{"X-Zelk-Key", std::move(key)},
                   {"Content-Type", "application/json"},
                   {"x-orvik-decrypted-by", std::string(kDecryptedBy)}};
    req.body = std::move(body);
    req.total_timeout = limits.cmd_total;
    req.max_redirects = 10;
    req.same_origin_redirects = true;  // the key goes to the Host's own origin only
    req.use_proxy = false;
    req.max_idle_reuse = kIdleReuse;
    req.max_body = kMaxCommandAnswer;
    // Set on the transfer thread when the final head is in; read after the request ended.
    auto head_arrived = std::make_shared<std::atomic<bool>>(false);
    req.on_head = [head_arrived](const http::ResponseHead&) {
        head_arrived->store(true);
        return true;
    };
    auto res = co_await http_client().send(std::move(req));
    if (!res) {
        // A body announced longer than the bound fails as the head arrives: that too is a
        // body that could not be read.
        const bool reading_body = head_arrived->load() || http::limit_reached(res.error()) == http::Limit::body;
        co_return fail(
            std::move(res.error()).context(reading_body ? "read host response body" : "supervisor → host POST failed"));
    }
    co_return HostAnswer{static_cast<std::uint16_t>(res->status), std::move(res->body)};
}

Task<Response> forward_cmd(const SharedSupervisor& sup, const std::string& id, std::string body, const Limits& limits) {
    auto target = co_await lookup_target(sup, id, HostCheck::now);
    if (!target) co_return err_response(404, "project not running");
    const std::string address = without_trailing_slashes(target->host_url) + "/api/zelk/command";
    auto answer = co_await http_post_json(address, target->zelk_secret_key, std::move(body), limits);
    if (!answer) {
        log::warn(kLogTarget, "forward_cmd failed", {{"project_id", id}, {"err", answer.error().render()}});
        co_return err_response(502, answer.error());
    }
    co_return Response{
        .status = answer->status, .content_type = "application/json", .headers = {}, .body = std::move(answer->body)};
}

Task<Result<std::optional<Response>>> forward_http(net::Stream& stream, const SharedSupervisor& sup, const Route& route,
                                                   Request& req, const Limits& limits) {
    auto target = co_await lookup_target(sup, route.id);
    if (!target) co_return err_response(404, "project not running");
    auto st =
        co_await forward_http_streamed(stream, target->host_url, target->zelk_secret_key, req.method, route.sub_path,
                                       req.headers, std::move(req.body), limits, host_gone(sup, route.id));
    if (!st) co_return fail(std::move(st.error()));
    co_return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// /forward_http/ in its phases: the request to the Host, the head of the answer passed back,
// the body relayed as chunks.

namespace {

// The request to the Host and its target.
struct HostRequest {
    http::Request request;
    std::string target;
};

// The caller's request for the Host at `base` (without trailing slashes): the caller's
// headers but the dropped ones, then the key, the x-orvik-decrypted-by value and the Host
// line of the program's own.
HostRequest host_request(std::string base, std::string key, const std::string& method, const std::string& sub_path,
                         const HeaderList& headers, std::string body, const Limits& limits) {
    // The sub-path goes on as the caller sent it, query and all, behind the base's own path:
    // it is the request target, not a part of an address to be read.
    const auto base_parts = net::parse_url(base);
    std::string target = (base_parts ? base_parts->path : std::string()) + sub_path;
    http::Request req(std::move(base), http::is_token(method) ? method : "GET");
    for (const auto& [name, value] : headers) {
        if (contains(kDroppedRequestHeaders, text::ascii_lower(name))) continue;
        req.headers.push_back({name, value});
    }
    req.headers.push_back({"X-Zelk-Key", std::move(key)});
    req.headers.push_back({"x-orvik-decrypted-by", std::string(kDecryptedBy)});
    req.headers.push_back({"Host", "localhost"});
    req.body = std::move(body);
    req.connect_timeout = limits.proxy_connect;
    req.head_timeout = limits.proxy_read;
    req.piece_timeout = limits.proxy_read;
    req.max_idle_reuse = kIdleReuse;
    return HostRequest{.request = std::move(req), .target = std::move(target)};
}

// The head passed back for the Host's answer head, up to its framing: the status line, the
// content type (application/octet-stream for none or one that is not plain), "Connection:
// close" and the Host's headers but the dropped ones and those whose value is not plain.
std::string answer_head(const http::ResponseHead& answer) {
    const auto status = static_cast<std::uint16_t>(answer.status);
    const auto declared = answer.header("content-type");
    const std::string content_type =
        declared && plain_value(*declared) ? *declared : std::string("application/octet-stream");
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nConnection: close\r\n", status,
                                   reason_phrase(status), content_type);
    // All values of one name together, names in the order they first came. The headers of
    // one name are linked in one pass, so that a head of many names (a Host may send a
    // hundred thousand in its 1 MiB) costs time in proportion to its size.
    const std::size_t count = answer.headers.size();
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::string> lowered;  // each header's name in lower case
    lowered.reserve(count);
    for (const auto& h : answer.headers) lowered.push_back(text::ascii_lower(h.name));
    std::vector<std::size_t> next(count, kNone);  // the next header of the same name
    std::vector<bool> first(count, false);        // the first header of its name
    {
        std::unordered_map<std::string_view, std::size_t> last;  // name → its latest header
        last.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const auto [at, fresh] = last.try_emplace(lowered[i], i);
            if (fresh) {
                first[i] = true;
            } else {
                next[at->second] = i;
                at->second = i;
            }
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!first[i] || contains(kDroppedAnswerHeaders, lowered[i])) continue;
        for (std::size_t j = i; j != kNone; j = next[j]) {
            if (!plain_value(answer.headers[j].value)) continue;
            if (auto line = header_line(lowered[j], answer.headers[j].value)) head += *line;
        }
    }
    return head;
}

// Relays the Host's body to the caller as chunks after `head`, the answer's whole head, each
// piece as it comes and the last chunk once the body ends. A body the Host cuts short leaves
// the caller's without its last chunk. Errors: a failed write to the caller.
Task<Status> relay_body(net::Stream& stream, http::LoopbackStream& host, std::string head, const std::string& url,
                        const Limits& limits) {
    // A body already here goes out in one write with the head (and with the last chunk when
    // it is whole); a body still to come leaves the head to go at once.
    if (!host.body_arrived()) {
        if (auto st = co_await stream.write_all(head, limits.write_idle); !st) co_return fail(std::move(st.error()));
        head.clear();
    }

    std::string data;  // one buffer for every piece read here
    for (;;) {
        // A body of a known length (or one ending with the Host's connection) goes from the
        // Host's connection to the caller's without passing through this process.
        const bool spliced = host.spliceable();
        std::size_t size = 0;
        auto more = spliced ? co_await host.splice_next(size) : co_await host.next(data);
        if (!more) {
            // The caller sees a chunked body without its last chunk.
            log::warn(kLogTarget, "forward_http stream aborted mid-body",
                      {{"url", url}, {"err", more.error().render()}});
            if (!head.empty()) co_return co_await stream.write_all(head, limits.write_idle);
            co_return Status{};
        }
        // Trailer fields of the Host are dropped.
        if (!*more) co_return co_await stream.write_all(head + "0\r\n\r\n", limits.write_idle);
        if (!spliced) size = data.size();
        const std::string size_line = chunk_size_line(size);
        const bool whole = host.body_done();
        const std::string_view tail = whole ? "\r\n0\r\n\r\n" : "\r\n";
        Status st;
        if (spliced) {
            st = co_await host.send_spliced(stream, head + size_line, tail, limits.write_idle);
        } else {
            const std::string_view parts[] = {head, size_line, data, tail};
            st = co_await stream.write_all(std::span<const std::string_view>(parts), limits.write_idle);
        }
        if (!st) co_return fail(std::move(st.error()));
        head.clear();
        if (whole) co_return Status{};
    }
}

}  // namespace

Task<Status> forward_http_streamed(net::Stream& stream, std::string base, std::string key, std::string method,
                                   std::string sub_path, const HeaderList& headers, std::string body,
                                   const Limits& limits, HostGone host_gone) {
    base = without_trailing_slashes(std::move(base));
    const std::string url = base + sub_path;
    const bool head_request = boost::beast::iequals(method, "head");

    // The Host is on this machine: the request runs on this connection's own loop.
    HostRequest to_host =
        host_request(std::move(base), std::move(key), method, sub_path, headers, std::move(body), limits);
    auto opened = co_await http::open_loopback(std::move(to_host.request), std::move(to_host.target));
    if (!opened && host_gone && co_await host_gone()) {
        co_return co_await write_response(stream, err_response(404, "project not running"), limits.write_idle);
    }
    if (!opened) {
        Error e = std::move(opened.error()).context("supervisor → host proxy failed");
        log::warn(kLogTarget, "forward_http failed", {{"url", url}, {"err", e.render()}});
        co_return co_await write_response(stream, err_response(502, e), limits.write_idle);
    }
    http::LoopbackStream& host = *opened;
    const auto status = static_cast<std::uint16_t>(host.head().status);
    std::string head = answer_head(host.head());

    // Answers without a body. A 1xx that reaches here (101: the Host switched protocols)
    // carries no framing at all; what the Host sends after it is not passed on.
    if (status < 200) {
        head += "\r\n";
        co_return co_await stream.write_all(head, limits.write_idle);
    }
    if (status == 204 || status == 304 || head_request) {
        head += "Content-Length: 0\r\n\r\n";
        co_return co_await stream.write_all(head, limits.write_idle);  // the Host's body, if any, is left unread
    }
    head += "Transfer-Encoding: chunked\r\n\r\n";
    co_return co_await relay_body(stream, host, std::move(head), url, limits);
}

}  // namespace orvik::supervisor_server
