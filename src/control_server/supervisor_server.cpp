// The control server's listener, connections, request framing, answers and dispatch.

#include "control_server/supervisor_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <sys/resource.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "stacks/project_config.hpp"

namespace orvik::supervisor_server {

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib::supervisor_server";

// Bytes of unread request data drained after an answer at most.
constexpr std::size_t kLingerBytes = 1 << 20;
// How recently the request's last read must have emptied the socket for the connection to
// close after the answer without asking the system for bytes that came since.
constexpr Duration kJustRead = 1ms;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// An optional "+" and decimal digits that fit 64 bits; anything else reads as 0.
std::uint64_t parse_length(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    return text::parse_unsigned<std::uint64_t>(s).value_or(0);
}

// The index of the first byte that does not begin a well-formed UTF-8 sequence, if any.
std::optional<std::size_t> invalid_utf8_at(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t at = pos;
        if (static_cast<unsigned char>(s[pos]) < 0x80) {
            ++pos;
            continue;
        }
        if (text::next_scalar(s, pos) == U'\uFFFD' && s.substr(at, 3) != kReplacement) return at;
    }
    return std::nullopt;
}

// A line that connections without the token can cause by the thousand (any local user can
// open them): said at once when nothing was said in the last interval, otherwise counted, and
// the count said in one line once the interval is over. Thread-safe.
class QuietLine : public std::enable_shared_from_this<QuietLine> {
public:
    // Says `count` occurrences at once (summed false), or the `count` occurrences of an
    // interval that were not said as they came (summed true), the last of them with `detail`.
    using Say = std::function<void(const std::string& detail, std::size_t count, bool summed)>;

    QuietLine(Duration interval, Say say) : interval_(interval), say_(std::move(say)) {}

    // `n` occurrences; a count left to say is said on `ex` when the interval ends.
    void occurred(const async::Executor& ex, std::string detail, std::size_t n = 1) {
        std::unique_lock lock(m_);
        const auto now = async::Clock::now();
        if (!pending_ && (!last_said_ || now - *last_said_ >= interval_)) {
            last_said_ = now;
            lock.unlock();
            say_(detail, n, false);
            return;
        }
        counted_ += n;
        last_detail_ = std::move(detail);
        if (pending_) return;
        pending_ = true;
        const Duration wait = *last_said_ + interval_ - now;
        lock.unlock();
        async::spawn(ex, say_count(shared_from_this(), wait), "quiet log line");
    }

private:
    static Task<void> say_count(std::shared_ptr<QuietLine> self, Duration wait) {
        co_await async::sleep(wait);
        std::unique_lock lock(self->m_);
        const std::size_t n = std::exchange(self->counted_, 0);
        const std::string detail = std::exchange(self->last_detail_, {});
        self->pending_ = false;
        self->last_said_ = async::Clock::now();
        lock.unlock();
        self->say_(detail, n, true);
    }

    const Duration interval_;
    const Say say_;
    std::mutex m_;
    std::optional<async::Clock::time_point> last_said_;  // under m_
    std::size_t counted_ = 0;                            // under m_
    std::string last_detail_;                            // under m_
    bool pending_ = false;                               // under m_: a count will be said
};

