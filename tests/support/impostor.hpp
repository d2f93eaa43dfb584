#pragma once
// A listener of the test's own on a given loopback port, standing in for another local
// process that took a child server's port: it answers every connection with fixed bytes and
// closes it, on a thread of its own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/error.hpp"

namespace orvik::testing {

class Impostor {
public:
    // Listens on 127.0.0.1:port (or [::1]:port with `ipv6`), address reuse on.
    static Result<std::unique_ptr<Impostor>> listen(std::uint16_t port, std::string answer, bool ipv6 = false);
    ~Impostor();

private:
    Impostor() = default;
    void serve();

    int listener_ = -1;
    std::string answer_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// What an impostor answers an HTTP request with: a 200 status line and an empty body.
inline constexpr std::string_view kImpostorOk = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";

}  // namespace orvik::testing
