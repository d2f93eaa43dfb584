#include "core/http.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>

#include "core/net.hpp"
#include "core/text.hpp"

namespace orvik::http {

namespace asio = boost::asio;
using async::Clock;

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [name](const Header& h) { return boost::beast::iequals(h.name, name); });
}

}  // namespace

bool is_token(std::string_view s) {
    static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        return alnum || kExtra.find(c) != std::string_view::npos;
    });
}

Status check_header(const Header& h) {
    if (!is_token(h.name)) return fail("invalid request header name");
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return fail("invalid value for request header {}", h.name);
    }
    return {};
}

namespace {

// scheme, host and port of a URL (the port filled in from the scheme when absent).
struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

// The origin of `location` resolved against `base`; none when either cannot be parsed.
std::optional<Origin> resolved_origin(const char* base, const std::string& location, std::string& resolved) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<Origin> out;
    if (curl_url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
        char* parts[3] = {nullptr, nullptr, nullptr};
        char* full = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &parts[0], 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &parts[1], 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &parts[2], CURLU_DEFAULT_PORT) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
            out = Origin{parts[0], parts[1], parts[2]};
            out->scheme = text::ascii_lower(out->scheme);
            out->host = text::ascii_lower(out->host);
            resolved = full;
        }
        for (char* p : parts) curl_free(p);
        curl_free(full);
    }
    curl_url_cleanup(u);
    return out;
}

// How much a streamed transfer takes from its connection in one read: larger reads showed no
// gain for large bodies and cost every small one an allocation big enough to be mapped and
// unmapped each time.
constexpr long kStreamReceiveBuffer = 64L * 1024;

constexpr std::string_view kHeadLimitText = "no response head within ";

constexpr std::string_view kBodyLimitText = "the answer's body is larger than ";
Error body_too_large(std::uint64_t limit) { return Error(fmt::format("{}{} bytes", kBodyLimitText, limit)); }
constexpr std::string_view kPieceLimitText = "no body data for ";

long to_ms(Duration d) {
    return static_cast<long>(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(d).count()));
}

}  // namespace

