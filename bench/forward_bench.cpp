// The client side of bench/forward_bench.sh: fetches one large body with "Connection: close"
// and reports its throughput, whether it came whole, and the resident memory of the serving
// processes (not this one) while it flowed.
//
//   forward_bench <port> <target> <expected body bytes> [--header "Name: value"] [--watch pid,...]
//
// Prints one line: "<seconds> <complete 0|1> <rss before KiB> <rss peak KiB> <why>", where
// the memory is the sum over the watched processes, sampled every 20 ms. A chunked answer is
// complete only with its last chunk and exactly the expected bytes inside the chunks; a sized
// one with exactly its declared length.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Gives 0 when the process has gone or has no VmRSS line, so a watched process that exits just
// drops out of the sum. For "VmRSS:   5120 kB" the name's 6 characters are skipped, atol passes
// over the blanks and 5120 comes back.
long rss_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Pages shared between watched processes count once for each of them, as VmRSS includes shared
// pages.
long rss_sum(const std::vector<int>& pids) {
    long sum = 0;
    for (int p : pids) sum += rss_kib(p);
    return sum;
}

// The caller owns the returned blocking descriptor and must close it; -1 means the connection
// failed.
int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Decodes a chunked body as it arrives: counts the bytes inside the chunks and notes the
// last chunk.
struct Dechunker {
    // The state outlives a call to feed() because recv may split the stream anywhere, even inside
    // a size line or between CR and LF.
    enum class At { size, size_ext, size_lf, data, data_cr, data_lf, trailer, done } at = At::size;
    // Holds the chunk size while its digits are read, then the bytes still to come. It is back at
    // 0 when a chunk's data ends, so the next size starts clean without a reset.
    std::uint64_t left = 0;
    std::uint64_t payload = 0;
    // Once set it stays set, and feed() ignores all later input.
    bool bad = false;
    bool line_empty = true;