// A nlohmann::json object keeps its members in a std::map: byte order of the names.
nlohmann::json sorted(const json::Value& v) {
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
        case json::Value::value_t::number_unsigned: return v.get<std::uint64_t>();
        case json::Value::value_t::number_float: return v.get<double>();
        default: return nullptr;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Framing

namespace {

// Whether the line begins with the name (given in lower case), in any case.
bool starts_with_name(std::string_view line, std::string_view lower_name) {
    return line.size() >= lower_name.size() && boost::beast::iequals(line.substr(0, lower_name.size()), lower_name);
}

// Room for this many header lines is taken at once; a longer head grows the list as it goes.
constexpr std::size_t kUsualHeaders = 16;

}  // namespace

Request parse_head(std::string_view head) {
    Request req;
    // The lines, CR LF apart; the last one runs to the end of the head.
    auto next_line = [&head, start = std::size_t{0}]() mutable -> std::optional<std::string_view> {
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
        std::array<std::string_view, 2> words;
        std::size_t found = 0;
        for (std::size_t i = 0; i < line.size() && found < words.size();) {
            while (i < line.size() && is_ascii_space(line[i])) ++i;
            const std::size_t b = i;
            while (i < line.size() && !is_ascii_space(line[i])) ++i;
            if (i > b) words[found++] = line.substr(b, i - b);
        }
        if (found > 0) req.method = std::string(words[0]);
        if (found > 1) req.path = std::string(words[1]);
    }

    req.headers.reserve(std::min(kUsualHeaders, static_cast<std::size_t>(std::ranges::count(head, '\n'))));
    bool length_seen = false;
    bool chunked = false;
    while (const auto next = next_line()) {
        const std::string_view line = *next;
        if (line.empty()) continue;
        if (starts_with_name(line, "content-length:")) {
            req.content_length = parse_length(text::trim_white_space(line.substr(15)));
            length_seen = true;
        } else if (starts_with_name(line, "transfer-encoding:")) {
            chunked = text::ascii_lower(line.substr(18)).find("chunked") != std::string::npos;
        } else if (starts_with_name(line, "authorization:")) {
            const std::string_view rest = text::trim_white_space(line.substr(14));
            if (starts_with_name(rest, "bearer ")) {
                req.bearer = text::ascii_lower(text::trim_white_space(rest.substr(7)));
            }
        }
        if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            req.headers.emplace_back(std::string(text::trim_white_space(line.substr(0, colon))),
                                     std::string(text::trim_white_space(line.substr(colon + 1))));
        }
    }
    if (!length_seen) req.content_length = 0;
    req.chunked_without_length = chunked && !length_seen;
    return req;
}

Task<Result<Request>> read_head(net::Stream& stream, const Limits& limits, Admission::Ticket* ticket) {
    const auto deadline = async::Clock::now() + limits.head;
    std::string buf;
    buf.reserve(kReadSize);
    std::array<char, kReadSize> chunk;
    std::size_t head_end = 0;
    while (buf.size() < kHeadLimit) {
        auto n = co_await stream.read_some(chunk, deadline);
        if (!n) {
            // A head that does not arrive in time is dropped like an incomplete one.
            if (n.error().os_error() == ETIMEDOUT) co_return fail("incomplete HTTP headers");
            co_return fail(std::move(n.error()));
        }
        if (*n == 0) break;
        // Only the new bytes (and the three before them) can complete CR LF CR LF.
        const std::size_t from = buf.size() >= 3 ? buf.size() - 3 : 0;
        buf.append(chunk.data(), *n);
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
    const std::string_view head(buf.data(), head_end);
    if (const auto bad = invalid_utf8_at(head)) {
        co_return fail(Error(fmt::format("invalid utf-8 sequence from index {}", *bad)).context("non-UTF8 head"));
    }
    Request req = parse_head(head);
    req.body.assign(buf, head_end);
    co_return req;
}

Task<Status> read_body(net::Stream& stream, Request& req, const Limits& limits) {
    const std::uint64_t want = req.content_length;
    // Grows with the data that arrives, never with the declared length alone. The buffer is
    // taken only when something is left to read: most requests came whole with their head.
    constexpr std::size_t kChunk = 65536;
    std::unique_ptr<char[]> chunk;
    while (req.body.size() < want) {
        if (!chunk) chunk = std::make_unique_for_overwrite<char[]>(kChunk);
        const std::uint64_t left = want - req.body.size();
        const std::size_t n_max = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
        auto n = co_await stream.read_some(std::span<char>(chunk.get(), n_max), async::Clock::now() + limits.body_idle);
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0) break;
        req.body.append(chunk.get(), *n);
    }
    if (req.body.size() > want) req.body.resize(static_cast<std::size_t>(want));
    co_return Status{};
}

Task<Result<Request>> read_request(net::Stream& stream, const Limits& limits) {
    auto req = co_await read_head(stream, limits);
    if (!req) co_return fail(std::move(req.error()));
    if (auto st = co_await read_body(stream, *req, limits); !st) co_return fail(std::move(st.error()));
    co_return req;
}

// ---------------------------------------------------------------------------------------
// Answers

std::optional<std::string> header_line(std::string_view name, std::string_view value) {
    if (name.empty() || name.find_first_of("\r\n:") != std::string_view::npos) return std::nullopt;
    std::string line;
    line.reserve(name.size() + value.size() + 4);
    line.append(name);
    line.append(": ");
    for (char c : value) {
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
        default: return "OK";
    }
}

