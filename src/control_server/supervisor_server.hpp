#pragma once
// The loopback control server: a small HTTP/1.1 server on 127.0.0.1 through which the
// Qorlan server and the Ferrowick agent reach back into the program with a bearer token.
// This header is its listener and connections; the rest of it lies in
//   control_framing/framing.hpp      reading a request, writing an answer (core alone)
//   control_framing/admission.hpp    the budget of connections without the token (core alone)
//   control_framing/route_table.hpp  which route a request target names (pure)
//   control_server/routes.hpp        the dispatch and the routes' handlers; adding a route

#include <functional>
#include <memory>
#include <string>

#include "control_framing/admission.hpp"
#include "control_framing/framing.hpp"
#include "control_server/routes.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "core/net.hpp"
#include "shell/app_handle.hpp"

namespace orvik::supervisor_server {

// What a client needs to reach the bound server: "http://127.0.0.1:<port>" and the 64-hex
// bearer token.
struct ServerAccess {
    std::string url;
    std::string token;
};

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

}  // namespace orvik::supervisor_server
