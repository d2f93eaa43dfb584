#pragma once
// The program's one reading of an address and its one loopback rule; loopback helpers: free
// ports, port tests, TCP connects with a time limit.
//
// Two ways to ask whether a port is free:
//   can_listen / port_is_free   a listening socket can be bound there now (address reuse on,
//                               as for every listener of the program);
//   loopback_port_can_be_held   additionally, the port can be held on the other loopback
//                               address as hold_loopback_port holds it (no address reuse:
//                               any socket bound there, listening or not, takes it).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/async.hpp"
#include "core/error.hpp"

namespace orvik::net {

using tcp = boost::asio::ip::tcp;
using async::Duration;
using async::Task;

// ---------------------------------------------------------------------------------------
// Addresses

// The parts of an absolute address that the program's checks look at: lowercase scheme and
// host (an IPv6 host keeps its brackets), the user information as written (without its
// "@"; empty when none), the port as written (empty when none), the path, and the port in
// effect (the scheme's default when none is written; 0 when unknown). Query and fragment
// are dropped.
struct Url {
    std::string scheme;
    std::string userinfo;
    std::string host;
    std::string port;
    std::string path;
    std::uint16_t effective_port = 0;
};

// Reads an absolute address; none when it is not one: no scheme, a control character, a
// space or a backslash anywhere, a malformed host or port, or a port above 65535.
std::optional<Url> parse_url(std::string_view url);

// Whether a host (as parse_url gives it) names this machine: exactly "localhost", an IPv4
// address in 127.0.0.0/8 written as four decimal numbers, or the IPv6 loopback address in
// brackets. A name that merely begins with one of these ("127.0.0.1.example.com",
// "localhost.") is not.
bool is_loopback_host(std::string_view host);

// Whether an address belongs to this machine or its local network: loopback (127.0.0.0/8,
// ::1), unspecified (0.0.0.0/8 and ::, which reach this machine), link-local (169.254.0.0/16,
// fe80::/10) or private (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7). An IPv4
// address written inside IPv6 (::ffff:a.b.c.d) is judged as that IPv4 address.
bool is_internal_address(const boost::asio::ip::address& address);

// The same for a host as parse_url gives it: "localhost", or an address written the way
// is_loopback_host reads addresses (four decimal numbers, or IPv6 in brackets) that
// is_internal_address accepts. Any other name is not: where it leads is known only once it
// is resolved.
bool is_internal_host(std::string_view host);

// parse_url, then is_loopback_host; false for an address that cannot be read.
bool is_loopback_url(std::string_view url);

// A TCP port that was free on 127.0.0.1 at the moment of the call: binds 127.0.0.1 port 0,
// reads the port the system assigned and closes the socket. Errors: "bind ephemeral port"
// over the OS error when the bind fails; the OS error alone when the address cannot be read.
Result<std::uint16_t> pick_free_port();

// Whether a listening TCP socket can be bound at `endpoint` now (address reuse on); the
// socket is closed at once. Any error gives false.
bool can_listen(const tcp::endpoint& endpoint);
// can_listen on an IPv4 address and port.
bool port_is_free(const boost::asio::ip::address_v4& address, std::uint16_t port);

// Resolves `host` with `port` into addresses (blocking), in the resolver's order:
// "localhost" gives the loopback addresses of both families. Error: the resolver's text.
Result<std::vector<tcp::endpoint>> resolve(std::string_view host, std::uint16_t port);

// Binds a listening socket to the first of `endpoints` that accepts it, reads its port and
// closes it. Error: the last bind error (the OS error); "no address to bind" when empty.
Result<std::uint16_t> bind_ephemeral(std::span<const tcp::endpoint> endpoints);

// Blocking: whether a TCP connection to `endpoint` opens within `limit` (closed at once).
bool connects_within(const tcp::endpoint& endpoint, Duration limit);

// Whether a server can take `listen_at` (a loopback address and port) with the port held on
// the other loopback address, as a server reached by "localhost" is started: a listening
// socket can be bound at `listen_at` (address reuse on, as the server binds it, so that
// connections of an earlier server there still closing do not count), and the other
// address takes the bind hold_loopback_port makes there (no address reuse: a socket of
// anyone's bound there, listening or not, makes the port taken). Only binds, closed at once.
bool loopback_port_can_be_held(const tcp::endpoint& listen_at);

// A loopback port kept from every other socket where nothing had it yet: on 127.0.0.1 and on
// ::1, a socket bound to the port, not listening (a connection there is refused at once, so
// a client tries the other address) and without address reuse (so no socket of any user can
// bind or listen there while it is held). Released when dropped.
class LoopbackHold {
public:
    LoopbackHold() = default;
    LoopbackHold(LoopbackHold&& other) noexcept;
    LoopbackHold& operator=(LoopbackHold&& other) noexcept;
    LoopbackHold(const LoopbackHold&) = delete;
    LoopbackHold& operator=(const LoopbackHold&) = delete;
    ~LoopbackHold();

