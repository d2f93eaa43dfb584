// The dispatch of an authorised request to its route's handler.

#include "control_server/routes.hpp"

#include <utility>

namespace orvik::supervisor_server {

// Picks the handler by route kind and method and hands its answer to the caller. A known path with
// the wrong method breaks out of the switch and ends in the same 404 as an unknown one. A Response
// in the result is still to be written, while an empty optional, as forward_http gives after
// streaming, means the answer has already gone out on the stream.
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
                // Unlike its neighbours, this handler can return an error, which has to be passed
                // on in this function's own result type.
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
        // Takes any method, as the method is forwarded with the request.
        case K::ForwardHttp: co_return co_await forward_http(stream, sup, route, req, limits);
        case K::Other:
            // The route table has no entry for this path, so it arrives as Other, already without
            // its query.
            if (get && route.path == "/thumbnails") co_return list_thumbnails(app);
            // Asked for every method; an empty result falls through to the 404.
            if (auto signed_answer = co_await signing_route(app, m, route.path, req.body))
                co_return std::move(*signed_answer);
            break;
    }
    co_return err_response(404, "not found");
}

}  // namespace orvik::supervisor_server
