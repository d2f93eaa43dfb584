/*
 * Runs the HTTP client against real servers in child processes and checks what it sends, what it
 * returns and how its failures read. The suite starts one Node.js server, reads the port it prints
 * and shares both through static members, while each test has its own runtime and client. A test
 * fills in a Request and blocks on send(), or opens a stream and calls next() until it yields
 * false or an error. The server counts connections and closed streams, so tests can ask it what
 * happened on the wire. The proxy variables name a dead port except in the last test.
 */
#include "core/http.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include <botan/auto_rng.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/pkcs8.h>
#include <botan/x509self.h>
#include <nlohmann/json.hpp>

#include "core/net.hpp"
#include "core/process.hpp"
#include "support/files.hpp"
#include "support/hostile_urls.hpp"
#include "support/stack_env.hpp"
#include "support/test_env.hpp"

using namespace std::chrono_literals;
namespace async = orvik::async;
namespace http = orvik::http;
namespace process = orvik::process;
using async::Task;

namespace {

// A small HTTP server in Node.js with the routes these tests need. Prints its port.
constexpr const char* kServer = R"JS(
const http = require('http');
let connections = 0;
let endlessClosed = 0;
const body1000 = Buffer.alloc(1000, 'r');
const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  const p = url.pathname;
  if (p === '/hello') {
    res.setHeader('X-Test', ['a', 'b']);
    res.setHeader('Content-Type', 'text/plain');
    res.end('hello');
  } else if (p === '/echo') {
    let body = '';
    req.on('data', (c) => body += c);
    req.on('end', () => {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({method: req.method, headers: req.rawHeaders, body}));
    });
  } else if (p === '/redirect') {
    const n = Number(url.searchParams.get('n'));
    res.statusCode = 302;
    res.setHeader('Location', n > 0 ? `/redirect?n=${n - 1}` : '/hello');
    res.end('moved');
  } else if (p === '/to-https') {
    res.statusCode = 302;
    res.setHeader('Location', req.headers['x-then']);
    res.end();
  } else if (p === '/to-file') {
    res.statusCode = 302;
    res.setHeader('Location', 'file:///etc/hostname');
    res.end();
  } else if (p === '/slow-head') {
    setTimeout(() => res.end('late'), 3000);
  } else if (p === '/stall-body') {
    res.writeHead(200, {'Content-Length': '100'});
    res.write('first');
  } else if (p === '/big') {
    res.writeHead(200, {'Content-Length': String(1 << 20)});
    let sent = 0;
    const piece = Buffer.alloc(65536, 'b');
    const more = () => {
      while (sent < (1 << 20)) {
        sent += piece.length;
        if (!res.write(piece)) { res.once('drain', more); return; }
      }
      res.end();
    };
    more();
  } else if (p === '/range') {
    const m = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || '');
    if (!m) { res.end(body1000); return; }
    const first = Number(m[1]);
    const last = m[2] === '' ? 999 : Math.min(Number(m[2]), 999);
    res.writeHead(206, {'Content-Range': `bytes ${first}-${last}/1000`});
    res.end(body1000.subarray(first, last + 1));
  } else if (p === '/cross') {
    // The same server under another origin (another host name).
    res.statusCode = 302;
    res.setHeader('Location', `http://localhost:${server.address().port}/hello`);
    res.end();
  } else if (p === '/trailers') {
    res.writeHead(200, {'Trailer': 'X-Sum'});
    res.write('one');
    res.write('two');
    res.addTrailers({'X-Sum': 'abc'});
    res.end();
  } else if (p === '/pieces') {
    // Three pieces with pauses between them, so each arrives on its own.
    res.writeHead(200, {'Content-Type': 'text/plain'});
    res.write('a');
    setTimeout(() => res.write('bb'), 100);
    setTimeout(() => res.end('ccc'), 200);
  } else if (p === '/endless') {
    res.writeHead(200);
    const piece = Buffer.alloc(65536, 'e');
    const more = () => { while (res.write(piece)) {} res.once('drain', more); };
    more();
    req.on('close', () => { endlessClosed++; res.destroy(); });
  } else if (p === '/endless-closed') {
    // How many connections of /endless the client has closed.
    res.end(String(endlessClosed));
  } else if (p === '/pattern') {
    // N bytes in 64 KiB pieces, piece k filled with the byte k % 251, so a lost or repeated
    // piece shows; chunked unless ?length=1 asks for a Content-Length.
    const total = Number(url.searchParams.get('bytes'));
    if (url.searchParams.get('length') === '1') res.setHeader('Content-Length', String(total));
    res.writeHead(200);
    let k = 0, sent = 0;
    const more = () => {
      while (sent < total) {
        const n = Math.min(65536, total - sent);
        const piece = Buffer.alloc(n, k % 251);
        k++; sent += n;
        if (!res.write(piece)) { res.once('drain', more); return; }
      }
      res.end();
    };
    more();
  } else if (p === '/connections') {
    res.end(String(connections));
  } else {
    // The request target as it came: origin form directly, absolute form through a proxy.
    res.setHeader('X-Target', req.url);
    res.statusCode = 404;
    res.end('not found');
  }
});
server.on('connection', () => connections++);
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
)JS";