std::optional<std::string> ResponseHead::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (boost::beast::iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

std::optional<Limit> limit_reached(const Error& e) {
    if (e.root().starts_with(kHeadLimitText)) return Limit::head;
    if (e.root().starts_with(kPieceLimitText)) return Limit::piece;
    if (e.root().starts_with(kBodyLimitText)) return Limit::body;
    return std::nullopt;
}

void add_range(Request& req, std::uint64_t first, std::optional<std::uint64_t> last) {
    req.headers.push_back({"Range", last ? fmt::format("bytes={}-{}", first, *last) : fmt::format("bytes={}-", first)});
}

// What a Stream and its transfer share. Everything but the atomics is under the wait
// list's lock.
struct Stream::State {
    async::detail::WaitList waiters;
    std::string unread;            // what arrived since the reader last took the body
    bool paused = false;           // the transfer stopped taking data until the reader catches up
    bool done = false;             // no more pieces will come
    std::optional<Error> failure;  // why the body ended early
    std::vector<Header> trailers;
    std::atomic<bool> resume{false};     // the reader asks the transfer thread to unpause
    std::atomic<bool> abandoned{false};  // the stream was dropped
    std::weak_ptr<Client::Impl> client;
};

// The pooled connections to one origin (scheme, host and port), kept apart from every other
// origin's so that they can be closed together: a curl share holding a connection cache.
// Lives on the transfer thread.
struct Pool {
    std::string origin;
    CURLSH* share = nullptr;
    int users = 0;         // transfers drawing from it now
    bool dropped = false;  // closed once its last user ends; new requests get a fresh pool
};

// One request in flight. Owned by the transfer thread once queued.
struct Transfer {
    Request req;
    std::shared_ptr<Stream::State> stream;  // set for Client::open
    bool paused = false;                    // we paused it for a slow stream reader
    bool unread_news = false;               // body bytes for the stream since its reader was woken
    bool head_done = false;                 // the current response's head ended: later lines are trailers
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    struct Pool* pool = nullptr;  // the connection pool it draws from while it runs

    Response resp;
    bool head_seen = false;      // some response head has arrived
    bool head_reported = false;  // on_head was called with the final head
    std::uint64_t received = 0;  // body bytes so far
    Clock::time_point start{};
    Clock::time_point last_activity{};
    std::optional<Error> failure;  // why one of our callbacks stopped the transfer
    // The URL of the hop a followed redirect leads to, while its addresses are checked
    // (Request::internal_redirects); and the refusal once one of them was internal.
    std::optional<std::string> checked_hop;
    std::optional<Error> refused_hop;
    std::atomic<bool> cancel_requested{false};
    async::CancelToken::Registration cancel_registration;

    async::Executor ex;    // where the result goes
    async::Executor work;  // keeps that executor counted busy meanwhile
    std::move_only_function<void(Result<Response>)> complete;

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (header_list) curl_slist_free_all(header_list);
        if (resolve_list) curl_slist_free_all(resolve_list);
    }

    // Posts the result to the waiting task, never inline. The task may end and drop this
    // Transfer as soon as the post is made, so nothing of it is touched afterwards.
    void finish(Result<Response> result) {
        if (!stream) cancel_registration = {};
        if (!complete) return;
        auto target = ex;
        asio::post(target, [f = std::move(complete), r = std::move(result), w = std::move(work)]() mutable {
            f(std::move(r));
        });
    }

    bool report_head() {
        if (head_reported) return true;
        head_reported = true;
        if (req.on_head && !req.on_head(resp)) {
            failure = Error("stopped after the response head");
            return false;
        }
        if (stream) {
            Response head;
            head.status = resp.status;
            head.headers = resp.headers;
            finish(std::move(head));
        }
        return true;
    }

    // Wakes the stream's reader when body bytes came since the last time.
    void wake_reader() {
        if (!stream || !unread_news) return;
        unread_news = false;
        async::detail::WaitList::Lock lock(stream->waiters);
        stream->waiters.wake_all_locked();
    }

    // The stream learns how the body ended: what is unread stays readable.
    void end_stream(const Result<Response>& result) {
        if (!stream) return;
        async::detail::WaitList::Lock lock(stream->waiters);
        stream->done = true;
        if (result) {
            stream->trailers = result->trailers;
        } else {
            stream->failure = result.error();
        }
        stream->waiters.wake_all_locked();
    }

    // At the end of a final head: whether curl is about to follow it elsewhere, and
    // whether that is allowed.
    bool follows_redirect(bool& refused) {
        refused = false;
        if (req.max_redirects <= 0 || resp.status < 300 || resp.status > 399) return false;
        auto location = resp.header("Location");
        if (!location) return false;
        char* current = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
        std::string here_resolved, there_resolved;
        auto here = resolved_origin(current ? current : req.url.c_str(), "", here_resolved);
        auto there = resolved_origin(current ? current : req.url.c_str(), *location, there_resolved);
        // What was asked for over TLS is never fetched in the clear, at any hop.
        if (here && there && here->scheme == "https" && there->scheme == "http") {
            failure = Error(fmt::format("refused redirect from https to http ({})", there_resolved));
            refused = true;
        } else if (req.same_origin_redirects && (!here || !there || !(*here == *there))) {
            failure = Error(fmt::format("refused redirect to another origin ({})", there ? there_resolved : *location));
            refused = true;
        } else if (!req.internal_redirects) {
            // Judged by the server the request was made to, as named: a hop back to its own
            // host goes wherever that name leads; a hop elsewhere is checked as it connects.
            const auto origin = net::parse_url(req.url);
            const auto hop = there ? net::parse_url(there_resolved) : std::nullopt;
            const bool held = !origin || !net::is_internal_host(origin->host);
            if (held && !(origin && hop && hop->host == origin->host)) {
                checked_hop = there ? there_resolved : *location;
            } else {
                checked_hop.reset();
            }
        }
        return true;
    }

    // Opens the socket of a connection; refuses an internal address on a checked hop.
    static curl_socket_t open_socket(void* self, curlsocktype, curl_sockaddr* a) {
        auto* t = static_cast<Transfer*>(self);
        if (t->checked_hop && (a->family == AF_INET || a->family == AF_INET6)) {
            net::tcp::endpoint ep;
            std::memcpy(ep.data(), &a->addr, std::min<std::size_t>(a->addrlen, sizeof(sockaddr_storage)));
            if (net::is_internal_address(ep.address())) {
                t->refused_hop =
                    Error(fmt::format("refused redirect to this machine or its network ({})", *t->checked_hop));
                return CURL_SOCKET_BAD;
            }
        }
        return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    }

    // Whether `n` more body bytes keep the body within the request's bound; records the
    // failure when not.
    bool body_fits(std::size_t n) {
        if (!req.max_body || received + n <= *req.max_body) return true;
        failure = body_too_large(*req.max_body);
        return false;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const std::string_view line(data, size * n);
        if (line.starts_with("HTTP/") && !t->head_done) {
            t->resp.headers.clear();  // a new response (after a 1xx)
        } else if (line.starts_with("HTTP/")) {
            t->resp.headers.clear();  // a followed redirect's next response
            t->head_done = false;
        } else if (trim(line).empty()) {
            if (t->head_done) return size * n;  // the end of the trailers
            long code = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
            t->resp.status = static_cast<int>(code);
            if (code >= 200) {
                t->head_seen = true;
                t->head_done = true;
                t->last_activity = Clock::now();
                bool refused = false;
                if (t->follows_redirect(refused)) return refused ? 0 : size * n;
                if (!t->report_head()) return 0;
            }
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            Header h{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))};
            (t->head_done ? t->resp.trailers : t->resp.headers).push_back(std::move(h));
        }
        return size * n;
    }

    static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const std::string_view piece(data, size * n);
        if (!t->report_head()) return 0;
        if (!t->body_fits(piece.size())) return 0;
        if (t->stream) {
            if (t->stream->abandoned) return 0;
            {
                async::detail::WaitList::Lock lock(t->stream->waiters);
                if (t->stream->unread.size() >= t->req.stream_buffer) {
                    // curl hands the same bytes again once unpaused.
                    t->stream->paused = true;
                    t->paused = true;
                    return CURL_WRITEFUNC_PAUSE;
                }
                // A reader that is behind takes everything that came meanwhile at once,
                // rather than one small piece per wake-up.
                t->stream->unread.append(piece);
            }
            // The reader is woken once per round of the transfer loop, not once per piece.
            t->unread_news = true;
            t->last_activity = Clock::now();
            t->received += piece.size();
            return size * n;
        }
        t->last_activity = Clock::now();
        t->received += piece.size();
        if (t->req.on_body) {
            if (!t->req.on_body(piece)) {
                t->failure = Error("stopped by the body consumer");
                return 0;
            }
        } else {
            t->resp.body.append(piece);
        }
        if (t->req.on_progress) {
            curl_off_t total = -1;
            curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
            Progress p;
            p.received = t->received;
            if (total >= 0) p.total = static_cast<std::uint64_t>(total);
            t->req.on_progress(p);
        }
        return size * n;
    }

    // Sets up the easy handle; an error when curl refuses an option.
    Status prepare() {
        easy = curl_easy_init();
        if (!easy) return fail("curl_easy_init failed");
        CURLcode rc = CURLE_OK;
        auto set = [&](CURLoption opt, auto value) {
            if (rc == CURLE_OK) rc = curl_easy_setopt(easy, opt, value);
        };
        set(CURLOPT_URL, req.url.c_str());
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_ERRORBUFFER, errbuf);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        set(CURLOPT_HEADERDATA, this);
        set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
        set(CURLOPT_WRITEDATA, this);
        set(CURLOPT_PRIVATE, this);
        if (stream) set(CURLOPT_BUFFERSIZE, kStreamReceiveBuffer);
        // A request whose hops are checked connects only to the servers themselves.
        if (!req.use_proxy || !req.internal_redirects || net::is_loopback_url(req.url)) set(CURLOPT_PROXY, "");
        if (req.max_body) set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*req.max_body));
        if (req.ca_file) set(CURLOPT_CAINFO, req.ca_file->c_str());
        if (req.max_idle_reuse) {
            set(CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<std::int64_t>(
                                         1, std::chrono::ceil<std::chrono::seconds>(*req.max_idle_reuse).count())));
        }
        if (req.max_redirects > 0) {
            set(CURLOPT_FOLLOWLOCATION, 1L);
            set(CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
            if (!req.internal_redirects) {
                set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket);
                set(CURLOPT_OPENSOCKETDATA, this);
            }
        } else {
            set(CURLOPT_FOLLOWLOCATION, 0L);
        }
        if (req.connect_timeout) set(CURLOPT_CONNECTTIMEOUT_MS, to_ms(*req.connect_timeout));
        if (req.total_timeout) set(CURLOPT_TIMEOUT_MS, to_ms(*req.total_timeout));
        if (req.keepalive_idle) {
            const long secs = std::max<long>(1, to_ms(*req.keepalive_idle) / 1000);
            set(CURLOPT_TCP_KEEPALIVE, 1L);
            set(CURLOPT_TCP_KEEPIDLE, secs);
        }

        if (req.method == "HEAD") {
            set(CURLOPT_NOBODY, 1L);
        } else if (req.method == "GET" && req.body.empty()) {
            set(CURLOPT_HTTPGET, 1L);
        } else {
            if (req.method != "POST") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
            if (!req.body.empty() || req.method == "POST") {
                set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
                set(CURLOPT_POSTFIELDS, req.body.data());
            }
        }

        std::vector<std::string> lines;
        for (const auto& h : req.headers) {
            if (auto st = check_header(h); !st) return fail(std::move(st.error()));
        }
        for (const auto& h : req.headers) lines.push_back(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
        if (!has_header(req.headers, "Expect")) lines.push_back("Expect:");
        if (!req.body.empty() && !has_header(req.headers, "Content-Type")) lines.push_back("Content-Type:");
        for (const auto& l : lines) {
            curl_slist* next = curl_slist_append(header_list, l.c_str());
            if (!next) return fail("out of memory for request headers");
            header_list = next;
        }
        set(CURLOPT_HTTPHEADER, header_list);
        for (const auto& entry : req.resolve) {
            curl_slist* next = curl_slist_append(resolve_list, entry.c_str());
            if (!next) return fail("out of memory for name overrides");
            resolve_list = next;
        }
        if (resolve_list) set(CURLOPT_RESOLVE, resolve_list);
        if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
        return {};
    }

    Error curl_error(CURLcode code) const {
        if (failure) return *failure;
        // Every address of a checked hop was internal.
        if (code == CURLE_COULDNT_CONNECT && refused_hop) return *refused_hop;
        // An announced length above the bound: the same words as a body that grew past it.
        if (code == CURLE_FILESIZE_EXCEEDED && req.max_body) return body_too_large(*req.max_body);
        if (errbuf[0] != '\0') return Error(std::string(trim(errbuf)));
        return Error(curl_easy_strerror(code));
    }
};

