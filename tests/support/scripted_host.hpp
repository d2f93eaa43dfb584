#pragma once
// A Host of the test's own on 127.0.0.1 whose answers the test writes byte by byte: for
// answers the Node.js stand-in cannot give (framing faults, bytes after an answer, heads of
// any size). Each connection is served on a thread of its own: every request on it (its head
// and a body of its Content-Length) goes to the test's answer function, which writes to the
// connection whatever it likes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvik::testing {

class ScriptedHost {
public:
    // What the Host saw of one request: the connection it came on (0 for the first accepted)
    // and its bytes, head and body.
    struct Seen {
        int connection = 0;
        std::string request;
    };
    // Writes the answer to `fd` (send_all); false closes the connection after it.
    using Answer = std::function<bool(int fd, const Seen& request)>;

    explicit ScriptedHost(Answer answer);
    ~ScriptedHost();
    ScriptedHost(const ScriptedHost&) = delete;
    ScriptedHost& operator=(const ScriptedHost&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string url() const;
    // Connections accepted so far.
    int connections() const { return accepted_.load(); }
    // Whether the other end has closed connection `n` (read end of stream or a reset).
    bool closed_by_peer(int n) const;
    std::vector<Seen> requests() const;

private:
    void accept_loop();
    void serve(int fd, int n);

    Answer answer_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    mutable std::mutex m_;
    std::vector<int> fds_;              // under m_: every accepted connection, shut down at the end
    std::vector<bool> closed_;          // under m_: by connection number
    std::vector<Seen> requests_;        // under m_
    std::vector<std::thread> threads_;  // under m_
    std::thread acceptor_;
};

}  // namespace orvik::testing
