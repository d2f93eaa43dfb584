/*
 * Installs a port source that binds the first endpoint it can, reads back the port the system
 * assigned and keeps the socket open in a process-wide list. Closing a held socket would free its
 * port for others.
 */
#include "support/ports.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/net.hpp"
#include "core/testing.hpp"

namespace orvik::testing {

namespace {

std::mutex held_mutex;
std::vector<int> held;  // closed when the process ends

Result<std::uint16_t> bind_and_hold(std::span<const net::tcp::endpoint> endpoints) {
    // The errno of the latest failure. Since each failing step sets it, 0 after the loop means
    // that the list of endpoints was empty.
    int last = 0;
    for (const auto& ep : endpoints) {
        const int fd = ::socket(ep.address().is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last = errno;
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) < 0) {
            last = errno;
            ::close(fd);
            continue;
        }
        net::tcp::endpoint bound = ep;
        socklen_t len = static_cast<socklen_t>(bound.capacity());
        if (::getsockname(fd, bound.data(), &len) < 0) {
            last = errno;
            ::close(fd);
            continue;
        }
        // The list is shared by all picks, which may come from different threads.
        std::lock_guard lock(held_mutex);
        held.push_back(fd);
        return bound.port();
    }
    if (last == 0) return fail("no address to bind");
    return fail_errno(last);
}

}  // namespace

void hold_picked_ports() { net::set_port_source(bind_and_hold); }

}  // namespace orvik::testing