struct Client::Impl {
    std::mutex m;
    std::vector<std::shared_ptr<Transfer>> incoming;  // under m
    std::vector<std::string> to_drop;                 // origins whose pools to close, under m
    bool stopping = false;                            // under m
    CURLM* multi = nullptr;
    std::list<Pool> pools;  // transfer thread only
    std::thread thread;

    Impl() {
        static std::once_flag init;
        std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        multi = curl_multi_init();
    }
    ~Impl() {
        if (multi) curl_multi_cleanup(multi);
        for (Pool& pool : pools) curl_share_cleanup(pool.share);
    }

    // The pool for requests to `origin`: the current one, or a new one.
    Result<Pool*> pool_for(const std::string& origin) {
        for (Pool& pool : pools)
            if (pool.origin == origin && !pool.dropped) return &pool;
        CURLSH* share = curl_share_init();
        if (!share) return fail("curl_share_init failed");
        if (CURLSHcode rc = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT); rc != CURLSHE_OK) {
            curl_share_cleanup(share);
            return fail(curl_share_strerror(rc));
        }
        pools.push_back(Pool{origin, share, 0, false});
        return &pools.back();
    }

    // Closes a dropped pool's connections once nothing draws from it.
    void close_if_unused(Pool* pool) {
        if (!pool->dropped || pool->users > 0) return;
        curl_share_cleanup(pool->share);
        pools.remove_if([pool](const Pool& p) { return &p == pool; });
    }

    // Gives the transfer its origin's pool.
    Status attach_pool(Transfer& t) {
        std::string resolved;
        auto origin = resolved_origin(t.req.url.c_str(), "", resolved);
        if (!origin) return {};  // curl refuses the address itself
        auto pool = pool_for(fmt::format("{}://{}:{}", origin->scheme, origin->host, origin->port));
        if (!pool) return fail(std::move(pool.error()));
        if (CURLcode rc = curl_easy_setopt(t.easy, CURLOPT_SHARE, (*pool)->share); rc != CURLE_OK)
            return fail(curl_easy_strerror(rc));
        t.pool = *pool;
        ++t.pool->users;
        return {};
    }

    // After the transfer left the multi handle: it no longer draws from its pool.
    void detach_pool(Transfer& t) {
        if (!t.pool) return;
        curl_easy_setopt(t.easy, CURLOPT_SHARE, nullptr);
        Pool* pool = std::exchange(t.pool, nullptr);
        --pool->users;
        close_if_unused(pool);
    }

    void drop_pools(const std::vector<std::string>& origins) {
        for (const std::string& url : origins) {
            std::string resolved;
            auto origin = resolved_origin(url.c_str(), "", resolved);
            if (!origin) continue;
            const std::string key = fmt::format("{}://{}:{}", origin->scheme, origin->host, origin->port);
            std::vector<Pool*> matching;
            for (Pool& pool : pools)
                if (pool.origin == key && !pool.dropped) matching.push_back(&pool);
            for (Pool* pool : matching) {
                pool->dropped = true;
                close_if_unused(pool);
            }
        }
    }

    void wake() { curl_multi_wakeup(multi); }

    void submit(std::shared_ptr<Transfer> t) {
        {
            std::lock_guard lock(m);
            if (stopping) {
                t->finish(fail("http client shut down"));
                return;
            }
            incoming.push_back(std::move(t));
        }
        wake();
    }

    void loop() {
        std::map<CURL*, std::shared_ptr<Transfer>> active;
        auto remove = [&](std::map<CURL*, std::shared_ptr<Transfer>>::iterator it, Result<Response> result) {
            curl_multi_remove_handle(multi, it->first);
            detach_pool(*it->second);
            it->second->end_stream(result);
            it->second->finish(std::move(result));
            active.erase(it);
        };
        for (;;) {
            std::vector<std::shared_ptr<Transfer>> fresh;
            std::vector<std::string> dropping;
            bool stop;
            {
                std::lock_guard lock(m);
                fresh.swap(incoming);
                dropping.swap(to_drop);
                stop = stopping;
            }
            drop_pools(dropping);
            for (auto& t : fresh) {
                t->start = t->last_activity = Clock::now();
                if (auto st = t->prepare(); !st) {
                    t->finish(fail(st.error()));
                    continue;
                }
                if (auto st = attach_pool(*t); !st) {
                    t->finish(fail(st.error()));
                    continue;
                }
                if (CURLMcode rc = curl_multi_add_handle(multi, t->easy); rc != CURLM_OK) {
                    detach_pool(*t);
                    t->finish(fail(curl_multi_strerror(rc)));
                    continue;
                }
                active.emplace(t->easy, std::move(t));
            }
            if (stop) {
                while (!active.empty()) remove(active.begin(), fail("http client shut down"));
                return;
            }

            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto it = active.find(msg->easy_handle);
                if (it == active.end()) continue;
                Transfer& t = *it->second;
                if (msg->data.result != CURLE_OK) {
                    remove(it, fail(t.curl_error(msg->data.result)));
                    continue;
                }
                if (!t.report_head()) {
                    remove(it, fail(*t.failure));
                    continue;
                }
                char* url = nullptr;
                curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
                if (url) t.resp.url = url;
                remove(it, std::move(t.resp));
            }

            // Our own limits and cancellations; the earliest deadline bounds the next poll.
            const auto now = Clock::now();
            auto next = now + std::chrono::seconds(1);
            for (auto it = active.begin(); it != active.end();) {
                Transfer& t = *it->second;
                auto current = it++;
                if (t.stream && t.stream->abandoned) t.cancel_requested = true;
                if (t.stream && t.stream->resume.exchange(false)) {
                    t.paused = false;
                    t.last_activity = now;
                    curl_easy_pause(t.easy, CURLPAUSE_CONT);
                }
                if (t.cancel_requested) {
                    remove(current, fail("request cancelled"));
                } else if (t.paused) {
                    // Waiting for our own reader is not the server's silence.
                } else if (!t.head_seen && t.req.head_timeout) {
                    const auto deadline = t.start + *t.req.head_timeout;
                    if (now >= deadline) {
                        remove(current, fail("{}{}", kHeadLimitText, async::format_duration(*t.req.head_timeout)));
                    } else {
                        next = std::min(next, deadline);
                    }
                } else if (t.head_seen && t.req.piece_timeout) {
                    const auto deadline = t.last_activity + *t.req.piece_timeout;
                    if (now >= deadline) {
                        remove(current, fail("{}{}", kPieceLimitText, async::format_duration(*t.req.piece_timeout)));
                    } else {
                        next = std::min(next, deadline);
                    }
                }
            }
            for (auto& [easy, t] : active) t->wake_reader();
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(0, wait.count())), nullptr);
        }
    }
};