// The number a child server prints as its first line: its port (0 when none came).
int first_line_number(process::Child& child) {
    auto out = child.take_stdout();
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Waits in steps of 50 ms, so a silent child cannot hold the loop much past the deadline.
        // A wait that times out or is interrupted is simply tried again.
        pollfd p{out.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char c;
        // Reads one byte at a time to stop exactly at the newline. End of file and read errors
        // leave the loop too, so a child that dies early does not cost the full two minutes.
        if (::read(out.get(), &c, 1) != 1 || c == '\n') break;
        line.push_back(c);
    }
    // atoi gives 0 for an empty line or for text that is no number, and the callers take 0 as a
    // server that did not start.
    return std::atoi(line.c_str());
}

// The server is static because starting it once per test would be slow and the counters are meant
// to run across requests. The runtime and client are ordinary members, so no connection or setting
// passes from one test's client to the next.
class HttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Writing to a connection the other side has closed raises SIGPIPE, which by default ends
        // the whole test program. Ignored, it becomes an error return from the write.
        process::ignore_sigpipe();
        // A dead proxy: loopback requests must never go through it.
        ::setenv("http_proxy", "http://127.0.0.1:9", 1);
        ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
        auto child = process::Command("/usr/bin/node")
                         .arg("-e")
                         .arg(kServer)
                         .set_stdout(process::Stdio::piped())
                         .kill_on_drop()
                         .spawn();
        ASSERT_TRUE(child) << child.error();
        // Held through a static pointer so that the child outlives the fixture objects and is
        // destroyed at a known moment, in TearDownTestSuite, instead of at program exit.
        server_ = new process::Child(std::move(*child));
        port_ = first_line_number(*server_);
        ASSERT_GT(port_, 0) << "server did not start";
    }
    static void TearDownTestSuite() {
        // The pointer is still null when the spawn failed, and deleting null does nothing.
        delete server_;  // killed on drop
        server_ = nullptr;
    }

    // The path must bring its own leading slash, and a query if it needs one.
    static std::string url(std::string_view path) { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

    // Blocks the test thread until the request has ended. This is why tests can let callbacks
    // capture their local variables by reference.
    orvik::Result<http::Response> send(http::Request req) { return async::block_on(rt_, client_.send(std::move(req))); }

    static inline process::Child* server_ = nullptr;
    static inline int port_ = 0;
    // Members are destroyed in reverse order, so the client goes first, while the runtime that
    // carried its tasks still exists. Keep rt_ declared before client_.
    async::Runtime rt_{{.task_threads = 2, .blocking_threads = 1}};
    http::Client client_;
};

}  // namespace

TEST_F(HttpTest, GetReturnsStatusHeadersInOrderAndBody) {
    auto res = send(http::Request(url("/hello")));
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "hello");
    // Asked for in lower case although the server sends "Content-Type": the lookup ignores case.
    EXPECT_EQ(res->header("content-type"), "text/plain");
    std::vector<std::string> tests;
    // Node sends an array value as separate header lines. header() yields a single value, so the
    // repeated fields are collected from the list, which keeps them apart and in order.
    for (const auto& h : res->headers) {
        if (h.name == "X-Test") tests.push_back(h.value);
    }
    EXPECT_EQ(tests, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(res->url, url("/hello"));

    auto missing = send(http::Request(url("/nope")));
    ASSERT_TRUE(missing);  // an HTTP error status is an answer, not an error
    EXPECT_EQ(missing->status, 404);

    // "localhost" is loopback too: no proxy.
    auto by_name = send(http::Request(fmt::format("http://localhost:{}/hello", port_)));
    ASSERT_TRUE(by_name) << by_name.error();
    EXPECT_EQ(by_name->body, "hello");
}

TEST_F(HttpTest, RequestHeadersAndBodyAreSentAsGiven) {
    http::Request req(url("/echo"), "POST");
    // X-B stands before X-A so that sorting by name would show in the echoed order.
    req.headers = {{"X-B", "2"}, {"X-A", "1"}, {"Authorization", "Bearer t"}};
    req.body = std::string(2'000'000, 'p');  // large: no "Expect: 100-continue" round trip
    auto res = send(std::move(req));
    ASSERT_TRUE(res) << res.error();
    // The echo is compact JSON, and its headers are a flat list of names and values as they came
    // over the wire. A name and its value are therefore neighbouring strings, which the searches
    // below rely on.
    const std::string& b = res->body;
    EXPECT_NE(b.find("\"method\":\"POST\""), std::string::npos);
    const auto xb = b.find("\"X-B\",\"2\"");
    const auto xa = b.find("\"X-A\",\"1\"");
    ASSERT_NE(xb, std::string::npos);
    ASSERT_NE(xa, std::string::npos);
    EXPECT_LT(xb, xa);
    EXPECT_NE(b.find("\"Authorization\",\"Bearer t\""), std::string::npos);
    EXPECT_EQ(b.find("Content-Type"), std::string::npos);  // none unless given
    EXPECT_EQ(b.find("Expect"), std::string::npos);
    EXPECT_NE(b.find(std::string(1000, 'p')), std::string::npos);

    for (const char* method : {"PUT", "DELETE", "PATCH"}) {
        http::Request r(url("/echo"), method);
        r.body = "x";
        auto other = send(std::move(r));
        ASSERT_TRUE(other) << other.error();
        EXPECT_NE(other->body.find(fmt::format("\"method\":\"{}\"", method)), std::string::npos);
    }

    // An answer to HEAD has headers but no body, so the client must finish at the head and not
    // wait for the text that the same route gives to GET.
    auto head = send(http::Request(url("/hello"), "HEAD"));
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
    // The route sends X-Test twice; header() returns the first value.
    EXPECT_EQ(head->header("X-Test"), "a");
}