std::string render_head(const Response& r) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                   r.status, reason_phrase(r.status), r.content_type, r.body.size());
    for (const auto& [name, value] : r.headers) {
        if (auto line = header_line(name, value)) head += *line;
    }
    head += "\r\n";
    return head;
}

Task<Status> write_response(net::Stream& stream, const Response& response, Duration write_idle) {
    const std::string head = render_head(response);
    const std::string_view pieces[] = {head, response.body};
    co_return co_await stream.write_all(std::span<const std::string_view>(pieces), write_idle);
}

std::string sorted_compact(const json::Value& value) {
    try {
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
    v["error"] = std::string(text);
    return Response{.status = status, .content_type = "application/json", .headers = {}, .body = sorted_compact(v)};
}

Response err_response(std::uint16_t status, const Error& error) { return err_response(status, user_text(error)); }

// ---------------------------------------------------------------------------------------
// Routes

Route parse_path(std::string_view t) {
    Route r;
    constexpr std::string_view kForwardHttp = "/forward_http/";
    if (t.starts_with(kForwardHttp)) {
        const std::string_view rest = t.substr(kForwardHttp.size());
        r.kind = RouteKind::ForwardHttp;
        if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
            r.id = std::string(rest.substr(0, slash));
            r.sub_path = std::string(rest.substr(slash));
        } else {
            r.id = std::string(rest);
            r.sub_path = "/";
        }
        return r;
    }
    const std::string_view p = t.substr(0, t.find('?'));
    if (p == "/stats") {
        r.kind = RouteKind::Stats;
    } else if (p == "/machine") {
        r.kind = RouteKind::Machine;
    } else if (p == "/list_projects") {
        r.kind = RouteKind::ListProjects;
    } else if (p == "/create_project") {
        r.kind = RouteKind::CreateProject;
    } else {
        static constexpr std::pair<std::string_view, RouteKind> kPrefixes[] = {
            {"/start_project/", RouteKind::StartProject},   {"/stop_project/", RouteKind::StopProject},
            {"/delete_project/", RouteKind::DeleteProject}, {"/rename_project/", RouteKind::RenameProject},
            {"/forward_cmd/", RouteKind::ForwardCmd},       {"/project_thumbnail/", RouteKind::ProjectThumbnail},
            {"/save_thumbnail/", RouteKind::SaveThumbnail},
        };
        for (const auto& [prefix, kind] : kPrefixes) {
            if (p.starts_with(prefix)) {
                r.kind = kind;
                r.id = std::string(p.substr(prefix.size()));
                return r;
            }
        }
        r.kind = RouteKind::Other;
        r.path = std::string(p);
    }
    return r;
}

Task<Result<std::optional<Response>>> dispatch(net::Stream& stream, Request& req, const AppHandle& app,
                                               const SharedSupervisor& sup, const Limits& limits) {
    const Route route = parse_path(req.path);
    const std::string& m = req.method;
    const bool get = m == "GET";
    const bool post = m == "POST";
    using K = RouteKind;
    switch (route.kind) {
        case K::ListProjects:
            if (get) co_return co_await list_projects(app, sup);
            break;
        case K::Stats:
            if (get) co_return co_await stats(sup);
            break;
        case K::Machine:
            if (get) co_return machine(app);
            break;
        case K::ProjectThumbnail:
            if (get) co_return project_thumbnail(app, route.id);
            break;
        case K::CreateProject:
            if (post) {
                auto r = co_await create_project(app, sup, req.body);
                if (!r) co_return fail(std::move(r.error()));
                co_return std::move(*r);
            }
            break;
        case K::StartProject:
            if (post) co_return co_await start_project(app, sup, route.id);
            break;
        case K::StopProject:
            if (post) co_return co_await stop_project(sup, route.id);
            break;
        case K::DeleteProject:
            if (post) co_return co_await delete_project(app, sup, route.id);
            break;
        case K::RenameProject:
            if (post) co_return co_await rename_project(app, sup, route.id, req.body);
            break;
        case K::SaveThumbnail:
            if (post) co_return save_thumbnail(app, route.id, req);
            break;
        case K::ForwardCmd:
            if (post) co_return co_await forward_cmd(sup, route.id, std::move(req.body), limits);
            break;
        case K::ForwardHttp: co_return co_await forward_http(stream, sup, route, req, limits);
        case K::Other:
            if (get && route.path == "/thumbnails") co_return list_thumbnails(app);
            if (auto signed_answer = co_await signing_route(app, m, route.path, req.body))
                co_return std::move(*signed_answer);
            break;
    }
    co_return err_response(404, "not found");
}