Client::Client() : impl_(std::make_shared<Impl>()) {
    impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
}

Client::~Client() {
    {
        std::lock_guard lock(impl_->m);
        impl_->stopping = true;
    }
    impl_->wake();
    impl_->thread.join();
}

void Client::drop_connections(std::string origin_url) {
    {
        std::lock_guard lock(impl_->m);
        if (impl_->stopping) return;
        impl_->to_drop.push_back(std::move(origin_url));
    }
    impl_->wake();
}

Client& Client::shared() {
    async::Runtime::global();  // created first, so it outlives the client at exit
    static Client client;
    return client;
}

namespace {

// Hands the transfer to the client's thread and waits for its result (for a stream: its
// response head).
Task<Result<Response>> run_transfer(std::weak_ptr<Client::Impl> weak_impl, std::shared_ptr<Transfer> t) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result<Response>)>(
        [&t, &weak_impl](auto handler) {
            t->ex = asio::get_associated_executor(handler);
            t->work = asio::prefer(t->ex, asio::execution::outstanding_work.tracked);
            auto slot = asio::get_associated_cancellation_slot(handler);
            t->complete = [h = std::move(handler)](Result<Response> r) mutable {
                auto s = asio::get_associated_cancellation_slot(h);
                if (s.is_connected()) s.clear();
                std::move(h)(std::move(r));
            };
            auto impl = weak_impl.lock();
            if (!impl) {
                t->finish(fail("http client shut down"));
                return;
            }
            auto request_cancel = [weak_t = std::weak_ptr<Transfer>(t), weak_impl] {
                auto tt = weak_t.lock();
                auto ii = weak_impl.lock();
                if (!tt || !ii) return;
                tt->cancel_requested = true;
                ii->wake();
            };
            if (slot.is_connected()) {
                slot.assign([request_cancel](asio::cancellation_type) { request_cancel(); });
            }
            if (t->req.cancel) {
                if (t->req.cancel->is_cancelled()) {
                    t->finish(fail("request cancelled"));
                    return;
                }
                t->cancel_registration = t->req.cancel->on_cancel(request_cancel);
            }
            impl->submit(t);
        },
        asio::use_awaitable);
}

}  // namespace