TEST_F(HttpTest, RedirectPolicyPerRequest) {
    // No limit is set here, and the redirect comes back as the answer itself: following has to be
    // asked for.
    auto off = send(http::Request(url("/redirect?n=2")));
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ(off->status, 302);
    EXPECT_EQ(off->header("Location"), "/redirect?n=1");

    auto follow = [this](std::string path, int max) {
        http::Request r(url(path));
        r.max_redirects = max;
        return send(std::move(r));
    };
    // Three hops lie within the limit of five: n=2 leads to n=1, that to n=0, and that to /hello.
    auto followed = follow("/redirect?n=2", 5);
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "hello");
    EXPECT_EQ(followed->url, url("/hello"));
    EXPECT_EQ(followed->header("X-Test"), "a");  // the final response's headers only
    // The redirects passed on the way did carry a Location, so finding one here would mean their
    // headers had leaked into the result.
    EXPECT_FALSE(followed->header("Location"));

    // This chain needs six hops, from n=5 down to n=0 and on to /hello, so a limit of two ends it
    // early.
    auto too_many = follow("/redirect?n=5", 2);
    ASSERT_FALSE(too_many);
    EXPECT_NE(too_many.error().render().find("Maximum (2) redirects followed"), std::string::npos) << too_many.error();

    // Only http and https, redirects included.
    auto to_file = follow("/to-file", 5);
    ASSERT_FALSE(to_file);
    EXPECT_NE(to_file.error().render().find("file"), std::string::npos) << to_file.error();
    auto file = send(http::Request("file:///etc/hostname"));
    ASSERT_FALSE(file);
}

TEST_F(HttpTest, StreamsTheBodyWithProgressAndRanges) {
    std::vector<std::string> events;
    std::size_t streamed = 0;
    http::Progress last;
    http::Request req(url("/big"));
    // The callbacks write to one list, which shows their order: the head has to be reported before
    // the first piece. Returning true lets the transfer go on.
    req.on_head = [&events](const http::ResponseHead& h) {
        events.push_back(fmt::format("head {}", h.status));
        return true;
    };
    req.on_body = [&events, &streamed](std::string_view piece) {
        // Just the first piece is recorded, since how many there are depends on how the data
        // happens to be split.
        if (streamed == 0) events.push_back("piece");
        streamed += piece.size();
        // A byte other than 'b' returns false and stops the transfer, so damaged content shows up
        // as a failed request.
        return piece.find_first_not_of('b') == std::string_view::npos;
    };
    // Each report overwrites the one before, leaving the final one. It must show all 1048576 bytes
    // received, with the same total, which the route announces as its Content-Length.
    req.on_progress = [&last](const http::Progress& p) { last = p; };
    auto res = send(std::move(req));
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(events, (std::vector<std::string>{"head 200", "piece"}));
    EXPECT_EQ(streamed, 1u << 20);
    // The pieces went to on_body, so nothing is gathered in the response as well.
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(last.received, 1u << 20);
    EXPECT_EQ(last.total, std::optional<std::uint64_t>(1u << 20));

    // The consumer can stop the transfer.
    http::Request stop_req(url("/big"));
    stop_req.on_body = [](std::string_view) { return false; };
    auto stopped = send(std::move(stop_req));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().render(), "stopped by the body consumer");

    http::Request head_stop(url("/hello"));
    // Stopping at the head has an error text of its own, so a caller can tell it from a stop
    // during the body.
    head_stop.on_head = [](const http::ResponseHead&) { return false; };
    auto refused = send(std::move(head_stop));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "stopped after the response head");

    struct RangeCase {
        std::uint64_t first;
        std::optional<std::uint64_t> last;
        std::string content_range;
        std::size_t length;
    };
    // Both ends of a range are inclusive: 0 to 9 is ten bytes. Without a last position the server
    // fills in 999, the end of its 1000 bytes, so starting at 990 gives ten bytes too. A request
    // without a usable range would get all 1000 bytes and status 200.
    for (const auto& c :
         std::vector<RangeCase>{{0, 9, "bytes 0-9/1000", 10}, {990, std::nullopt, "bytes 990-999/1000", 10}}) {
        http::Request r(url("/range"));
        http::add_range(r, c.first, c.last);
        auto part = send(std::move(r));
        ASSERT_TRUE(part) << part.error();
        EXPECT_EQ(part->status, 206);
        EXPECT_EQ(part->header("Content-Range"), c.content_range);
        EXPECT_EQ(part->body.size(), c.length);
    }
}

