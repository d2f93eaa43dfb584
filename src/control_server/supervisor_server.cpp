// The control server's listener and its connections.

#include "control_server/supervisor_server.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <sys/resource.h>

#include "core/log.hpp"
#include "stacks/project_config.hpp"

namespace orvik::supervisor_server {

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib::supervisor_server";

// Bytes of unread request data drained after an answer at most.
constexpr std::size_t kLingerBytes = 1 << 20;
// How recently the request's last read must have emptied the socket for the connection to
// close after the answer without asking the system for bytes that came since.
constexpr Duration kJustRead = 1ms;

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