Task<Result<Response>> Client::send(Request req) {
    auto t = std::make_shared<Transfer>();
    t->req = std::move(req);
    co_return co_await run_transfer(impl_, std::move(t));
}

Task<CappedAnswer> send_capped(Client& client, Request req, std::size_t max_body) {
    // Filled on the transfer thread, read here once the request has ended.
    struct Arrival {
        std::mutex mutex;
        std::optional<int> status;
        std::string body;
    };
    auto arrival = std::make_shared<Arrival>();
    req.on_head = [arrival](const ResponseHead& head) {
        std::lock_guard lock(arrival->mutex);
        arrival->status = head.status;
        return true;
    };
    req.on_body = [arrival, max_body](std::string_view piece) {
        std::lock_guard lock(arrival->mutex);
        if (arrival->body.size() + piece.size() > max_body) return false;
        arrival->body.append(piece);
        return true;
    };
    auto sent = co_await client.send(std::move(req));
    CappedAnswer out;
    std::lock_guard lock(arrival->mutex);
    out.status = arrival->status;
    if (sent) {
        out.body = std::move(arrival->body);
    } else {
        out.sent = fail(std::move(sent.error()));
    }
    co_return out;
}

Task<Result<Stream>> Client::open(Request req) {
    auto t = std::make_shared<Transfer>();
    t->req = std::move(req);
    t->req.on_body = nullptr;
    t->req.on_progress = nullptr;
    auto state = std::make_shared<Stream::State>();
    state->client = impl_;
    t->stream = state;
    auto head = co_await run_transfer(impl_, std::move(t));
    if (!head) co_return fail(std::move(head.error()));
    co_return Stream(std::move(*head), std::move(state));
}

