#include "support/coordinator.hpp"

#include <stdexcept>

#include "core/http.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"

namespace orvik::testing {

Coordinator::Coordinator(async::Runtime& rt) : rt_(rt) {
    auto standin = start_listening_standin(source_dir() / "standins" / "coordinator" / "server.js");
    child_.emplace(std::move(standin.child));
    port_ = standin.port;
}

nlohmann::json Coordinator::requests() {
    http::Request req;
    req.url = origin() + "/__requests";
    auto res = async::block_on(rt_, http::Client::shared().send(std::move(req)));
    if (!res) throw std::runtime_error(res.error().render());
    return nlohmann::json::parse(res->body);
}

}  // namespace orvik::testing
