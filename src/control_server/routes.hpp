#pragma once
// The control server's routes: the dispatch of an authorised request and the handlers of the
// four route families, each family in its own source file of this folder.
//
// Routes:
//   GET  /list_projects /stats /machine               projects and the machine
//   POST /create_project /start_project/<id> /stop_project/<id> /delete_project/<id>
//        /rename_project/<id>
//   GET  /thumbnails /project_thumbnail/<id>; POST /save_thumbnail/<id>
//   POST /forward_cmd/<id>; any /forward_http/<id>/<path>   to a running project's Host
//   POST /sign_envelope /sign_attestation /pinned_host; GET /operator_pubkey
//
// Adding a route touches these places, in the order a request meets them:
//   1. The route table (control_framing/, which needs nothing but core): name the route in
//      `RouteKind` (route_table.hpp) and match its target in `parse_path` (route_table.cpp):
//      an exact path in its chain of comparisons, a "/name/<id>" route in `kPrefixes`. The
//      query is cut off before matching. The signing routes and /thumbnails have no kind of
//      their own: they stay `RouteKind::Other` and are told apart by method and path, a
//      signing route in `signing_route` (signing_routes.cpp).
//   2. Write the handler in the routes file of its kind (project_routes.cpp,
//      thumbnail_routes.cpp, forward_routes.cpp, signing_routes.cpp) and declare it in that
//      file's section of this header. It gives a `Response` (failures as `err_response`)
//      and takes the machine supervisor's lock only in the order docs/threads.md gives.
//   3. Call it from `dispatch` (routes.cpp) under its one method; any other method falls
//      through to 404 "not found".
//   4. Add it to the list of routes above.
//   5. The fuzz targets that know the routes (fuzz/): `parse_path_fuzz` checks the target
//      of every kind (a "/name/<id>" route in `prefix_of`, an exact path in a case of its
//      own); `handle_connection_fuzz` sends authorised requests to the routes `harmless`
//      lets in, a new kind only when listed there and a new path under `RouteKind::Other`
//      unless named there: a route that makes or uses keys, or touches anything outside the
//      program's data folder, stays out.
//   6. Tests: its targets in `RouteTable.TargetsGiveTheirRoutes`
//      (tests/unit/control_server/framing_test.cpp); its method, and the other methods'
//      404, in `ProjectRoutesTest.RouteTableByMethodAndPath`
//      (tests/integration/control_server/project_routes_test.cpp); what it does, through a
//      real connection, in the test of its routes file (tests/integration/control_server/).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "control_framing/framing.hpp"
#include "control_framing/route_table.hpp"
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

using SharedSupervisor = std::shared_ptr<machine_supervisor::LockedMachineSupervisor>;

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