// ---------------------------------------------------------------------------------------
// Stream

Stream::Stream(ResponseHead head, std::shared_ptr<State> state) : head_(std::move(head)), state_(std::move(state)) {}
Stream::Stream(Stream&&) noexcept = default;

Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        Stream dropped(std::move(*this));
        head_ = std::move(other.head_);
        state_ = std::move(other.state_);
    }
    return *this;
}

Stream::~Stream() {
    if (!state_) return;
    {
        async::detail::WaitList::Lock lock(state_->waiters);
        if (state_->done) return;
    }
    state_->abandoned = true;
    if (auto impl = state_->client.lock()) impl->wake();
}

Task<Result<bool>> Stream::next(std::string& piece) {
    auto st = state_;
    piece.clear();
    if (!st) co_return false;
    bool wake = false;
    Result<bool> out = false;
    for (;;) {
        co_await st->waiters.wait([&st](bool) { return !st->unread.empty() || st->done; });
        // Being woken says only that bytes came since the last wake-up: they may have been
        // taken by the previous call already. Wait again until there is something.
        async::detail::WaitList::Lock lock(st->waiters);
        if (!st->unread.empty()) {
            // The transfer appends to the reader's old buffer from now on.
            piece.swap(st->unread);
            if (st->paused) {
                st->paused = false;
                st->resume = true;
                wake = true;
            }
            out = true;
        } else if (st->failure) {
            out = fail(*st->failure);
        } else if (!st->done) {
            continue;
        }
        break;
    }
    if (wake) {
        if (auto impl = st->client.lock()) impl->wake();
    }
    co_return out;
}

std::vector<Header> Stream::trailers() const {
    if (!state_) return {};
    async::detail::WaitList::Lock lock(state_->waiters);
    return state_->trailers;
}

}  // namespace orvik::http
