#pragma once
// Test seams of the foundations: included by the tests, the benchmarks and the fuzz targets,
// and by the sources that implement them; never by the program's other code
// (Layers.IncludesRunDownward checks it).

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/net.hpp"

namespace orvik::log {

// Replaces the filter.
void set_filter(Filter f);

// Collects the lines written while it lives. One at a time.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<std::string> lines() const;
    bool contains(std::string_view needle) const;
};

}  // namespace orvik::log

namespace orvik::net {

// Where pick_free_port and bind_ephemeral take their ports from: given the addresses (port
// 0) in order, a port bound on the first that accepts one. Unset (the default), a socket is
// bound there and closed at once. Tests running side by side set a source that keeps each
// port it hands out bound (not listening, address reuse on) for the life of the process,
// so no other test and no outgoing connection is given the port before our child binds it.
// Set it before any thread picks a port.
using PortSource = std::function<Result<std::uint16_t>(std::span<const tcp::endpoint>)>;
void set_port_source(PortSource source);

}  // namespace orvik::net
