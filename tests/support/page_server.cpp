/*
 * Answers HTTP requests on the loopback address from one background thread, which polls the
 * listener, reads a request head, looks the path up and closes the connection. The page map is
 * shared with the test's thread under a mutex, so pages can be set while the server runs.
 */
#include "support/page_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace orvik::testing {

Result<std::unique_ptr<PageServer>> PageServer::start() {
    std::unique_ptr<PageServer> s(new PageServer);
    s->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->listener_ < 0) return fail_errno(errno);
    // The port stays 0, so the system picks a free one; getsockname then puts it into addr, from
    // where port_ is read.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(s->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s->listener_, 16) != 0 ||
        ::getsockname(s->listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return fail_errno(errno);
    s->port_ = ntohs(addr.sin_port);
    s->thread_ = std::thread([p = s.get()] { p->serve(); });
    return s;
}

// The thread sees stopping_ when its 100 ms poll ends or the current connection is done. The
// listener is closed after the join because the thread still polls it until then.
PageServer::~PageServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
}

std::string PageServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void PageServer::set_page(const std::string& path, std::string html) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(html);
}

void PageServer::serve() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd c{conn, POLLIN, 0};
            if (::poll(&c, 1, 1000) <= 0) break;  // an idle (speculative) connection must not hold the others up
            ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        std::string path;
        if (auto sp = request.find(' '); sp != std::string::npos) {
            auto end = request.find(' ', sp + 1);
            // For "GET /a?x=1 HTTP/1.1" sp is 3 and end is 10, so six characters, "/a?x=1", are
            // taken; the next line cuts the query and leaves "/a".
            path = request.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
            path = path.substr(0, path.find('?'));
        }
        std::string status = "200 OK", body;
        {
            std::lock_guard lock(mutex_);
            auto it = pages_.find(path);
            if (it == pages_.end())
                status = "404 Not Found";
            else
                body = it->second;
        }
        std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        for (std::size_t off = 0; off < response.size();) {
            // send may take just a part, so off counts what is out already. MSG_NOSIGNAL turns a
            // closed peer into an error instead of a SIGPIPE that would end the test program.
            ssize_t n = ::send(conn, response.data() + off, response.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::close(conn);
    }
}

}  // namespace orvik::testing