// ---------------------------------------------------------------------------------------
// Unauthenticated connections

std::size_t unauthenticated_cap(std::uint64_t soft_limit) {
    const std::uint64_t spare = soft_limit > kDescriptorReserve ? (soft_limit - kDescriptorReserve) / 2 : 0;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(spare, 16, 256));
}

// Touched only on the connection's own loop: the ticket's owner and a close posted there.
struct Admission::Ticket::Slot {
    net::Stream* stream = nullptr;
    bool evicted = false;
};

struct Admission::State {
    struct Entry {
        std::size_t bytes = 0;
        async::Executor executor;
        std::shared_ptr<Ticket::Slot> slot;
    };
    const std::size_t max_connections;
    const std::size_t max_bytes;
    mutable std::mutex m;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Entry> entries;  // by id: oldest first
    std::size_t bytes = 0;
    std::shared_ptr<QuietLine> closes_said;

    State(std::size_t connections, std::size_t head_bytes, Duration quiet_log)
        : max_connections(connections), max_bytes(head_bytes),
          closes_said(std::make_shared<QuietLine>(quiet_log, [quiet_log](const std::string&, std::size_t count,
                                                                         bool summed) {
              if (summed) {
                  log::debug(kLogTarget, "unauthenticated connections closed to admit newer ones",
                             {{"count", count}, {"within", async::format_duration(quiet_log)}});
              } else {
                  log::debug(kLogTarget, "unauthenticated connections closed to admit newer ones", {{"count", count}});
              }
          })) {}

    // Takes the oldest entry out (the mutex held); its close is posted by the caller.
    Entry pop_oldest() {
        auto node = entries.extract(entries.begin());
        bytes -= node.mapped().bytes;
        return std::move(node.mapped());
    }

    void close_all(std::vector<Entry> closed) const {
        if (closed.empty()) return;
        closes_said->occurred(closed.front().executor, {}, closed.size());
        for (Entry& e : closed) {
            boost::asio::post(e.executor, [slot = std::move(e.slot)] {
                slot->evicted = true;
                if (slot->stream) slot->stream->close();
            });
        }
    }
};

Admission::Admission(std::size_t max_connections, std::size_t max_head_bytes, Duration quiet_log)
    : state_(std::make_shared<State>(std::max<std::size_t>(max_connections, 1), max_head_bytes, quiet_log)) {}

Admission::Ticket Admission::admit(net::Stream& stream) {
    Ticket ticket;
    ticket.state_ = state_;
    ticket.slot_ = std::make_shared<Ticket::Slot>();
    ticket.slot_->stream = &stream;
    std::vector<State::Entry> closed;
    {
        std::lock_guard lock(state_->m);
        while (state_->entries.size() >= state_->max_connections) closed.push_back(state_->pop_oldest());
        ticket.id_ = ++state_->next_id;
        state_->entries.emplace(ticket.id_,
                                State::Entry{.bytes = 0, .executor = stream.executor(), .slot = ticket.slot_});
    }
    state_->close_all(std::move(closed));
    return ticket;
}

std::size_t Admission::connections() const {
    std::lock_guard lock(state_->m);
    return state_->entries.size();
}

std::size_t Admission::head_bytes() const {
    std::lock_guard lock(state_->m);
    return state_->bytes;
}

void Admission::Ticket::hold(std::size_t bytes) {
    if (!state_) return;
    std::vector<State::Entry> closed;
    {
        std::lock_guard lock(state_->m);
        const auto it = state_->entries.find(id_);
        if (it == state_->entries.end()) return;  // released, or already closed
        state_->bytes = state_->bytes - it->second.bytes + bytes;
        it->second.bytes = bytes;
        while (state_->bytes > state_->max_bytes && !state_->entries.empty()) closed.push_back(state_->pop_oldest());
    }
    state_->close_all(std::move(closed));
}

void Admission::Ticket::release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->m);
        if (const auto it = state_->entries.find(id_); it != state_->entries.end()) {
            state_->bytes -= it->second.bytes;
            state_->entries.erase(it);
        }
    }
    slot_->stream = nullptr;
    state_.reset();
}

