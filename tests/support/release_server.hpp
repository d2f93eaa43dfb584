#pragma once
// The release-server stand-in (standins/release/server.js) run as a child process: the
// update manifest and release archives with scripted behaviour.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/process.hpp"

namespace orvik::testing {

class ReleaseServer {
public:
    // Serves the files of `dir` at /files/<name>.
    explicit ReleaseServer(const std::filesystem::path& dir);

    std::uint16_t port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string file_url(const std::string& name) const { return origin() + "/files/" + name; }
    std::string manifest_endpoint() const;

    // The steps of the next archive requests (forgets the requests served so far).
    void script(const nlohmann::json& steps);
    // The step used once the script is used up.
    void set_default(const nlohmann::json& step);
    // The manifest answer: {status, body, headers, stall}.
    void set_manifest(const nlohmann::json& answer);
    // The requests received, oldest first: {method, path, headers}.
    nlohmann::json requests();
    // Each archive request since the last script(): {method, range, how, bytes}.
    nlohmann::json served();

private:
    nlohmann::json call(const std::string& method, const std::string& path, const std::string& body = {});
    std::optional<process::Child> child_;
    std::uint16_t port_ = 0;
};

}  // namespace orvik::testing
