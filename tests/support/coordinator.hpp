#pragma once
// The cloud coordinator stand-in (standins/coordinator/server.js) as a child of the test:
// a real Node.js HTTP server on 127.0.0.1 whose answer is chosen by the pairing code.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/process.hpp"

namespace orvik::testing {

class Coordinator {
public:
    // Starts the stand-in and waits for its port; throws when it cannot.
    explicit Coordinator(async::Runtime& rt);

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }

    // The requests the stand-in received, oldest first.
    nlohmann::json requests();

private:
    async::Runtime& rt_;
    std::optional<process::Child> child_;
    std::uint16_t port_ = 0;
};

}  // namespace orvik::testing
