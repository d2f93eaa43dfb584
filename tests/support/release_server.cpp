#include "support/release_server.hpp"

#include <chrono>
#include <stdexcept>

#include "config/manifest.hpp"
#include "core/async.hpp"
#include "core/http.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"

namespace orvik::testing {

ReleaseServer::ReleaseServer(const std::filesystem::path& dir) {
    auto standin = start_listening_standin(source_dir() / "standins" / "release" / "server.js", {dir.string()});
    // Keeps the process handle for as long as this object lives.
    child_.emplace(std::move(standin.child));
    port_ = standin.port;
}

std::string ReleaseServer::manifest_endpoint() const { return config::updater_endpoint(origin()); }

// Throws when the request fails or the answer is not JSON. That holds for the POST callers too,
// though they drop the parsed value.
nlohmann::json ReleaseServer::call(const std::string& method, const std::string& path, const std::string& body) {
    http::Request req(origin() + path, method);
    req.body = body;
    // An empty body means none, so the GET calls carry no content type.
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    // A stand-in that stopped answering fails the test instead of holding it.
    req.total_timeout = std::chrono::seconds(60);
    auto res = async::block_on(async::Runtime::global(), http::Client::shared().send(std::move(req)));
    if (!res) throw std::runtime_error("release server " + path + ": " + res.error().render());
    return nlohmann::json::parse(res->body);
}

void ReleaseServer::script(const nlohmann::json& steps) { call("POST", "/__script", steps.dump()); }
void ReleaseServer::set_default(const nlohmann::json& step) { call("POST", "/__default", step.dump()); }
void ReleaseServer::set_manifest(const nlohmann::json& answer) { call("POST", "/__manifest", answer.dump()); }
nlohmann::json ReleaseServer::requests() { return call("GET", "/__requests"); }
nlohmann::json ReleaseServer::served() { return call("GET", "/__served"); }

}  // namespace orvik::testing
