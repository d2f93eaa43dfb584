// The control server's thumbnail routes over the thumbnail cache. No locks, no logging.

#include <span>

#include <boost/beast/core/string.hpp>

#include "control_server/routes.hpp"
#include "core/text.hpp"
#include "stacks/thumbnail_cache.hpp"

namespace orvik::supervisor_server {

namespace {

// Serves the thumbnail cache as a JSON list or a single JPEG, and stores uploads in it. The
// capture time travels in a header of its own, read from the request on saving and sent with the
// picture on reading, so the body holds the image bytes alone.
constexpr std::string_view kCapturedAt = "x-orvik-captured-at";

}  // namespace

Response list_thumbnails(const AppHandle& app) {
    json::Value list = json::Value::array();
    for (const auto& e : thumbnail_cache::list(app)) list.push_back(thumbnail_cache::to_json(e));
    json::Value v = json::Value::object();
    v["thumbnails"] = std::move(list);
    return ok(v);
}

Response project_thumbnail(const AppHandle& app, const std::string& id) {
    auto pic = thumbnail_cache::read(app, id);
    if (!pic) return err_response(404, "no thumbnail");
    Response r;
    r.status = 200;
    r.content_type = "image/jpeg";
    r.body.assign(pic->bytes.begin(), pic->bytes.end());
    r.headers.emplace_back("cache-control", "no-cache");
    if (pic->captured_at) r.headers.push_back({"x-orvik-captured-at", *pic->captured_at});
    return r;
}

Response save_thumbnail(const AppHandle& app, const std::string& id, const Request& request) {
    // The id and the bytes are both checked before the write, so a refused upload answers 400 and
    // leaves the cache as it was.
    if (!thumbnail_cache::is_safe_id(id)) return err_response(400, "invalid project id");
    const std::span<const std::uint8_t> bytes = text::bytes_of(request.body);
    if (auto problem = thumbnail_cache::bytes_problem(bytes)) return err_response(400, *problem);
    std::optional<std::string_view> captured_at;
    for (const auto& [name, value] : request.headers) {
        // HTTP header names are case-insensitive, so "X-Orvik-Captured-At" matches too. The first
        // match wins, and captured_at is a view into the request, which outlives the write.
        if (boost::beast::iequals(name, kCapturedAt)) {
            captured_at = value;
            break;
        }
    }
    if (auto st = thumbnail_cache::write(app, id, bytes, captured_at); !st) {
        return err_response(500, std::move(st.error()).context("write thumbnail"));
    }
    json::Value v = json::Value::object();
    v["ok"] = true;
    return ok(v);
}

}  // namespace orvik::supervisor_server
