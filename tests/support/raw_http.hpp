#pragma once
// A blocking HTTP/1.1 client on plain sockets for tests of the control server: sends bytes
// exactly as given and reads the answer to the end of the connection.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace orvik::testing {

struct RawAnswer {
    std::string raw;  // everything the server sent
    int status = 0;   // 0 when nothing (or no status line) came back
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // the bytes after the head, as sent (chunk framing kept)

    // The first header of that name (any letter case).
    std::optional<std::string> header(std::string_view name) const;
    // The body with chunked framing removed; none when it is not well-formed chunking.
    std::optional<std::string> dechunked() const;
    // Whether the chunked body ends with its last chunk "0\r\n\r\n".
    bool chunked_complete() const;
};

// Parses what a server sent.
RawAnswer parse_answer(std::string raw);

// Whether `got` holds exactly `want`'s bytes; when not, the message gives the two lengths and
// the first byte that differs with a few around it, not the texts (a body may be large).
::testing::AssertionResult same_bytes(std::string_view got, std::string_view want);

// A connection to 127.0.0.1:port; -1 when it cannot be made.
int connect_loopback(std::uint16_t port);
// Writes all bytes; false on an error.
bool send_all(int fd, std::string_view bytes);
// Reads until the peer closes (or the read limit of 120 s passes), or until at least `up_to`
// bytes have come.
std::string read_all(int fd, std::size_t up_to = std::numeric_limits<std::size_t>::max());

// Connects, sends `request`, optionally ends the sending side, and reads the answer.
RawAnswer http_exchange(std::uint16_t port, std::string_view request, bool half_close = true);

// "GET /x HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer <token>\r\n...": a request with the
// bearer header, extra header lines and a body with its Content-Length.
std::string request_text(std::string_view method, std::string_view target, std::string_view token,
                         std::string_view body = {}, const std::vector<std::string>& extra_lines = {});

}  // namespace orvik::testing
