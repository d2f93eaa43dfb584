// Forwarding to a Host whose answers the test writes byte by byte (testing::ScriptedHost):
// answers the Node.js stand-in does not give, from over-long bodies to framing faults.

#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "control_server/supervisor_server.hpp"
#include "core/net.hpp"
#include "support/control_server_env.hpp"
#include "support/scripted_host.hpp"
#include "support/stack_env.hpp"

namespace orvik::supervisor_server {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedHost;

class ForwardHostTest : public testing::ControlServerTest {};

// Sends `n` bytes of 'x' in 64 KiB pieces, chunked or not; false once the other end is gone.
bool send_body(int fd, std::size_t n, bool chunked) {
    const std::string piece(std::size_t{64} << 10, 'x');
    for (std::size_t sent = 0; sent < n;) {
        const std::size_t k = std::min(piece.size(), n - sent);
        const std::string_view bytes(piece.data(), k);
        if (chunked && !testing::send_all(fd, fmt::format("{:x}\r\n", k))) return false;
        if (!testing::send_all(fd, bytes)) return false;
        if (chunked && !testing::send_all(fd, "\r\n")) return false;
        sent += k;
    }
    return !chunked || testing::send_all(fd, "0\r\n\r\n");
}

// A command's answer is kept whole to be answered at once: one longer than the bound fails
// as a body that cannot be read, whether its length was announced or not, and the memory it
// takes stays at the bound.
TEST_F(ForwardHostTest, ACommandAnswerLongerThanTheBoundIs502) {
    constexpr std::size_t kBound = std::size_t{4} << 20;
    const std::string too_long = "read host response body: the answer's body is larger than 4194304 bytes";
    struct Case {
        std::string name;
        std::size_t bytes;
        bool chunked;
        std::string error;  // empty: the answer comes whole
    };
    const std::vector<Case> cases = {
        {"at the bound, sized", kBound, false, ""},
        {"at the bound, chunked", kBound, true, ""},
        {"64 MiB, sized", std::size_t{64} << 20, false, too_long},
        {"64 MiB, chunked", std::size_t{64} << 20, true, too_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHost host([&c](int fd, const ScriptedHost::Seen&) {
            const std::string framing =
                c.chunked ? "Transfer-Encoding: chunked" : fmt::format("Content-Length: {}", c.bytes);
            return testing::send_all(fd,
                                     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + framing + "\r\n\r\n") &&
                   send_body(fd, c.bytes, c.chunked);
        });
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        auto answer = run(http_post_json(host.url() + "/api/zelk/command", "key", "{}", limits_));
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        if (c.error.empty()) {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(answer->status, 200);
            EXPECT_EQ(answer->body.size(), c.bytes);
        } else {
            ASSERT_FALSE(answer) << answer->body.size() << " bytes kept";
            EXPECT_EQ(answer.error().render(), c.error);
            EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "kilobytes grown";
        }
    }
}

}  // namespace
}  // namespace orvik::supervisor_server
