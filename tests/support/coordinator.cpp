#include "support/coordinator.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include "core/http.hpp"
#include "support/test_env.hpp"

namespace orvik::testing {

Coordinator::Coordinator(async::Runtime& rt) : rt_(rt) {
    process::Command cmd("/usr/bin/node");
    cmd.arg((source_dir() / "standins" / "coordinator" / "server.js").string())
        .set_stdout(process::Stdio::piped())
        .kill_on_drop();
    auto child = cmd.spawn();
    if (!child) throw std::runtime_error("spawn coordinator: " + child.error().render());
    child_.emplace(std::move(*child));
    auto out = child_->take_stdout();
    ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) & ~O_NONBLOCK);
    std::string line;
    char c = 0;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    std::smatch m;
    if (!std::regex_match(line, m, std::regex("listening (\\d+)"))) throw std::runtime_error("coordinator: " + line);
    port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
}

nlohmann::json Coordinator::requests() {
    http::Request req;
    req.url = origin() + "/__requests";
    auto res = async::block_on(rt_, http::Client::shared().send(std::move(req)));
    if (!res) throw std::runtime_error(res.error().render());
    return nlohmann::json::parse(res->body);
}

}  // namespace orvik::testing
