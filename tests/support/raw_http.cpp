/*
 * Plain blocking socket calls that let a test choose each byte it sends and see each byte that
 * comes back. http_exchange() is the whole path: it connects, sends, reads to the end of the
 * connection and hands the text to parse_answer(), which splits it into status, headers and body.
 * The body keeps its chunk framing until dechunked() walks it. The calls share no state; a caller
 * that uses connect_loopback() directly owns the descriptor and must close it.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace orvik::testing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> RawAnswer::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

// Each turn reads a size line, then that many bytes and their CRLF. With "5\r\nhello\r\n0\r\n\r\n"
// the data starts at 3, the next size line at 10, and the zero chunk leaves pos at 13, where only
// the closing CRLF remains.
std::optional<std::string> RawAnswer::dechunked() const {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const auto eol = body.find("\r\n", pos);
        if (eol == std::string::npos) return std::nullopt;
        const std::string size_text = body.substr(pos, eol - pos);
        char* end = nullptr;
        const unsigned long n = std::strtoul(size_text.c_str(), &end, 16);
        // strtoul must use up the whole line, so a chunk extension such as "5;x" gives none.
        if (size_text.empty() || *end != '\0') return std::nullopt;
        pos = eol + 2;
        // Trailers or further bytes after the zero chunk also give none.
        if (n == 0) return body.compare(pos, std::string::npos, "\r\n") == 0 ? std::optional(out) : std::nullopt;
        if (pos + n + 2 > body.size() || body.compare(pos + n, 2, "\r\n") != 0) return std::nullopt;
        out.append(body, pos, n);
        pos += n + 2;
    }
}

// Chunk data may itself hold these five bytes, so the ending alone proves nothing; the walk must
// also reach a real last chunk.
bool RawAnswer::chunked_complete() const { return body.ends_with("0\r\n\r\n") && dechunked().has_value(); }

RawAnswer parse_answer(std::string raw) {
    RawAnswer a;
    a.raw = std::move(raw);
    const auto head_end = a.raw.find("\r\n\r\n");
    // An answer cut off inside its head keeps only `raw`, and status stays 0.
    if (head_end == std::string::npos) return a;
    const std::string head = a.raw.substr(0, head_end);
    a.body = a.raw.substr(head_end + 4);
    std::size_t pos = head.find("\r\n");
    const std::string status_line = head.substr(0, pos);
    // "HTTP/1.1 " takes 9 characters, so 12 is the shortest line with a three-digit code; atoi
    // stops at the blank after it.
    if (status_line.starts_with("HTTP/1.1 ") && status_line.size() >= 12) a.status = std::atoi(status_line.c_str() + 9);
    while (pos != std::string::npos) {
        const std::size_t start = pos + 2;
        pos = head.find("\r\n", start);
        const std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // Drops a single blank, so "A: b" gives "b" and any further blanks stay in the value.
        if (value.starts_with(' ')) value.erase(0, 1);
        a.headers.emplace_back(line.substr(0, colon), value);
    }
    return a;
}

::testing::AssertionResult same_bytes(std::string_view got, std::string_view want) {
    // The four-iterator mismatch stops at the end of the shorter text: "abc" against "abcd" gives
    // 3, and the size check below then tells a prefix from equality.
    const auto at =
        static_cast<std::size_t>(std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
    if (at == got.size() && got.size() == want.size()) return ::testing::AssertionSuccess();
    constexpr std::size_t kShown = 16;
    const auto around = [at](std::string_view s) {
        return ::testing::PrintToString(std::string(s.substr(std::min(at, s.size()), kShown)));
    };
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << "; first difference at byte " << at << ": got " << around(got) << ", want "
                                         << around(want);
}

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // Bounds each recv, not the whole exchange: a server that keeps trickling bytes is never timed
    // out.
    timeval tv{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string read_all(int fd, std::size_t up_to) {
    std::string out;
    char buf[65536];
    while (out.size() < up_to) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // A close, an error and the receive timeout all end here with what has come so far, so the
        // caller cannot tell them apart.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

RawAnswer http_exchange(std::uint16_t port, std::string_view request, bool half_close) {
    const int fd = connect_loopback(port);
    if (fd < 0) return {};
    send_all(fd, request);
    // Ending the sending side shows the server an end of input while its answer can still be read.
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string raw = read_all(fd);
    ::close(fd);
    return parse_answer(std::move(raw));
}

std::string request_text(std::string_view method, std::string_view target, std::string_view token,
                         std::string_view body, const std::vector<std::string>& extra_lines) {
    std::string r =
        fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n", method, target, token);
    for (const auto& l : extra_lines) r += l + "\r\n";
    // Written even for an empty body, as 0, so an extra line must not bring its own
    // Content-Length.
    r += fmt::format("Content-Length: {}\r\n\r\n", body.size());
    r += body;
    return r;
}

}  // namespace orvik::testing