bool Admission::Ticket::evicted() const { return slot_ && slot_->evicted; }

Admission::Ticket::~Ticket() { release(); }

// ---------------------------------------------------------------------------------------
// Connections and the listener

namespace {

// What every connection of one server is served with, shared by its accept loops rather
// than copied into each connection.
struct Served {
    AppHandle app;
    SharedSupervisor sup;
    std::string token;
    Limits limits;
    std::shared_ptr<Admission> admission;
    // The failures of connections that never showed the token.
    std::shared_ptr<QuietLine> unauthenticated_failures;
};

// `token_shown` (when given) is set once the request has shown the token.
Task<Status> serve_request(net::Stream& stream, const AppHandle& app, const SharedSupervisor& sup,
                           std::string_view token, const Limits& limits, Admission* admission,
                           bool* token_shown = nullptr) {
    Admission::Ticket ticket;
    if (admission) ticket = admission->admit(stream);
    // Whether the request was read exactly to its declared end: then the peer has nothing
    // more to send, and the connection can close at once without resetting under the answer.
    bool read_whole = false;
    auto outcome = co_await [&]() -> Task<Status> {
        auto req = co_await read_head(stream, limits, &ticket);
        if (!req) co_return fail(std::move(req.error()));
        // Checked before any body byte is read: without the token nothing is held for a
        // declared body, and the connection counts among the unauthenticated until it ends.
        std::optional<Response> answer;
        const bool authorised = req->bearer && project_config::ct_eq(*req->bearer, token);
        if (authorised) ticket.release();
        if (token_shown) *token_shown = authorised;
        if (!authorised) {
            read_whole = !req->chunked_without_length && req->body.size() == req->content_length;
            answer = err_response(401, "unauthorized");
        } else if (req->chunked_without_length) {
            answer = err_response(411, "chunked request bodies are not supported — send Content-Length");
        } else {
            const bool bytes_beyond = req->body.size() > req->content_length;
            if (auto st = co_await read_body(stream, *req, limits); !st) co_return fail(std::move(st.error()));
            read_whole = !bytes_beyond && req->body.size() == req->content_length;
            auto routed = co_await dispatch(stream, *req, app, sup, limits);
            if (!routed) co_return fail(std::move(routed.error()));
            answer = std::move(*routed);
        }
        if (answer) co_return co_await write_response(stream, *answer, limits.write_idle);
        co_return Status{};
    }();
    // Closed to make room for a newer connection: nothing more to do, nothing to report.
    if (ticket.evicted()) co_return Status{};
    // Anything else may still be on its way (an unread body, a second request): drained for
    // a while, so that it never makes the system reset the connection under the answer.
    // When the request's last read emptied the socket just before, the system is not asked
    // again: a byte that came since then is no likelier than one that comes after the close.
    if (read_whole && (stream.emptied_within(kJustRead) || stream.unread_bytes() == 0)) {
        stream.close();
    } else {
        co_await stream.linger_close(kLingerBytes, limits.linger);
    }
    co_return outcome;
}

Task<void> serve_connection(net::Stream stream, std::shared_ptr<const Served> served) {
    bool token_shown = false;
    auto st = co_await serve_request(stream, served->app, served->sup, served->token, served->limits,
                                     served->admission.get(), &token_shown);
    if (st) co_return;
    if (token_shown) {
        log::warn(kLogTarget, "supervisor request handling failed", {{"err", st.error().render()}});
    } else {
        served->unauthenticated_failures->occurred(stream.executor(), st.error().render());
    }
}

// The failure lines of connections without the token: one as it came, or a count.
std::shared_ptr<QuietLine> unauthenticated_failures(Duration interval) {
    return std::make_shared<QuietLine>(interval, [interval](const std::string& err, std::size_t count, bool summed) {
        if (summed) {
            log::warn(
                kLogTarget, "supervisor request handling failed",
                {{"err", err}, {"unauthenticated_connections", count}, {"within", async::format_duration(interval)}});
        } else {
            log::warn(kLogTarget, "supervisor request handling failed", {{"err", err}});
        }
    });
}

}  // namespace