TEST_F(HttpTest, RedirectsCanBeKeptToTheOrigin) {
    // The Location values on this route are relative, so each hop keeps the scheme, host and port
    // of the first request.
    http::Request same(url("/redirect?n=2"));
    same.max_redirects = 10;
    same.same_origin_redirects = true;
    auto followed = send(std::move(same));
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(followed->body, "hello");

    http::Request cross(url("/cross"));
    cross.max_redirects = 10;
    cross.same_origin_redirects = true;
    auto refused = send(std::move(cross));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(),
              fmt::format("refused redirect to another origin (http://localhost:{}/hello)", port_));

    // Without the restriction the other origin is reached.
    http::Request open(url("/cross"));
    open.max_redirects = 10;
    auto elsewhere = send(std::move(open));
    ASSERT_TRUE(elsewhere) << elsewhere.error();
    EXPECT_EQ(elsewhere->url, fmt::format("http://localhost:{}/hello", port_));
}

TEST_F(HttpTest, ABodyLargerThanTheBoundEndsTheRequest) {
    struct Case {
        const char* path;
        std::uint64_t bound;
        bool fits;
    };
    // The bound is inclusive: "hello" has five bytes and passes with a bound of 5, and /big passes
    // with exactly its own size.
    const Case cases[] = {
        {"/hello", 5, true},
        {"/big", std::uint64_t{1} << 20, true},
        {"/big", 1000, false},        // announced larger
        {"/endless", 100000, false},  // no length announced, more sent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} within {}", c.path, c.bound));
        http::Request r(url(c.path));
        r.max_body = c.bound;
        auto res = send(std::move(r));
        if (c.fits) {
            ASSERT_TRUE(res) << res.error();
            EXPECT_LE(res->body.size(), c.bound);
        } else {
            ASSERT_FALSE(res);
            EXPECT_EQ(res.error().render(), fmt::format("the answer's body is larger than {} bytes", c.bound));
        }
    }
    // A stream is bounded the same way.
    http::Request r(url("/endless"));
    r.max_body = 100000;
    // The lambda has a name so that it lives until block_on returns: a coroutine reads its
    // captures from the lambda object, not from its own frame. It moves r away, so it can be
    // called once.
    auto read_all = [&]() -> Task<orvik::Status> {
        // No length is announced on this route, so the excess can be noticed no sooner than the
        // data arrives; the error is then expected from next().
        auto stream = co_await client_.open(std::move(r));
        if (!stream) co_return orvik::fail(std::move(stream.error()));
        std::string piece;
        for (;;) {
            auto more = co_await stream->next(piece);
            if (!more) co_return orvik::fail(std::move(more.error()));
            // A plain end of the body would return success, which the test rejects: an endless
            // body has to end through the bound.
            if (!*more) co_return orvik::Status{};
        }
    };
    auto streamed = async::block_on(rt_, read_all());
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().render(), "the answer's body is larger than 100000 bytes");
}

// An https server with a certificate of its own, trusted by the requests that name it: a
// redirect from it to http is refused at every hop, one to https is followed.
TEST_F(HttpTest, ARedirectFromHttpsToHttpIsRefused) {
    // Holds the certificate and key for the whole test. The requests name the certificate file
    // again and again, so the directory must outlive them.
    orvik::testing::TempDir dir;
    {
        Botan::AutoSeeded_RNG rng;
        Botan::ECDSA_PrivateKey key(rng, Botan::EC_Group("secp256r1"));
        Botan::X509_Cert_Options opts("127.0.0.1");
        // Puts the address among the certificate's alternative names, which is where a TLS client
        // looks when the host in the URL is an IP address.
        opts.ip = "127.0.0.1";
        // Being self-signed, the certificate is its own issuer, so the same file can serve as the
        // server's certificate and as the requests' ca_file.
        const auto cert = Botan::X509::create_self_signed_cert(opts, key, "SHA-256", rng);
        orvik::testing::write_file(dir.path() / "cert.pem", cert.PEM_encode());
        orvik::testing::write_file(dir.path() / "key.pem", Botan::PKCS8::PEM_encode(key));
    }
    // Started with -e, node has no script path in argv, so the extra arguments begin at index 1:
    // certificate file, key file, port of the plain server.
    constexpr const char* kTls = R"JS(
const fs = require('fs');
const https = require('https');
const [cert, key, plain] = process.argv.slice(1);
const server = https.createServer({cert: fs.readFileSync(cert), key: fs.readFileSync(key)}, (req, res) => {
  const p = new URL(req.url, 'https://x').pathname;
  const here = `https://127.0.0.1:${server.address().port}`;
  const to = {'/down': `http://127.0.0.1:${plain}/hello`, '/relative-up': '/hello', '/via-self': `${here}/down`}[p];
  if (to) { res.writeHead(302, {Location: to}); res.end(); return; }
  res.end('secure hello');
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
)JS";
    auto child = process::Command("/usr/bin/node")
                     .arg("-e")
                     .arg(kTls)
                     .arg((dir.path() / "cert.pem").string())
                     .arg((dir.path() / "key.pem").string())
                     .arg(std::to_string(port_))
                     .set_stdout(process::Stdio::piped())
                     .kill_on_drop()
                     .spawn();
    ASSERT_TRUE(child) << child.error();
    // The child is a local variable with kill_on_drop, so this server ends with the test, unlike
    // the shared one.
    const int tls_port = first_line_number(*child);
    ASSERT_GT(tls_port, 0) << "https server did not start";

    auto follow = [&](std::string path) {
        http::Request r(fmt::format("https://127.0.0.1:{}{}", tls_port, path));
        r.max_redirects = 10;
        r.ca_file = (dir.path() / "cert.pem").string();
        return send(std::move(r));
    };
    // The path redirects to /hello on the https server. Its answer differs from the "hello" of the
    // plain server, so the body tells which of the two was reached.
    auto up = follow("/relative-up");
    ASSERT_TRUE(up) << up.error();
    EXPECT_EQ(up->body, "secure hello");
    // /down leads straight to http. /via-self goes first to /down on the same https server, so its
    // downgrade is the second hop and a check of just the first would miss it.
    for (const char* path : {"/down", "/via-self"}) {
        SCOPED_TRACE(path);
        auto down = follow(path);
        ASSERT_FALSE(down);
        EXPECT_EQ(down.error().render(),
                  fmt::format("refused redirect from https to http (http://127.0.0.1:{}/hello)", port_));
    }
    // http to https to http: the second hop is the downgrade.
    http::Request mixed(url("/to-https"));
    // The plain server copies this header into its Location, which is how the test tells it a port
    // that was unknown when it started.
    mixed.headers.push_back({"X-Then", fmt::format("https://127.0.0.1:{}/down", tls_port)});
    mixed.max_redirects = 10;
    mixed.ca_file = (dir.path() / "cert.pem").string();
    auto m = send(std::move(mixed));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().render(),
              fmt::format("refused redirect from https to http (http://127.0.0.1:{}/hello)", port_));
}