    // The addresses this holds, and those where another socket already had the port.
    const std::vector<tcp::endpoint>& held() const { return held_; }
    const std::vector<tcp::endpoint>& taken() const { return taken_; }

private:
    friend Result<LoopbackHold> hold_loopback_port(std::uint16_t port);
    void release();
    std::vector<int> fds_;
    std::vector<tcp::endpoint> held_;
    std::vector<tcp::endpoint> taken_;
};

// Binds `port` on 127.0.0.1 and on ::1 as LoopbackHold describes. An address the system does
// not have (no IPv6) is neither held nor taken: nobody can listen there. Error: the OS error
// of a bind that failed for another reason than the port being in use.
Result<LoopbackHold> hold_loopback_port(std::uint16_t port);

// Opens a TCP connection within `limit`. A connect that runs out of time fails with the OS
// error ETIMEDOUT ("Connection timed out", Error::os_error() == ETIMEDOUT); other failures
// with their OS error ("Connection refused").
Task<Result<tcp::socket>> connect(tcp::endpoint endpoint, Duration limit);

// Readiness wait: tries connect(endpoint, attempt_limit); a connection is closed at once and
// gives true. After a failed attempt, pauses `pause` and tries again while less than
// `deadline` has passed since the start; then false.
Task<bool> wait_connectable(tcp::endpoint endpoint, Duration attempt_limit, Duration pause, Duration deadline);

// 127.0.0.1 and `port`.
tcp::endpoint loopback(std::uint16_t port);

// Whether a listening socket can be bound at 127.0.0.1 and `port` now (can_listen), and
// nothing listens on [::1] at `port` (a machine without IPv6 counts as free there).
bool loopback_can_listen(std::uint16_t port);

// An HTTP readiness probe: connects to `endpoint` within `connect_limit`, sends `request`,
// reads once (at most `max_bytes`, within `read_limit`) and returns what came (empty when
// the server closed at once). Errors, each the top message: "probe connect timeout",
// "probe connect" (over the OS error), "probe write", "probe read timeout", "probe read".
Task<Result<std::string>> http_probe(tcp::endpoint endpoint, std::string_view request, std::size_t max_bytes,
                                     Duration connect_limit, Duration read_limit);

// The inodes of the TCP sockets (IPv4 and IPv6) listening on `port` on any local address,
// read from /proc/net/tcp and /proc/net/tcp6. Empty when none (or unreadable).
std::vector<std::uint64_t> listening_socket_inodes(std::uint16_t port);

// ---------------------------------------------------------------------------------------
// TCP streams and listeners for servers, kept behind an opaque type so that modules above
// core name no socket type. A Stream belongs to one task at a time; its reads and writes
// run on the stream's own executor (async::connection_executor: one step at a time).

// A connected TCP stream. Closed when destroyed. Await its operations from a task that runs
// on executor(): its read deadline acts there.
class Stream {
public:
    Stream();
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();

