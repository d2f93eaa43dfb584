#pragma once
// Addresses that try to pass for this machine, or that hide where they lead, with what the
// program's one loopback rule says of each. Every user of that rule runs the whole table:
// the coordinator origin check of pairing, the HTTP client's no-proxy rule and the page
// permission check. "{port}" stands for a port the test fills in.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::testing {

struct HostileUrl {
    const char* url;
    bool loopback;       // the address leads to this machine
    bool page_admitted;  // the main window's page commands admit a page there (trusted: http://localhost:{port})
};

inline constexpr HostileUrl kHostileUrls[] = {
    {"http://localhost:{port}/", true, true},
    // Upper case is the same host.
    {"HTTP://LOCALHOST:{port}/", true, true},
    {"http://LocalHost:{port}/x", true, true},
    // User information before a loopback host; the host is what counts.
    {"http://user:pw@localhost:{port}/", true, true},
    {"http://user:pw@127.0.0.1:{port}/", true, false},
    {"http://localhost:{port}#@evil.example/", true, true},
    {"http://127.0.0.1:{port}#@evil.example/", true, false},
    // Loopback, but not the origin the window trusts.
    {"http://127.0.0.1:{port}/", true, false},
    {"http://[::1]:{port}/", true, false},
    {"http://127.0.0.2:{port}/", true, false},
    // Names that merely begin with a loopback address or name.
    {"http://127.0.0.1.example.com:{port}/", false, false},
    {"http://127.0.0.1.example.com/", false, false},
    {"http://localhost.example.com:{port}/", false, false},
    {"http://localhost.:{port}/", false, false},
    {"http://LOCALHOST.:{port}/", false, false},
    // User information that looks like a loopback host.
    {"http://127.0.0.1@evil.example:{port}/", false, false},
    {"http://localhost:{port}@evil.example/", false, false},
    // Ports above 65535 (never wrapped onto a loopback port).
    {"http://127.0.0.1:65536/", false, false},
    {"http://localhost:99999/", false, false},
    {"http://127.0.0.1:4294967377/", false, false},
    // Other spellings of 127.0.0.1 that resolvers read differently.
    {"http://127.1:{port}/", false, false},
    {"http://0x7f.0.0.1:{port}/", false, false},
    {"http://0177.0.0.1:{port}/", false, false},
    {"http://2130706433:{port}/", false, false},
    // Characters that readers disagree on.
    {"http://localhost\\@evil.example:{port}/", false, false},
    {"http://127.0.0.1 .example.com:{port}/", false, false},
};

// The address with every "{port}" replaced by `port`.
inline std::string with_port(std::string_view url, std::uint16_t port) {
    std::string out(url);
    for (std::size_t at; (at = out.find("{port}")) != std::string::npos;) out.replace(at, 6, std::to_string(port));
    return out;
}

}  // namespace orvik::testing
