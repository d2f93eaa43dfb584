#pragma once
// The loopback control server: a small HTTP/1.1 server on 127.0.0.1 through which the
// Qorlan server and the Ferrowick agent reach back into the program with a bearer token.
//
// One request per connection, no keep-alive, no chunked request bodies; every answer carries
// "Connection: close" and, apart from the streamed answer of /forward_http/, a
// Content-Length. The request reader is lenient in the ways its callers rely on
// ("Content-Length: +5", lower-cased header matching, the last bearer wins) and bounded
// in the ways that keep a local peer from knocking it over: the head is limited to 1 MiB
// and in time, the token is checked before any body byte is read, a stalled body ends the
// read.
//
// Routes (each in its own source file of this folder):
//   GET  /list_projects /stats /machine               projects and the machine
//   POST /create_project /start_project/<id> /stop_project/<id> /delete_project/<id>
//        /rename_project/<id>
//   GET  /thumbnails /project_thumbnail/<id>; POST /save_thumbnail/<id>
//   POST /forward_cmd/<id>; any /forward_http/<id>/<path>   to a running project's Host
//   POST /sign_envelope /sign_attestation /pinned_host; GET /operator_pubkey
//
// Adding a route:
//   1. Name it in `RouteKind` below and match its target in `parse_path`
//      (supervisor_server.cpp): an exact path in its chain of comparisons, a "/name/<id>"
//      route in `kPrefixes`. The query is cut off before matching.
//   2. Write the handler in the routes file of its kind (project_routes.cpp,
//      thumbnail_routes.cpp, forward_routes.cpp, signing_routes.cpp) and declare it in that
//      file's section of this header. It gives a `Response` (failures as `err_response`)
//      and takes the machine supervisor's lock only in the order docs/threads.md gives.
//   3. Call it from `dispatch` (supervisor_server.cpp) under its one method; any other
//      method falls through to 404 "not found".
//   4. Add it to the list of routes above.
//   5. Tests: its targets in `RouteTable.TargetsGiveTheirRoutes`
//      (tests/unit/control_server/framing_test.cpp); its method, and the other methods'
//      404, in `ProjectRoutesTest.RouteTableByMethodAndPath`
//      (tests/integration/control_server/project_routes_test.cpp); what it does, through a
//      real connection, in the test of its routes file (tests/integration/control_server/).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/net.hpp"
#include "operator_crypto/crypto.hpp"
#include "shell/app_handle.hpp"
#include "stacks/machine_supervisor.hpp"

namespace orvik::http {
class Client;
}

namespace orvik::supervisor_server {

using namespace std::chrono_literals;
using async::Duration;
using async::Task;
using SharedSupervisor = std::shared_ptr<machine_supervisor::LockedMachineSupervisor>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What a client needs to reach the bound server: "http://127.0.0.1:<port>" and the 64-hex
// bearer token.
struct ServerAccess {
    std::string url;
    std::string token;
};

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

// Descriptors kept out of reach of unauthenticated connections, for the authorised requests,
// the stacks' children and their pipes.
inline constexpr std::uint64_t kDescriptorReserve = 256;
// How many unauthenticated connections a process with this soft descriptor limit admits:
// half of what the reserve leaves, at least 16 and at most 256.
std::size_t unauthenticated_cap(std::uint64_t soft_limit);

// The connections of one server that have not shown the token, in the order they came;
// shared by every accept loop (thread-safe).
class Admission {
    struct State;

public:
    Admission(std::size_t max_connections, std::size_t max_head_bytes, Duration quiet_log = 10s);

    // One connection's place, held on the connection's own loop. Dropping it gives the
    // place back.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&&) noexcept = default;
        Ticket& operator=(Ticket&&) noexcept = default;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();
        // The head bytes the connection holds now; when the total passes the bound, the
        // oldest connections are closed (this one too, when it is the oldest).
        void hold(std::size_t bytes);
        // The token was seen: the connection no longer counts.
        void release();
        // Whether the connection was closed to admit another.
        bool evicted() const;