Task<Status> handle_connection(net::Stream stream, AppHandle app, SharedSupervisor sup, std::string token,
                               Limits limits, std::shared_ptr<Admission> admission) {
    co_return co_await serve_request(stream, app, sup, token, limits, admission.get());
}

namespace {

bool transient_accept_error(const Error& e) {
    // Out of descriptors or memory for a moment, a connection that went while it waited, a
    // signal: the listener itself is fine.
    const int os = e.os_error();
    return os == EMFILE || os == ENFILE || os == ENOBUFS || os == ENOMEM || os == ECONNABORTED || os == EPROTO ||
           os == EINTR;
}

// What the accept loops of one server share.
struct AcceptState {
    // A shortage of descriptors is said once when it begins and once when it is over, not at
    // every retry of every loop.
    std::atomic<bool> shortage{false};
    // Any other accept error ends every loop: said by the loop that met it.
    std::atomic<bool> down{false};
};

Task<void> accept_loop(net::Listener listener, std::shared_ptr<const Served> served,
                       std::shared_ptr<AcceptState> state) {
    for (;;) {
        auto stream = co_await listener.accept();
        if (!stream) {
            const bool transient = transient_accept_error(stream.error());
            if (transient) {
                if (!state->shortage.exchange(true)) {
                    log::warn(kLogTarget, "supervisor accept failed", {{"err", stream.error().render()}});
                }
                co_await async::sleep(100ms);
                continue;
            }
            // The server stays down for the rest of the run: the listening socket closes on
            // every loop, and new connections are refused. Those accepted go on.
            if (!state->down.exchange(true)) {
                log::warn(kLogTarget, "supervisor accept failed", {{"err", stream.error().render()}});
            }
            listener.close_all();
            co_return;
        }
        if (state->shortage.load(std::memory_order_relaxed) && state->shortage.exchange(false)) {
            log::info(kLogTarget, "supervisor accepting again");
        }
        auto ex = stream->executor();
        async::spawn(ex, serve_connection(std::move(*stream), served), "supervisor connection");
    }
}

}  // namespace

Task<Result<ServerAccess>> start(AppHandle app, SharedSupervisor sup, Limits limits,
                                 ProjectsChanged on_projects_changed) {
    if (on_projects_changed.notify) app.manage(std::make_shared<ProjectsChanged>(std::move(on_projects_changed)));
    // The listener lives on a connection loop, like the connections themselves.
    const async::Executor ex = async::connection_executor(co_await async::this_executor());
    auto listener = net::Listener::bind(ex, "127.0.0.1:0");
    if (!listener) co_return fail(std::move(listener.error()).context("bind supervisor loopback"));
    auto port = listener->local_port();
    if (!port) co_return fail(std::move(port.error()));
    ServerAccess server{fmt::format("http://127.0.0.1:{}", *port), project_config::random_hex(32)};
    log::info(kLogTarget, "supervisor server bound", {{"url", server.url}});
    {
        // A stopped Host's connections leave the forwarding pools: its port may go to another
        // server, and a pooled connection to the old one is only a dead socket.
        auto guard = co_await sup->lock();
        guard->on_host_stopped(drop_host_connections);
    }
    // Every connection loop accepts on the listening socket and serves what it accepted, so
    // that no request passes from one thread to another.
    auto accepting = std::make_shared<AcceptState>();
    // One budget of connections without the token for every loop, sized so that a flood of
    // them leaves descriptors for the authorised requests and the stacks' children.
    std::size_t cap = limits.unauthenticated;
    if (cap == 0) {
        rlimit nofile{};
        cap = unauthenticated_cap(::getrlimit(RLIMIT_NOFILE, &nofile) == 0 ? nofile.rlim_cur : 1024);
    }
    auto served = std::make_shared<const Served>(Served{
        .app = app,
        .sup = sup,
        .token = server.token,
        .limits = limits,
        .admission = std::make_shared<Admission>(cap, limits.unauthenticated_head_bytes, limits.quiet_log),
        .unauthenticated_failures = unauthenticated_failures(limits.quiet_log),
    });
    for (const async::Executor& loop : async::connection_loops(ex)) {
        auto here = listener->share(loop);
        if (!here) co_return fail(std::move(here.error()).context("bind supervisor loopback"));
        async::spawn(loop, accept_loop(std::move(*here), served, accepting), "supervisor accept loop");
    }
    co_return server;
}

}  // namespace orvik::supervisor_server