TEST_F(HttpTest, HeadersAreCheckedBeforeSendingAndHostCanBeReplaced) {
    struct Case {
        http::Header header;
        std::string error;
    };
    // The first four rows have names that are no valid header token: with a space, empty, with a
    // colon, with bytes outside ASCII. The other three have values with a line break or a zero
    // byte, which could split or cut the header. For these the error gives the header's name but
    // not the value.
    const std::vector<Case> cases = {
        {{"X Bad", "v"}, "invalid request header name"},
        {{"", "v"}, "invalid request header name"},
        {{"X-Bad:", "v"}, "invalid request header name"},
        {{"X-\xC3\xA9", "v"}, "invalid request header name"},
        {{"X-Split", "a\r\nX-Evil: 1"}, "invalid value for request header X-Split"},
        {{"X-Lf", "a\nb"}, "invalid value for request header X-Lf"},
        {{"X-Nul", std::string("a\0b", 3)}, "invalid value for request header X-Nul"},
    };
    // This request opens the connection that the later count can use again, so equal counts mean
    // that no refused request opened another.
    auto before = send(http::Request(url("/connections")));
    ASSERT_TRUE(before) << before.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.name);
        http::Request r(url("/echo"), "POST");
        r.headers.push_back(c.header);
        auto res = send(std::move(r));
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().render(), c.error);
    }
    auto after = send(http::Request(url("/connections")));
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->body, before->body);  // nothing was sent

    // Any other byte is a valid value; a Host header of the request replaces the derived one;
    // Accept defaults to */*; no User-Agent.
    http::Request r(url("/echo"), "PATCH");
    r.headers = {{"Host", "localhost"}, {"X-Latin", "caf\xC3\xA9\ttab"}, {"X-Token", "!#$%&'*+-.^_`|~"}};
    auto res = send(std::move(r));
    ASSERT_TRUE(res) << res.error();
    const auto echo = nlohmann::json::parse(res->body);
    EXPECT_EQ(echo["method"], "PATCH");
    std::vector<std::string> raw = echo["headers"];
    auto value_of = [&raw](std::string_view name) -> std::optional<std::string> {
        // Names and values alternate in the list, hence the step of two; the bound i + 1 keeps the
        // value's index within the list.
        for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
            if (raw[i] == name) return raw[i + 1];
        }
        // A missing header stays distinct from one with an empty value, which the User-Agent check
        // needs.
        return std::nullopt;
    };
    EXPECT_EQ(value_of("Host"), "localhost");
    // Node reads header bytes as Latin-1: the two bytes of "é" come back as two characters.
    EXPECT_EQ(value_of("X-Latin"), "caf\xC3\x83\xC2\xA9\ttab");
    EXPECT_EQ(value_of("Accept"), "*/*");
    EXPECT_FALSE(value_of("User-Agent"));
}

