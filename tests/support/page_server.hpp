#pragma once
// A small HTTP/1.1 server on 127.0.0.1 that serves fixed pages by path (404 otherwise), one
// connection at a time on a thread of its own, for tests that load pages from a real port.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.hpp"

namespace orvik::testing {

class PageServer {
public:
    static Result<std::unique_ptr<PageServer>> start();
    ~PageServer();

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;  // "http://127.0.0.1:<port><path>"
    void set_page(const std::string& path, std::string html);

private:
    PageServer() = default;
    void serve();

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::map<std::string, std::string> pages_;
    std::thread thread_;
};

}  // namespace orvik::testing