    // Reads at most buf.size() bytes; 0 means the peer has closed its side. With a deadline,
    // a read still waiting at that time fails with ETIMEDOUT ("Connection timed out").
    Task<Result<std::size_t>> read_some(std::span<char> buf,
                                        std::optional<async::Clock::time_point> deadline = std::nullopt);
    // Writes every byte of the pieces, in order (one gather write). A write that accepts no
    // bytes fails with "failed to write whole buffer". With `idle`, a peer that takes no byte
    // for that long fails the write with ETIMEDOUT ("Connection timed out").
    Task<Status> write_all(std::span<const std::string_view> pieces, std::optional<Duration> idle = std::nullopt);
    Task<Status> write_all(std::string_view bytes, std::optional<Duration> idle = std::nullopt);
    // Writes `prefix`, then `n` bytes that wait in the pipe `pipe_fd` (moved with splice(2):
    // they do not pass through this process), then `suffix`; the three leave together where
    // they fit in one segment. `idle` as for write_all. Errors: the OS error.
    Task<Status> write_spliced(std::string_view prefix, int pipe_fd, std::size_t n, std::string_view suffix,
                               std::optional<Duration> idle = std::nullopt);

    // Ends the sending side (the peer reads end of stream); reads stay possible.
    void shutdown_send();
    // Closes after the answer: ends the sending side, then reads and drops what the peer
    // still sends until it closes, `max_bytes` were dropped or `limit` passed, so that
    // unread request bytes never make the system reset the connection under the answer.
    Task<void> linger_close(std::size_t max_bytes, Duration limit);
    // Bytes that have arrived and are not read yet (0 when the stream is closed or the
    // system cannot tell).
    std::size_t unread_bytes() const;
    // Whether the last read left nothing behind (it took less than it asked for, or met the
    // end of the stream) and ended at most `window` ago. Asks the system nothing.
    bool emptied_within(Duration window) const;
    void close();
    bool is_open() const;
    async::Executor executor() const;

    // Opens a connection to 127.0.0.1:port (tests, local clients).
    static Task<Result<Stream>> connect_loopback(std::uint16_t port);
    // Takes over `fd`, a connected stream socket of our own (one end of a socketpair: the
    // fuzz targets hand the readers their bytes this way), on `ex` as it is (a connection
    // loop). The descriptor is closed on failure too. Errors: the OS error.
    static Result<Stream> adopt(const async::Executor& ex, int fd);

    struct Impl;
    explicit Stream(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// A listening TCP socket.
class Listener {
public:
    Listener();
    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    ~Listener();

    // Binds and listens at `address` ("127.0.0.1:0" style, IPv4 or bracketed IPv6) with the
    // executor for accepts. Errors: the OS error of the bind or listen.
    static Result<Listener> bind(const async::Executor& ex, std::string_view address);
    // The bound port. Errors: the OS error when the local address cannot be read.
    Result<std::uint16_t> local_port() const;
    // Another listener on the same listening socket whose accepts run on `ex` and whose
    // connections stay on `ex`: a server that accepts on each of its connection loops with
    // one of these serves every connection on the loop that accepted it. Errors: the OS
    // error of the descriptor's copy.
    Result<Listener> share(const async::Executor& ex) const;
    // The next connection, on an executor of its own: async::connection_executor of the
    // listener's executor (a shared listener's: that executor itself). Once close_all() was
    // called on any copy: "listener is closed", and this copy's descriptor is closed.
    Task<Result<Stream>> accept();
    // Closes this copy; the others go on accepting.
    void close();
    // Stops this listening socket for good, through whichever copy: it stops listening at
    // once (new connections are refused), this copy is closed, and every other copy's accept
    // ends with "listener is closed" and closes that copy, waiting or not.
    void close_all();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvik::net