TEST_F(HttpTest, OpenedStreamDeliversPiecesAsTheyArriveThenTrailers) {
    // The client and the URL are passed to the inner lambda as parameters, which belong to the
    // coroutine, and not captured, which would tie them to the lambda object.
    auto run_stream = [this](std::string path) {
        return async::block_on(
            rt_,
            [](http::Client& c, std::string u) -> Task<std::pair<std::vector<std::string>, std::vector<http::Header>>> {
                auto stream = co_await c.open(http::Request(std::move(u)));
                // EXPECT is used here because a failing ASSERT contains a plain return, which a
                // coroutine may not have. The function therefore leaves by its own co_return
                // below.
                EXPECT_TRUE(stream) << stream.error();
                std::vector<std::string> pieces;
                if (!stream) co_return std::pair{pieces, std::vector<http::Header>{}};
                EXPECT_EQ(stream->head().status, 200);
                std::string piece;
                for (;;) {
                    auto more = co_await stream->next(piece);
                    EXPECT_TRUE(more) << more.error();
                    // An error and the regular end both leave the loop; the expectation above has
                    // already recorded the error.
                    if (!more || !*more) break;
                    EXPECT_FALSE(piece.empty());
                    // Stored as a copy, because the same string receives the next piece.
                    pieces.push_back(piece);
                }
                // Trailers follow the last piece of the body on the wire, so they are read after
                // next() has reported the end.
                co_return std::pair{pieces, stream->trailers()};
            }(client_, url(path)));
    };
    // The pauses of 100 ms on this route keep the three writes apart, so the exact pieces can be
    // compared.
    auto [pieces, trailers] = run_stream("/pieces");
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "bb", "ccc"}));
    EXPECT_TRUE(trailers.empty());

    auto [with_trailer, fields] = run_stream("/trailers");
    // This route writes without pauses and its two parts may arrive as one piece, so the joined
    // text is compared.
    std::string joined;
    for (const auto& p : with_trailer) joined += p;
    EXPECT_EQ(joined, "onetwo");
    EXPECT_EQ(fields, (std::vector<http::Header>{{"X-Sum", "abc"}}));

    // send() reports trailers apart from the head as well.
    auto whole = send(http::Request(url("/trailers")));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->body, "onetwo");
    EXPECT_FALSE(whole->header("X-Sum"));
    EXPECT_EQ(whole->trailers, (std::vector<http::Header>{{"X-Sum", "abc"}}));
}

TEST_F(HttpTest, OpenedStreamPausesForASlowReaderAndEndsWhenDropped) {
    // An endless body read slowly: the transfer waits for the reader (no piece time limit
    // fires while it does), and dropping the stream ends it: the server sees its connection
    // close.
    const auto closed = [this] {
        auto r = send(http::Request(url("/endless-closed")));
        // A failed request returns its error text in place of the count, so it matches no number
        // and appears in the test's output.
        return r ? r->body : r.error().render();
    };
    // The server is shared and also counts streams that other tests closed, so the test looks for
    // one more than this and not for a fixed number.
    const std::string closed_before = closed();
    auto got = async::block_on(rt_, [](http::Client& c, std::string u) -> Task<std::size_t> {
        http::Request r(std::move(u));
        // The limit is what a flowing server must beat on a loaded machine; the reader's
        // pause is three times as long, so a limit counted while it waits would fire.
        r.piece_timeout = 1s;
        auto stream = co_await c.open(std::move(r));
        EXPECT_TRUE(stream) << stream.error();
        if (!stream) co_return 0;
        co_await async::sleep(3s);  // far behind: the buffer fills and the transfer pauses
        std::size_t total = 0;
        std::string piece;
        // Leaves after 8 MiB with the body still flowing. The stream is a local variable of the
        // coroutine, so it is destroyed on return, and that is the drop the server has to notice.
        while (total < (8u << 20)) {
            auto more = co_await stream->next(piece);
            EXPECT_TRUE(more) << more.error();
            if (!more || !*more) break;
            total += piece.size();
        }
        co_return total;
    }(client_, url("/endless")));
    EXPECT_GE(got, 8u << 20);
    const std::string closed_after = std::to_string(std::stoi(closed_before) + 1);
    // The server learns of the closed connection a moment after the client lets go, so the count
    // is asked for repeatedly.
    EXPECT_TRUE(orvik::testing::wait_until([&] { return closed() == closed_after; })) << closed();
    auto after = send(http::Request(url("/hello")));
    ASSERT_TRUE(after) << after.error();

    // A stall while the reader waits is the server's: the piece time limit ends the body.
    auto stalled = async::block_on(rt_, [](http::Client& c, std::string u) -> Task<std::string> {
        http::Request r(std::move(u));
        // The route announces 100 bytes and sends just the five of "first". The limit then has to
        // end the wait, and "ended" would mean that a cut-off body passed for a complete one.
        r.piece_timeout = 100ms;
        auto stream = co_await c.open(std::move(r));
        if (!stream) co_return "no stream: " + stream.error().render();
        std::string piece;
        for (;;) {
            auto more = co_await stream->next(piece);
            if (!more) co_return more.error().render();
            if (!*more) co_return "ended";
        }
    }(client_, url("/stall-body")));
    EXPECT_EQ(stalled, "no body data for 100ms");

    // An error before the head fails open().
    auto early = async::block_on(rt_, [](http::Client& c, std::string u) -> Task<std::string> {
        http::Request r(std::move(u));
        // The route answers after three seconds, so a limit of 100 ms runs out well before the
        // head.
        r.head_timeout = 100ms;
        auto stream = co_await c.open(std::move(r));
        co_return stream ? "opened" : stream.error().render();
    }(client_, url("/slow-head")));
    EXPECT_EQ(early, "no response head within 100ms");
}

