#pragma once
// The control server's route table: which route a request target names. Pure; needs nothing
// but the standard library. How a route is added: control_server/routes.hpp.

#include <string>
#include <string_view>

namespace orvik::supervisor_server {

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

// The route table.
Route parse_path(std::string_view target);

}  // namespace orvik::supervisor_server
