#pragma once
// The resumable transfer of a release archive into the update cache's part file, and the
// retry loop around it.
//
// One attempt measures the part file, asks for the rest with "Range: bytes=N-", judges the
// answer (200 rewrites, 206 from the right offset appends, a bad 206 or 416 empties the
// file, 416 with the file's own size is done), streams the body into the file, then flushes
// and syncs it. The loop retries what can be retried with growing pauses and races every
// attempt and pause against the download's cancellation.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/http.hpp"

namespace orvik::updater {

using async::Duration;
using async::Task;

// How a whole download failed.
struct TransferFailure {
    enum class Kind { cancelled, network, server, disk };
    Kind kind = Kind::cancelled;
    std::string message;       // network: the last attempt's message; disk: the file-system error
    std::uint16_t status = 0;  // server: the HTTP status

    static TransferFailure cancelled() { return {}; }
    static TransferFailure network(std::string m) { return {Kind::network, std::move(m), 0}; }
    static TransferFailure server(std::uint16_t s) { return {Kind::server, {}, s}; }
    static TransferFailure disk(std::string m) { return {Kind::disk, std::move(m), 0}; }
    bool operator==(const TransferFailure&) const = default;
};

// How one attempt ended.
struct AttemptOutcome {
    enum class Kind { done, retryable, fatal };
    Kind kind = Kind::done;
    std::uint64_t bytes = 0;  // done: the part file's length
    std::string message;      // retryable
    bool progressed = false;  // retryable: the attempt wrote at least one byte
    TransferFailure failure;  // fatal: server or disk

    static AttemptOutcome done(std::uint64_t n) { return {Kind::done, n, {}, false, {}}; }
    static AttemptOutcome retryable(std::string m, bool progressed) {
        return {Kind::retryable, 0, std::move(m), progressed, {}};
    }
    static AttemptOutcome fatal(TransferFailure f) { return {Kind::fatal, 0, {}, false, std::move(f)}; }
    bool operator==(const AttemptOutcome&) const = default;
};

// Events handed to the progress callback.
struct ProgressEvent {
    std::uint64_t downloaded = 0;  // bytes the part file holds now, resumed ones included
    std::optional<std::uint64_t> total;
};
struct RetryingEvent {
    std::optional<std::uint64_t> total;
    std::string cause;
    Duration delay{};
    std::uint64_t downloaded = 0;
    std::uint32_t attempt = 0;
};
using DownloadEvent = std::variant<ProgressEvent, RetryingEvent>;
using ProgressCallback = std::function<void(const DownloadEvent&)>;

// The progress callback's state for one download: turns events into downloading reports,
// at most one every `interval` while bytes flow (the first report, and the one that reaches
// the announced total, always pass); every Retrying event is reported and logged.
class ProgressReporter {
public:
    struct Retry {
        std::uint32_t attempt = 0;
        std::uint64_t delay_ms = 0;
        std::string cause;
        bool operator==(const Retry&) const = default;
    };
    using Report =
        std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total, std::optional<Retry> retry)>;
    using Now = std::function<async::Clock::time_point()>;

    ProgressReporter(std::optional<std::uint64_t> size_hint, Report report, Now now = async::Clock::now,
                     Duration interval = std::chrono::milliseconds(250));

    void operator()(const DownloadEvent& e);
    // The last total any event carried, else the size hint.
    std::optional<std::uint64_t> total() const { return total_; }

private:
    std::optional<std::uint64_t> total_;
    std::optional<async::Clock::time_point> last_;
    Report report_;
    Now now_;
    Duration interval_;
};

// The updater's HTTP client: its own transfer thread, and the settings every request of the
// updater carries (User-Agent, connect limit, TCP keep-alive, no proxy, up to 10 redirects,
// none of them from a server outside this machine into it or its network).
struct HttpClient {
    std::shared_ptr<http::Client> client = std::make_shared<http::Client>();
    std::string user_agent;
    Duration connect_timeout = std::chrono::seconds(20);
    Duration keepalive_idle = std::chrono::seconds(30);
    int max_redirects = 10;
    // Names resolved to fixed addresses (http::Request::resolve); empty in the program.
    std::vector<std::string> resolve;

    // A request with those settings.
    http::Request request(std::string url, std::string method = "GET") const;
    Task<Result<http::Response>> send(http::Request req) const { return client->send(std::move(req)); }
};