TEST_F(HttpTest, AStreamReadSlowlyLosesNoByte) {
    // A reader that falls behind makes the transfer wait for it, many times; every byte must
    // arrive once and in order, with a chunked body and with a sized one. A quick reader is
    // often woken for bytes it already took (once, that was read as the end of the body); a
    // one-byte buffer makes the transfer wait for it after every piece.
    static constexpr std::size_t kBytes = 48u << 20;
    struct Case {
        const char* name;
        std::size_t buffer;
        int sleep_every;  // rounds; 0: never
    };
    const Case cases[] = {
        {"1 MiB buffer, reader behind", std::size_t{1} << 20, 2},
        {"one-byte buffer, quick reader", 1, 0},
        {"one-byte buffer, reader behind now and then", 1, 16},
    };
    for (const auto& c : cases) {
        // 0 makes the server send the body chunked, 1 makes it announce a Content-Length.
        for (const char* length : {"0", "1"}) {
            SCOPED_TRACE(fmt::format("{}, length={}", c.name, length));
            http::Request req(url(fmt::format("/pattern?bytes={}&length={}", kBytes, length)));
            req.stream_buffer = c.buffer;
            auto fault = async::block_on(rt_, [](http::Client& cl, http::Request r, int every) -> Task<std::string> {
                auto stream = co_await cl.open(std::move(r));
                if (!stream) co_return "no stream: " + stream.error().render();
                std::size_t at = 0;
                std::string piece;
                for (int round = 0;; ++round) {
                    // The test for every > 0 comes first because 0 stands for "never" and must not
                    // reach the modulo. Round 0 also sleeps, so the reader starts out behind.
                    if (every > 0 && round % every == 0) co_await async::sleep(2ms);  // behind: the buffer fills
                    auto more = co_await stream->next(piece);
                    if (!more) co_return fmt::format("failed at {}: {}", at, more.error().render());
                    if (!*more) break;
                    for (const char b : piece) {
                        // The expected value follows from the offset alone: bytes 0 to 65535 are
                        // 0, the next piece is 1, and after 251 pieces, at offset 16449536, the
                        // values start again at 0. A lost or repeated piece shifts the pattern at
                        // once.
                        const auto want = static_cast<unsigned char>((at / 65536) % 251);
                        // char may be signed, and values above 127 would then compare as negative
                        // numbers; the cast prevents that.
                        if (static_cast<unsigned char>(b) != want) co_return fmt::format("wrong byte at {}", at);
                        ++at;
                    }
                }
                // Catches an end that came too early but with right bytes up to there. The lambda
                // can use kBytes without capturing it because it is static.
                if (at != kBytes) co_return fmt::format("body ended at {} of {}", at, kBytes);
                // An empty text means no fault, so the expectation outside prints the position and
                // reason of a failure.
                co_return "";
            }(client_, std::move(req), c.sleep_every));
            EXPECT_EQ(fault, "");
        }
    }
}

TEST_F(HttpTest, TimeLimitsEndStalledRequests) {
    struct Case {
        std::string name;
        http::Request req;
        std::string error;
    };
    std::vector<Case> cases;
    // Each case sets one limit after it is added, so the error shows which limit fired. The last
    // two use the same stalled route and differ in the limit alone.
    cases.push_back({"head", http::Request(url("/slow-head")), "no response head within 100ms"});
    cases.back().req.head_timeout = 100ms;
    cases.push_back({"piece", http::Request(url("/stall-body")), "no body data for 100ms"});
    cases.back().req.piece_timeout = 100ms;
    // Just the start of the message is given, since the text after it depends on the time
    // measured; the check below searches for it within the error.
    cases.push_back({"total", http::Request(url("/stall-body")), "Operation timed out after"});
    cases.back().req.total_timeout = 150ms;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = async::Clock::now();
        auto res = send(std::move(c.req));
        const auto took = async::Clock::now() - start;
        ASSERT_FALSE(res);
        EXPECT_NE(res.error().render().find(c.error), std::string::npos) << res.error();
        // 90 ms leaves some slack below the shortest limit, 100 ms, and still catches a request
        // that failed at once for another reason.
        EXPECT_GE(took, 90ms);
    }

    // A body whose pieces keep flowing is fine, however long it takes in all: /big.
    http::Request flowing(url("/big"));
    flowing.head_timeout = 60s;
    flowing.piece_timeout = 60s;
    auto ok = send(std::move(flowing));
    ASSERT_TRUE(ok) << ok.error();
}