    private:
        friend class Admission;
        struct Slot;
        std::shared_ptr<State> state_;
        std::uint64_t id_ = 0;
        std::shared_ptr<Slot> slot_;
    };

    // Admits a connection just accepted, closing the oldest when the count is full. Called
    // on the stream's own loop, which must outlive the ticket with the stream.
    Ticket admit(net::Stream& stream);
    std::size_t connections() const;
    std::size_t head_bytes() const;

private:
    std::shared_ptr<State> state_;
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

// What the route table gives for a request target.
enum class RouteKind {
    ListProjects,
    Stats,
    Machine,
    CreateProject,
    StartProject,
    StopProject,
    DeleteProject,
    RenameProject,
    ForwardCmd,
    ForwardHttp,
    ProjectThumbnail,
    SaveThumbnail,
    Other,
};

struct Route {
    RouteKind kind = RouteKind::Other;
    std::string id;        // routes with an id
    std::string sub_path;  // ForwardHttp: "/" and what follows the id
    std::string path;      // Other: the target cut at its first "?"
    bool operator==(const Route&) const = default;
};

// ---------------------------------------------------------------------------------------
// The server and its connections

// Told after a route has changed what the project list shows (a rename), so that whoever
// shows that list refreshes it. Kept in the app's state by start(); none, nobody is told.
struct ProjectsChanged {
    std::function<Task<void>(AppHandle, SharedSupervisor)> notify;
};

// Binds "127.0.0.1:0", makes a fresh token, logs "supervisor server bound" and runs the
// accept loop on the process-wide runtime. Errors: "bind supervisor loopback" over the OS
// error; the OS error when the bound address cannot be read.
Task<Result<ServerAccess>> start(AppHandle app, SharedSupervisor supervisor, Limits limits = {},
                                 ProjectsChanged on_projects_changed = {});

// Serves the one request of a connection; the stream is closed when it returns.
// Counted in `admission` until the token is checked, when one is given.
Task<Status> handle_connection(net::Stream stream, AppHandle app, SharedSupervisor supervisor, std::string token,
                               Limits limits = {}, std::shared_ptr<Admission> admission = nullptr);

// ---------------------------------------------------------------------------------------
// Framing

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

// The route table.
Route parse_path(std::string_view target);

// Chooses and runs the handler of a read, authorised request. A streamed route writes its
// answer itself and gives none; an error means no answer is written.
Task<Result<std::optional<Response>>> dispatch(net::Stream& stream, Request& request, const AppHandle& app,
                                               const SharedSupervisor& supervisor, const Limits& limits);

// ---------------------------------------------------------------------------------------
// Project routes

Task<Response> list_projects(const AppHandle& app, const SharedSupervisor& supervisor);
Task<Response> stats(const SharedSupervisor& supervisor);
Response machine(const AppHandle& app);
// An error: the body is not a valid CreateBody (the request gets no answer).
Task<Result<Response>> create_project(const AppHandle& app, const SharedSupervisor& supervisor, std::string_view body);
Task<Response> start_project(const AppHandle& app, const SharedSupervisor& supervisor, const std::string& id);
Task<Response> stop_project(const SharedSupervisor& supervisor, const std::string& id);
Task<Response> delete_project(const AppHandle& app, const SharedSupervisor& supervisor, const std::string& id);
Task<Response> rename_project(const AppHandle& app, const SharedSupervisor& supervisor, const std::string& id,
                              std::string_view body);

struct CreateBody {
    std::string project_id;
    std::string name;
    std::string slug;
    std::string zelk_secret_key;
    std::optional<std::string> fork_role;
    std::optional<std::string> fork_parent_id;
};
Result<CreateBody> parse_create_body(std::string_view body);
// The new name; errors are the reader's.
Result<std::string> parse_rename_body(std::string_view body);

// ---------------------------------------------------------------------------------------
// Thumbnail routes

Response list_thumbnails(const AppHandle& app);
Response project_thumbnail(const AppHandle& app, const std::string& id);
Response save_thumbnail(const AppHandle& app, const std::string& id, const Request& request);

// ---------------------------------------------------------------------------------------
// Forwarding to a project's Host

// The Host's status and whole body.
struct HostAnswer {
    std::uint16_t status = 0;
    std::string body;
};

// The process-wide client of /forward_cmd/, built on first use. /forward_http/ runs on the
// connection's own loop (http::open_loopback).
http::Client& http_client();
// Closes the pooled connections of both routes to a Host that has stopped.
void drop_host_connections(const std::string& host_url);

// POST /forward_cmd/<id>: the body to the Host's command endpoint, the Host's answer back
// as application/json. Never fails: every failure is an error answer.
Task<Response> forward_cmd(const SharedSupervisor& supervisor, const std::string& id, std::string body,
                           const Limits& limits);
// POSTs the body with the key. Any status is a success. Errors: "supervisor → host POST
// failed" (no answer head, a redirect to another origin) or "read host response body" (the
// body cut short or late, or longer than 4 MiB: "the answer's body is larger than 4194304
// bytes"), over the client's error.
Task<Result<HostAnswer>> http_post_json(std::string address, std::string key, std::string body, const Limits& limits);

// /forward_http/<id>/<path>: looks the Host up (404 "project not running" as an answer),
// then streams. Gives no answer after streaming; an error is the connection's I/O error.
Task<Result<std::optional<Response>>> forward_http(net::Stream& stream, const SharedSupervisor& supervisor,
                                                   const Route& route, Request& request, const Limits& limits);
// Asked when the Host gave no answer (it could not be reached, or its connection failed
// before an answer head): true when the Host has ended, which is answered as a project that
// does not run.
using HostGone = std::move_only_function<Task<bool>()>;
// Sends the request to base + sub_path and writes the whole answer to the stream itself
// (502 answers included; 404 "project not running" when `host_gone` says so). Errors: only a
// failed write to the stream.
Task<Status> forward_http_streamed(net::Stream& stream, std::string base, std::string key, std::string method,
                                   std::string sub_path, const HeaderList& headers, std::string body,
                                   const Limits& limits, HostGone host_gone = {});

// ---------------------------------------------------------------------------------------
// Operator signing routes

struct SignBody {
    std::string project_id;
    std::string cmd_type;
    json::Value command;
    std::optional<std::string> session_id;
    bool step_up = false;
};

struct SignAttestBody {
    std::string project_id;
    std::string browser_pubkey;
    std::string browser_session_nonce;
    std::string machine_id;
    bool step_up = false;
};

Result<SignBody> parse_sign_body(std::string_view body);
Result<SignAttestBody> parse_sign_attest_body(std::string_view body);

// A failed signing; not_enrolled marks the project without an operator or a target
// machine (answered 409).
struct SignFailure {
    Error error;
    bool not_enrolled = false;
};

// POST /sign_envelope: the signed envelope for the project's pinned Host (else this
// machine's pairing).
Task<Expected<json::Value, SignFailure>> sign_envelope(const AppHandle& app, std::string_view body);
// POST /sign_attestation: the attestation for the caller's machine id.
Task<Result<json::Value>> sign_attestation(const AppHandle& app, std::string_view body);
// POST /pinned_host: {"machine_id", "machine_pubkey"}, both null without a pin.
Result<json::Value> pinned_host_ep(const AppHandle& app, std::string_view body);
// GET /operator_pubkey: the operator's public key and its key store.
Result<std::pair<std::string, crypto::BackendKind>> operator_pubkey(const AppHandle& app);
// 409 {"error": "operator_not_enrolled", "message"} or 500 "<label>: <chain>".
Response sign_failure_response(std::string_view label, const SignFailure& failure);
// The answer of a signing route for this exact method and path (the query already cut
// off); none for any other.
Task<std::optional<Response>> signing_route(const AppHandle& app, std::string_view method, std::string_view path,
                                            std::string_view body);

}  // namespace orvik::supervisor_server