// The fixed values of the retry loop.
struct RetryPolicy {
    Duration timeout = std::chrono::seconds(30);  // to the response head, and between body pieces
    Duration base_delay = std::chrono::seconds(1);
    Duration max_delay = std::chrono::seconds(15);
    std::uint32_t max_attempts = 6;
    // The most bytes an archive may have. An answer that announces more (or, announcing no
    // size, follows a size probe that found more) fails before its body is written; one whose
    // size nobody announced (no Content-Length, no Content-Range total, no size probe) is
    // stopped there: a server that never ends its answer must not fill the disk.
    std::uint64_t size_ceiling = std::uint64_t{2} << 30;
};

// The pause after `counter` consecutive failed attempts: base × 2^(counter−1) (the exponent
// held to 16, the product saturating), at most max_delay.
Duration retry_delay(const RetryPolicy& policy, std::uint32_t counter);

// The file's length, 0 for every failure. Runs on the blocking pool.
Task<std::uint64_t> file_len(std::filesystem::path p);
// The same, on the calling thread.
std::uint64_t file_len_now(const std::filesystem::path& p);

// The first Content-Length header as an unsigned number: visible bytes and tabs only,
// surrounding white space trimmed, an optional "+", digits, no overflow; else none.
std::optional<std::uint64_t> content_length(const http::ResponseHead& head);

// The start and total of a 206 answer's Content-Range ("bytes 1000-1999/5000" gives 1000 and
// 5000, "bytes 1000-1999/*" 1000 and no total); none when unusable.
struct ContentRange {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> total;
    bool operator==(const ContentRange&) const = default;
};
std::optional<ContentRange> parse_content_range(std::string_view value);
// The total of a 416 answer's Content-Range ("bytes */5000" gives 5000); none when unusable.
std::optional<std::uint64_t> parse_unsatisfied_range(std::string_view value);
// An unsigned decimal number: an optional "+", then digits, fitting 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// The text of an HTTP client error: its message, then each cause, joined by ": ".
std::string describe(const Error& e);
// A file-system error as a disk failure: the system's text with its number.
TransferFailure disk(const Error& e);

// What an attempt is given; the loop owns it for the whole download.
struct AttemptContext {
    const HttpClient& client;
    std::string url;
    std::filesystem::path part;
    Duration timeout;
    std::optional<std::uint64_t>& total;  // carried from attempt to attempt
    const ProgressCallback& progress;
    // True once the download is being cancelled: the body stops at the next piece.
    std::function<bool()> stopping;
    // The archive's size as the size probe learned it, for an answer that announces none.
    std::optional<std::uint64_t> size_hint = std::nullopt;
    // The most bytes taken when no size is known at all (RetryPolicy::size_ceiling).
    std::uint64_t size_ceiling = RetryPolicy{}.size_ceiling;
};

// One attempt. Cancelling the awaiting task abandons the request; the part file keeps what
// was written. A size announced (the answer's total, else the size hint) above the ceiling
// fails as a network failure ("the server announced <n> bytes, more than the <m> bytes an
// update may have"), and one that needs more than the part file's file system has free as
// a disk failure ("not enough disk space for the update: ..."), both before the first byte
// is written. The body stops as soon as it passes the size announced: the part file is
// emptied and the attempt is retryable ("received more bytes than the server announced").
// With no size known it stops at the ceiling, the part file emptied, as a network failure
// ("the download passed <n> bytes and no size was announced"). A write that finds the disk
// full removes the part file.
Task<AttemptOutcome> attempt(AttemptContext ctx);

// The retry loop: attempts raced against `cancel`, retryable outcomes retried after
// retry_delay (the counter back at 1 after an attempt that wrote bytes), a Retrying event
// before each pause. The part file's byte count, or the failure.
struct DownloadRequest {
    const HttpClient& client;
    std::string url;
    std::filesystem::path part;
    RetryPolicy policy;
    ProgressCallback progress;
    // The archive's size as the size probe learned it (updater::cached_size_hint).
    std::optional<std::uint64_t> size_hint = std::nullopt;
};
Task<Expected<std::uint64_t, TransferFailure>> download(DownloadRequest req, async::CancelToken cancel);

}  // namespace orvik::updater