TEST_F(HttpTest, CancellationIsPrompt) {
    // Through a token.
    async::CancelToken token;
    http::Request req(url("/stall-body"));
    req.cancel = token;
    auto res = async::block_on(
        rt_, [](http::Client& c, http::Request r, async::CancelToken t) -> Task<orvik::Result<http::Response>> {
            // Runs beside the request on the same executor and cancels after 50 ms, when the body
            // has stalled. The task gets its own copy of the token; copies share their state, so
            // the cancel reaches the one in the request.
            async::spawn(co_await async::asio::this_coro::executor, [](async::CancelToken tok) -> Task<void> {
                co_await async::sleep(50ms);
                tok.cancel();
            }(t));
            co_return co_await c.send(std::move(r));
        }(client_, std::move(req), token));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().render(), "request cancelled");

    // A token cancelled before the start.
    http::Request early(url("/hello"));
    // The token stays cancelled after its first use, so this request must fail even though its
    // route answers at once.
    early.cancel = token;
    auto pre = send(std::move(early));
    ASSERT_FALSE(pre);
    EXPECT_EQ(pre.error().render(), "request cancelled");

    // Through the awaiting task (with_timeout): without the cancel, the head would come after
    // three seconds and the request succeed.
    auto timed = async::block_on(rt_, async::with_timeout(client_.send(http::Request(url("/slow-head"))), 100ms));
    EXPECT_FALSE(timed.has_value());

    // The client still works afterwards.
    auto after = send(http::Request(url("/hello")));
    ASSERT_TRUE(after) << after.error();
}

TEST_F(HttpTest, ReusesOneConnectionForRepeatedRequests) {
    auto before = send(http::Request(url("/connections")));
    ASSERT_TRUE(before) << before.error();
    // The requests run one after another, so the connection is free again each time. The first
    // count has already opened it and includes it.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(send(http::Request(url("/hello"))));
    auto after = send(http::Request(url("/connections")));
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->body, before->body);  // no new connection
}

TEST_F(HttpTest, ConnectionErrorsCarryCurlsText) {
    auto port = orvik::net::pick_free_port();
    ASSERT_TRUE(port);
    // The picked port stays bound by this test program, not listening: connects are refused.
    http::Request refused(fmt::format("http://127.0.0.1:{}/", *port));
    // Far longer than a refusal takes, so the error checked below is the refusal and not a time
    // limit.
    refused.connect_timeout = 60s;
    auto res = send(std::move(refused));
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().render().find("Couldn't connect to server"), std::string::npos) << res.error();

    // The text is no URL at all. Its exact message is left open; it just may not be empty.
    auto bad = send(http::Request("not a url"));
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().render().empty());
}

TEST_F(HttpTest, ShutdownEndsRequestsInFlight) {
    // A client of its own, because the test destroys it in the middle of a request.
    auto own = std::make_unique<http::Client>();
    // The outer optional tells "not finished" apart from "finished with an error", which the
    // Result inside holds.
    std::optional<orvik::Result<http::Response>> got;
    // The spawned task holds references to these promises, to got and to the client. The test
    // waits for done before it returns, so the task does not touch the locals after they are gone.
    std::promise<void> headed;
    std::promise<void> done;
    http::Request stalled(url("/stall-body"));
    stalled.on_head = [&headed](const http::ResponseHead&) {
        headed.set_value();
        return true;
    };
    async::spawn(rt_,
                 [](http::Client& c, http::Request r, std::optional<orvik::Result<http::Response>>& out,
                    std::promise<void>& d) -> Task<void> {
                     out = co_await c.send(std::move(r));
                     // Set after the result is stored: waiting on the future then makes the value
                     // visible to the test thread, which reads it without a lock.
                     d.set_value();
                 }(*own, std::move(stalled), got, done));
    // The request is in the client's hands once its head has arrived (the body then stalls).
    headed.get_future().wait();
    // Destroying the client has to end the stalled request. If it did not, done would stay unset
    // and the test would hang on the next line.
    own.reset();
    done.get_future().wait();
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().render(), "http client shut down");
}

// The no-proxy rule is the program's one loopback rule: with the test server as the proxy,
// a loopback address is asked directly and every other address goes through the proxy.
TEST_F(HttpTest, OnlyLoopbackAddressesBypassTheProxy) {
    const std::string proxy = fmt::format("http://127.0.0.1:{}", port_);
    ::setenv("http_proxy", proxy.c_str(), 1);
    ::setenv("HTTP_PROXY", proxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    for (const auto& h : orvik::testing::kHostileUrls) {
        // Every address gets the test server's port, so a loopback address that is asked directly
        // can reach that server and show its origin form.
        const std::string target = orvik::testing::with_port(h.url, static_cast<std::uint16_t>(port_));
        auto res = send(http::Request(target));
        // Empty when the request failed or the header is missing. The two checks for what must not
        // be seen accept that; the one for a readable address that is not loopback does not, as it
        // needs proof that the proxy was asked.
        const std::string seen = res ? res->header("X-Target").value_or("") : "";
        if (h.loopback) {
            // Asked directly: the server saw the origin form, or nothing answered there.
            EXPECT_FALSE(seen.starts_with("http")) << target << " went through the proxy";
        } else if (orvik::net::parse_url(target)) {
            EXPECT_TRUE(seen.starts_with("http"))
                << target << " bypassed the proxy: " << (res ? seen : res.error().render());
        } else {
            // An address the program cannot read is never asked directly.
            EXPECT_FALSE(seen.starts_with("/")) << target;
        }
    }
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
}