    void feed(std::string_view s) {
        // Every case must advance i or the loop would hang. The data state does so because it is
        // entered only with left above 0, which makes n at least 1.
        for (std::size_t i = 0; i < s.size() && !bad && at != At::done;) {
            const char c = s[i];
            switch (at) {
                case At::size:
                    if (std::isxdigit(static_cast<unsigned char>(c))) {
                        // Setting bit 0x20 turns an upper-case hex letter into lower case. "1A"
                        // gives 1, then 1 * 16 + 10 = 26.
                        left =
                            left * 16 + static_cast<std::uint64_t>(std::isdigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
                    } else if (c == '\r') {
                        at = At::size_lf;
                    } else if (c == ';') {
                        at = At::size_ext;
                    } else {
                        bad = true;
                    }
                    ++i;
                    break;
                case At::size_ext:
                    if (c == '\r') at = At::size_lf;
                    ++i;
                    break;
                case At::size_lf:
                    if (c != '\n') bad = true;
                    // A size of 0 marks the last chunk, which has no data and is followed directly
                    // by the trailer.
                    at = left == 0 ? At::trailer : At::data;
                    line_empty = true;
                    ++i;
                    break;
                case At::data: {
                    // Takes what this piece holds of the chunk. With 26 bytes left and 10 in the
                    // piece, payload grows by 10 and 16 remain for the next call.
                    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, s.size() - i));
                    payload += n;
                    left -= n;
                    i += n;
                    if (left == 0) at = At::data_cr;
                    break;
                }
                case At::data_cr:
                    if (c != '\r') bad = true;
                    at = At::data_lf;
                    ++i;
                    break;
                case At::data_lf:
                    if (c != '\n') bad = true;
                    at = At::size;
                    ++i;
                    break;
                case At::trailer:
                    // Lines until an empty one.
                    if (c == '\n') {
                        // In the usual ending "0\r\n\r\n" the second LF finds the line still empty
                        // and finishes. A trailer field clears the flag first, so its own LF only
                        // begins a new line.
                        if (line_empty) at = At::done;
                        line_empty = true;
                    } else if (c != '\r') {
                        line_empty = false;
                    }
                    ++i;
                    break;
                case At::done: break;
            }
        }
    }
};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <port> <target> <expected bytes> [--header h] [--watch pids]\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const std::string target = argv[2];
    const std::uint64_t expected = std::strtoull(argv[3], nullptr, 10);
    std::string extra;
    std::vector<int> watch;
    // Options come in pairs: a last flag without a value is ignored, and an unknown flag is
    // skipped along with its value.
    for (int i = 4; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--header") {
            extra += std::string(argv[i + 1]) + "\r\n";
        } else if (flag == "--watch") {
            std::string_view list = argv[i + 1];
            while (!list.empty()) {
                const auto comma = list.find(',');
                int pid = 0;
                // For "12,34" this reads 12, then three characters are dropped and 34 is read. An
                // item that isn't a number leaves pid at 0 and is not watched.
                std::from_chars(list.data(), list.data() + std::min(comma, list.size()), pid);
                if (pid > 0) watch.push_back(pid);
                list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
            }
        }
    }

    const long before = rss_sum(watch);
    // Starts at the idle figure, so the peak is never below it. Only the sampler writes it, and
    // the final read comes after the join.
    std::atomic<long> peak{before};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), rss_sum(watch));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    // The clock starts before the connection, so the time covers connecting, the answer head and
    // the whole body.
    const auto t0 = Clock::now();
    int fd = connect_to(port);
    std::string why;
    bool complete = false;
    if (fd < 0) {
        why = "connect failed";
    } else {
        const std::string req =
            "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + extra + "\r\n";
        (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        std::vector<char> buf(1 << 18);
        std::string head;
        bool in_body = false, chunked = false;
        std::uint64_t length = 0, received = 0;
        bool sized = false;
        Dechunker chunks;
        int recv_errno = 0;
        for (;;) {
            // "Connection: close" lets the end of the stream, a result of 0, end the loop. On an
            // error errno is saved at once, before close() can change it.
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n < 0) recv_errno = errno;
            if (n <= 0) break;
            std::string_view piece(buf.data(), static_cast<std::size_t>(n));
            if (!in_body) {
                head.append(piece);
                const auto at = head.find("\r\n\r\n");
                if (at == std::string::npos) continue;
                in_body = true;
                // Body bytes that arrived together with the head are counted too. The view points
                // into head, which is not modified after this.
                piece = std::string_view(head).substr(at + 4);
                // Keeping the CRLF after the last header line lets the search below match that
                // line too, since its pattern ends with CRLF. The leading CRLF in both patterns
                // ties the match to the start of a line.
                const std::string h = lower(head.substr(0, at + 2));
                chunked = h.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos;
                if (const auto cl = h.find("\r\ncontent-length: "); cl != std::string::npos) {
                    sized = true;
                    // 18 is the length of the pattern just found, so parsing starts at the first
                    // digit.
                    length = std::strtoull(h.c_str() + cl + 18, nullptr, 10);
                }
                if (!head.starts_with("HTTP/1.1 200")) {
                    // A reason set here skips the checks after the loop, so any other status is
                    // reported as incomplete.
                    why = "status line " + head.substr(0, head.find('\r'));
                    break;
                }
            }
            if (chunked) {
                chunks.feed(piece);
            } else {
                received += piece.size();
            }
        }
        ::close(fd);
        if (why.empty()) {
            if (chunked) {
                complete = !chunks.bad && chunks.at == Dechunker::At::done && chunks.payload == expected;
                why = std::to_string(chunks.payload) + " bytes in chunks, " +
                      (chunks.at == Dechunker::At::done ? "with" : "without") + " the last chunk";
            } else {
                // Without a Content-Length the answer counts as incomplete, however many bytes
                // came.
                complete = sized && received == length && length == expected;
                why = std::to_string(received) + " of " + std::to_string(length) + " bytes";
            }
            if (recv_errno) why += std::string(", ") + std::strerror(recv_errno);
        }
    }
    // Taken before the join, so the sampler's last sleep of up to 20 ms is not in the result.
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
    sampler.join();
    // The reason must stay a single field of the space-separated output line.
    for (char& c : why) {
        if (c == ' ') c = '_';
    }
    std::printf("%.4f %d %ld %ld %s\n", secs, complete ? 1 : 0, before, peak.load(), why.c_str());
    return complete ? 0 : 1;
}
