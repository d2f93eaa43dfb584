// The control server's route table.

#include "control_framing/route_table.hpp"

#include <utility>

namespace orvik::supervisor_server {

// Matches a request target as plain text, decoding nothing and checking neither the method nor the
// id. The /forward_http/ prefix is tried first, on the whole target, so that its query stays in
// sub_path. The rest is matched on the target cut at its first "?": exact paths, then prefixes,
// then Other with the path kept. An id is whatever follows the prefix and may be empty.
Route parse_path(std::string_view t) {
    Route r;
    constexpr std::string_view kForwardHttp = "/forward_http/";
    if (t.starts_with(kForwardHttp)) {
        const std::string_view rest = t.substr(kForwardHttp.size());
        r.kind = RouteKind::ForwardHttp;
        // "/forward_http/abc/x?q=1" gives the id "abc" and the sub_path "/x?q=1".
        if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
            r.id = std::string(rest.substr(0, slash));
            r.sub_path = std::string(rest.substr(slash));
        } else {
            r.id = std::string(rest);
            r.sub_path = "/";
        }
        return r;
    }
    // Without a "?", find gives npos and substr takes the whole target.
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
        // No prefix here begins another, so their order does not matter.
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

}  // namespace orvik::supervisor_server
