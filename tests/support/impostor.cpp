#include "support/impostor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvik::testing {

Result<std::unique_ptr<Impostor>> Impostor::listen(std::uint16_t port, std::string answer, bool ipv6) {
    std::unique_ptr<Impostor> i(new Impostor());
    i->answer_ = std::move(answer);
    i->listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (i->listener_ < 0) return fail_errno(errno);
    const int one = 1;
    ::setsockopt(i->listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc = 0;
    if (ipv6) {
        ::setsockopt(i->listener_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        rc = ::bind(i->listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(i->listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc < 0 || ::listen(i->listener_, 16) < 0) return fail_errno(errno);
    i->thread_ = std::thread([raw = i.get()] { raw->serve(); });
    return i;
}

Impostor::~Impostor() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
}

void Impostor::serve() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Whatever the client sends first (a request, or nothing before it closes).
        pollfd r{fd, POLLIN, 0};
        if (::poll(&r, 1, 1000) > 0) {
            char buf[1024];
            [[maybe_unused]] auto n = ::read(fd, buf, sizeof buf);
        }
        std::size_t done = 0;
        while (done < answer_.size()) {
            const auto n = ::send(fd, answer_.data() + done, answer_.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
}

}  // namespace orvik::testing
