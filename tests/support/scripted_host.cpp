/*
 * Listens on a loopback port, reads whole HTTP requests and lets a test function write the
 * answers. One thread accepts, and each connection gets a thread running serve, which cuts
 * requests out of the byte stream, records them and calls the answer function. m_ guards the
 * records that those threads share with the test. The destructor ends the acceptor first and the
 * connections after it.
 */
#include "support/scripted_host.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace orvik::testing {

namespace {

// The declared body length of a request head (0 without one).
std::size_t content_length(std::string_view head) {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
        pos += 2;
        constexpr std::string_view kName = "content-length:";
        if (head.size() - pos < kName.size()) break;
        bool match = true;
        for (std::size_t i = 0; i < kName.size() && match; ++i)
            match = std::tolower(static_cast<unsigned char>(head[pos + i])) == kName[i];
        // The view is not NUL-terminated. The digits end at the line's CRLF, which serve keeps in
        // the view by cutting it at head_end + 2.
        if (match) return static_cast<std::size_t>(std::strtoull(head.data() + pos + kName.size(), nullptr, 10));
    }
    return 0;
}

}  // namespace

ScriptedHost::ScriptedHost(Answer answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one and getsockname reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throw std::runtime_error(fmt::format("scripted host: listen failed: errno {}", errno));
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedHost::~ScriptedHost() {
    stopping_ = true;
    // Once the acceptor has ended, no descriptor or thread can be added. Shutdown then wakes
    // blocked reads, and the threads are joined without the lock because serve takes it.
    // Descriptors are closed last, so no thread touches a reused number.
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
}

std::string ScriptedHost::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

bool ScriptedHost::closed_by_peer(int n) const {
    std::lock_guard lock(m_);
    return n >= 0 && static_cast<std::size_t>(n) < closed_.size() && closed_[static_cast<std::size_t>(n)];
}

std::vector<ScriptedHost::Seen> ScriptedHost::requests() const {
    std::lock_guard lock(m_);
    return requests_;
}

void ScriptedHost::accept_loop() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // One lock over all the steps keeps n equal to the connection's index in fds_ and closed_.
        std::lock_guard lock(m_);
        const int n = accepted_++;
        fds_.push_back(fd);
        closed_.push_back(false);
        threads_.emplace_back([this, fd, n] { serve(fd, n); });
    }
}

void ScriptedHost::serve(int fd, int n) {
    std::string in;
    char buf[65536];
    for (;;) {
        const auto head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            // With the lines "POST / HTTP/1.1" and "Content-Length: 5", head_end is 34 and whole
            // is 34 + 4 + 5 = 43. Bytes beyond that stay in the buffer for the next request.
            const std::size_t whole = head_end + 4 + content_length(std::string_view(in).substr(0, head_end + 2));
            if (in.size() >= whole) {
                const Seen seen{n, in.substr(0, whole)};
                in.erase(0, whole);
                {
                    std::lock_guard lock(m_);
                    requests_.push_back(seen);
                }
                // Called without the lock, so the function may ask the host for its requests, this
                // one included. Several connections can be in it at once.
                if (!answer_(fd, seen)) {
                    ::shutdown(fd, SHUT_RDWR);
                    return;
                }
                continue;
            }
        }
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // The destructor's own shutdown also ends the read and must not count as a close by
            // the peer.
            if (!stopping_) {
                std::lock_guard lock(m_);
                closed_[static_cast<std::size_t>(n)] = true;
            }
            return;
        }
        in.append(buf, static_cast<std::size_t>(got));
    }
}

}  // namespace orvik::testing
