// The control server's route table on any target text: never fails, and what it gives
// always reassembles into the target it came from.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>

#include "control_framing/route_table.hpp"

namespace {

using orvik::supervisor_server::parse_path;
using orvik::supervisor_server::RouteKind;

// A property that failed names its line before the run stops.
void check(bool ok, std::source_location at = std::source_location::current()) {
    // The default argument is evaluated at the call, so the line printed is that of the failing
    // property; the abort is what makes the fuzzer record the input.
    if (ok) return;
    std::fprintf(stderr, "check failed: %s:%u\n", at.file_name(), static_cast<unsigned>(at.line()));
    std::abort();
}

// A kind without an id in its path gives an empty prefix, so in the default branch of the switch
// below its id would have to equal the whole cut target.
std::string_view prefix_of(RouteKind kind) {
    switch (kind) {
        case RouteKind::StartProject: return "/start_project/";
        case RouteKind::StopProject: return "/stop_project/";
        case RouteKind::DeleteProject: return "/delete_project/";
        case RouteKind::RenameProject: return "/rename_project/";
        case RouteKind::ForwardCmd: return "/forward_cmd/";
        case RouteKind::ProjectThumbnail: return "/project_thumbnail/";
        case RouteKind::SaveThumbnail: return "/save_thumbnail/";
        default: return {};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    const auto route = parse_path(target);
    // Without a '?' find gives npos and the whole target is kept.
    const std::string_view cut = target.substr(0, target.find('?'));
    switch (route.kind) {
        case RouteKind::ForwardHttp:
            // The query is never cut here: id and sub-path give the whole rest back.
            check(target.starts_with("/forward_http/"));
            check(route.id.find('/') == std::string::npos);
            check(route.sub_path.starts_with('/'));
            // 14 is the length of "/forward_http/", which the check above has shown to be there.
            // "/forward_http/a?x=1" has no further slash: the id is "a?x=1" and the sub-path "/"
            // is supplied by the parser, so it is left out of the reassembly.
            if (target.substr(14).find('/') == std::string_view::npos) {
                check(route.sub_path == "/" && "/forward_http/" + route.id == target);
            } else {
                // The id ends at the first slash, even one inside the query:
                // "/forward_http/a?u=/b" gives "a?u=" and "/b".
                check("/forward_http/" + route.id + route.sub_path == target);
            }
            break;
        case RouteKind::ListProjects: check(cut == "/list_projects"); break;
        case RouteKind::Stats: check(cut == "/stats"); break;
        case RouteKind::Machine: check(cut == "/machine"); break;
        case RouteKind::CreateProject: check(cut == "/create_project"); break;
        case RouteKind::Other:
            check(route.path == cut && route.id.empty() && route.sub_path.empty());
            // A target with this prefix must never fall through to Other, not even with an empty
            // id.
            check(!target.starts_with("/forward_http/"));
            break;
        default:
            // The id may hold slashes: "/stop_project/a/b?x" must give "a/b".
            check(std::string(prefix_of(route.kind)) + route.id == cut);
            check(route.id.find('?') == std::string::npos);
            break;
    }
    return 0;
}
