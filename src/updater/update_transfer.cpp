/*
 * Downloads one file over HTTP into a part file that later attempts can resume. `download` repeats
 * `attempt` until one is done, fatal or cancelled, with a growing pause after each retryable
 * outcome. An attempt measures the part file, asks for the bytes after it and lets the client's
 * callbacks drive `Attempt`: `on_head` decides whether to start over, append or stop, and
 * `on_body` writes the pieces. An outcome settled there outranks the request's own result. The
 * resume position is the part file's length, so content that doesn't fit the server's answer is
 * emptied out before the next try.
 */
#include "updater/update_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "core/file.hpp"
#include "core/log.hpp"

namespace orvik::updater {

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib::updater";

// A header value with any other byte is treated by the callers as if the header were absent.
bool visible_or_tab(std::string_view v) {
    for (char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// Rounded to whole seconds for messages: 30 s gives "30" and 1.5 s gives "2".
std::string seconds_text(Duration d) {
    return fmt::format("{}", std::llround(std::chrono::duration<double>(d).count()));
}

// Opens the part file emptied (created when missing), or for appending to what is there.
Result<file::AppendFile> open_part(const std::filesystem::path& p, bool truncate) {
    return file::AppendFile::open(p, {.create = truncate, .truncate = truncate});
}

// An exhausted quota counts as a full disk, since removing the part file gives space back in both
// cases.
bool disk_full(const Error& e) { return e.os_error() == ENOSPC || e.os_error() == EDQUOT; }

// Empties the part file (creating it when missing).
Status empty_part(const std::filesystem::path& p) {
    auto part = open_part(p, true);
    if (!part) return fail(std::move(part.error()));
    return {};
}

// What the answer's head and body did, filled on the HTTP client's transfer thread and read
// by the attempt once the request has ended.
struct Attempt {
    std::filesystem::path part;
    // The part file's length when the attempt began, which is also the offset the range request
    // asks for.
    std::uint64_t existing = 0;
    Duration timeout{};
    std::optional<std::uint64_t> total;
    ProgressCallback progress;
    std::function<bool()> stopping;
    std::optional<std::uint64_t> size_hint;
    std::uint64_t size_ceiling = 0;

    bool head_seen = false;
    std::optional<AttemptOutcome> decided;  // the head (or a failed write) settled the outcome
    file::AppendFile part_file;             // open while the body arrives
    // Where this answer's body starts in the file: 0 for a whole file, the range's start for a
    // resumed one.
    std::uint64_t offset = 0;
    // The file length reached so far, `offset` included, so `written > offset` means this attempt
    // brought new bytes.
    std::uint64_t written = 0;

    // Returning false ends the request, and each such path has set `decided` first, so the attempt
    // knows why it stopped.
    bool on_head(const http::ResponseHead& head) {
        head_seen = true;
        const int status = head.status;
        if (status == 200) {
            // A 200 carries the whole file even when a range was asked for. The total is therefore
            // taken afresh, as nullopt without a usable length, and the body starts at 0.
            total = content_length(head);
            offset = 0;
            // Emptying the part file gives its bytes back.
            if (refuse_size(existing)) return false;
            auto opened = open_part(part, true);
            if (!opened) {
                decided = AttemptOutcome::fatal(disk(opened.error()));
                return false;
            }
            part_file = std::move(*opened);
        } else if (status == 206) {
            std::optional<ContentRange> range;
            if (auto v = head.header("Content-Range"); v && visible_or_tab(*v)) range = parse_content_range(*v);
            // The body may be appended only if it starts exactly where the part file ends;
            // otherwise the file would get a gap or repeated bytes. With 500 bytes kept, "bytes
            // 500-999/1000" fits, while a start of 400 empties the file and the next attempt asks
            // for everything.
            if (!range || range->start != existing) {
                if (auto st = empty_part(part); !st) {
                    decided = AttemptOutcome::fatal(disk(st.error()));
                } else {
                    decided = AttemptOutcome::retryable("the server resumed at an unexpected offset", false);
                }
                return false;
            }
            // A range whose total is "*" leaves the total the attempt began with.
            if (range->total) total = range->total;
            offset = range->start;
            // Nothing is released here because the kept bytes stay: for 1000 announced and 600
            // kept, 400 bytes must be free.
            if (refuse_size(0)) return false;
            // A start of 0 means there was nothing to resume, so the file may not exist yet and
            // has to be opened with creation.
            auto opened = open_part(part, range->start == 0);
            if (!opened) {
                decided = AttemptOutcome::fatal(disk(opened.error()));
                return false;
            }
            part_file = std::move(*opened);
        } else if (status == 416) {
            std::optional<std::uint64_t> full;
            if (auto v = head.header("Content-Range"); v && visible_or_tab(*v)) full = parse_unsatisfied_range(*v);
            if (full && *full == existing) {
                total = full;
                decided = AttemptOutcome::done(existing);
            } else if (auto st = empty_part(part); !st) {
                decided = AttemptOutcome::fatal(disk(st.error()));
            } else {
                decided = AttemptOutcome::retryable("the partial download didn't match the file on the server", false);
            }
            return false;
        } else if ((status >= 500 && status <= 599) || status == 408 || status == 429) {
            // The part file is left alone, so the next attempt resumes from it.
            decided = AttemptOutcome::retryable(fmt::format("the server answered {}", status), false);
            return false;
        } else {
            // Other answers, such as 404, end the download without a retry.
            decided = AttemptOutcome::fatal(TransferFailure::server(static_cast<std::uint16_t>(status)));
            return false;
        }
        // Counting from the offset makes the progress and the size limit refer to the whole file,
        // not to this answer's share.
        written = offset;
        progress(ProgressEvent{written, total});
        return true;
    }

    // The size announced (the answer's total, else the size probe's count) is what the body
    // may fill: more than an update may have, or more than the part file's file system has
    // free for the bytes still to come (with the `released` bytes of a part file about to be
    // emptied), settles the attempt before the part file is touched.
    bool refuse_size(std::uint64_t released) {
        const std::optional<std::uint64_t> announced = total ? total : size_hint;
        // With no size known the head passes, and `on_body` holds the body to the ceiling instead.
        if (!announced) return false;
        if (*announced > size_ceiling) {
            decided = AttemptOutcome::fatal(TransferFailure::network(fmt::format(
                "the server announced {} bytes, more than the {} bytes an update may have", *announced, size_ceiling)));
            return true;
        }
        // The comparison keeps the unsigned subtraction from wrapping when the kept bytes already
        // reach the announced size.
        const std::uint64_t needed = *announced > offset ? *announced - offset : 0;
        auto free = file::free_space(part.has_parent_path() ? part.parent_path() : std::filesystem::path("."));
        if (!free) {
            decided = AttemptOutcome::fatal(disk(free.error()));
            return true;
        }
        // For a restart with 1000 bytes announced, 700 free and 400 in the old part file, 1000 is
        // not above 1100, so the download goes on.
        if (needed > *free + released) {
            decided = AttemptOutcome::fatal(TransferFailure::disk(
                fmt::format("not enough disk space for the update: {} bytes to download, {} bytes free", needed,
                            *free + released)));
            return true;
        }
        return false;
    }

    bool on_body(std::string_view piece) {
        // Cancelling sets no outcome and leaves the bytes written so far in place.
        if (stopping && stopping()) return false;
        // Stopped as soon as the body passes its size, not at its end: an answer that never
        // ends would fill the disk first.
        const std::optional<std::uint64_t> announced = total ? total : size_hint;
        const std::uint64_t limit = announced.value_or(size_ceiling);
        // Tested before the write, so the part file doesn't grow past the limit: with 1000
        // announced and 990 written, a piece of 20 bytes is refused whole.
        if (written + piece.size() > limit) {
            part_file.close();
            if (auto st = empty_part(part); !st) {
                decided = AttemptOutcome::fatal(disk(st.error()));
            } else if (announced) {
                // A body that contradicts its announced size may be a passing fault and is retried
                // from zero. Without any size, passing the ceiling is final.
                decided = AttemptOutcome::retryable("received more bytes than the server announced", false);
            } else {
                decided = AttemptOutcome::fatal(TransferFailure::network(
                    fmt::format("the download passed {} bytes and no size was announced", size_ceiling)));
            }
            return false;
        }
        if (auto st = part_file.write(piece); !st) {
            part_file.close();
            // A full disk keeps nothing of the download: the space goes back at once.
            if (disk_full(st.error())) ::unlink(part.c_str());
            decided = AttemptOutcome::fatal(disk(st.error()));
            return false;
        }
        written += piece.size();
        progress(ProgressEvent{written, total});
        return true;
    }
};

}  // namespace

ProgressReporter::ProgressReporter(std::optional<std::uint64_t> size_hint, Report report, Now now, Duration interval)
    : total_(size_hint), report_(std::move(report)), now_(std::move(now)), interval_(interval) {}

// Thins out progress events and passes retries on at once. Both kinds update the remembered total,
// and an event without a total keeps the earlier one.
void ProgressReporter::operator()(const DownloadEvent& e) {
    const auto now = now_();
    if (const auto* p = std::get_if<ProgressEvent>(&e)) {
        if (p->total) total_ = p->total;
        // The event that completes the file skips the interval, otherwise the last report could
        // stay short of the full size.
        const bool complete = p->total && *p->total == p->downloaded;
        // With an interval of 200 ms, events at 0, 50 and 210 ms give reports for the first and
        // the third.
        if (last_ && now - *last_ < interval_ && !complete) return;
        last_ = now;
        report_(p->downloaded, total_, std::nullopt);
        return;
    }
    const auto& r = std::get<RetryingEvent>(e);
    log::warn(kLogTarget, "update download interrupted — resuming",
              {{"attempt", r.attempt}, {"downloaded", r.downloaded}, {"cause", r.cause}});
    if (r.total) total_ = r.total;
    // Restarting the interval keeps the retry notice visible for a while, because an ordinary
    // progress report carries no retry and would replace it.
    last_ = now;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.delay).count();
    report_(r.downloaded, total_, Retry{r.attempt, static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms)), r.cause});
}

http::Request HttpClient::request(std::string url, std::string method) const {
    http::Request req(std::move(url), std::move(method));
    if (!user_agent.empty()) req.headers.push_back({"User-Agent", user_agent});
    req.connect_timeout = connect_timeout;
    req.keepalive_idle = keepalive_idle;
    req.max_redirects = max_redirects;
    // A mirror's redirect must not make the program a client of this machine's own services
    // (which also keeps these requests off any proxy).
    req.internal_redirects = false;
    req.resolve = resolve;
    return req;
}

// Doubles the pause with each retry in a row, up to the policy's maximum. With a base of 1 s and a
// maximum of 15 s, counters 1 to 5 give 1, 2, 4, 8 and 15 s; counter 0 counts as 1.
Duration retry_delay(const RetryPolicy& policy, std::uint32_t counter) {
    // The exponent stops at 16, a factor of 65536, so a high counter can't shift past the width of
    // the type.
    const std::uint32_t k = std::min<std::uint32_t>(counter == 0 ? 0 : counter - 1, 16);
    const auto base = policy.base_delay.count();
    const auto factor = static_cast<Duration::rep>(1) << k;
    // Dividing the maximum by the factor finds an overflow before the multiplication would cause
    // it; the result is then capped like any other.
    Duration delay =
        base > std::numeric_limits<Duration::rep>::max() / factor ? Duration::max() : Duration(base * factor);
    return std::min(delay, policy.max_delay);
}

// A file that is missing or can't be examined counts as 0 bytes, which makes the next attempt ask
// for the whole file.
std::uint64_t file_len_now(const std::filesystem::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

Task<std::uint64_t> file_len(std::filesystem::path p) {
    const std::uint64_t n = co_await async::run_blocking([&p]() noexcept { return file_len_now(p); });
    co_return n;
}

// Accepts decimal digits with one optional leading plus sign. Empty text, a lone "+", other
// characters and values beyond 64 bits give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as unsigned arithmetic would wrap silently. After
        // 1844674407370955161 a further 5 just fits, while a 6 is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// A value that can't be used gives the same nullopt as a missing header, so the size then counts
// as unknown.
std::optional<std::uint64_t> content_length(const http::ResponseHead& head) {
    auto v = head.header("Content-Length");
    if (!v || !visible_or_tab(*v)) return std::nullopt;
    return parse_u64(trim(*v));
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
    value = trim(value);
    if (!value.starts_with("bytes ")) return std::nullopt;
    value.remove_prefix(6);
    const auto slash = value.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view range = value.substr(0, slash);
    const std::string_view total = trim(value.substr(slash + 1));
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto start = parse_u64(trim(range.substr(0, dash)));
    if (!start || total.empty()) return std::nullopt;
    ContentRange out{*start, std::nullopt};
    if (total != "*") {
        auto t = parse_u64(total);
        if (!t) return std::nullopt;
        out.total = *t;
    }
    return out;
}

std::optional<std::uint64_t> parse_unsatisfied_range(std::string_view value) {
    value = trim(value);
    if (!value.starts_with("bytes */")) return std::nullopt;
    return parse_u64(trim(value.substr(8)));
}

std::string describe(const Error& e) { return e.render(); }

TransferFailure disk(const Error& e) { return TransferFailure::disk(os_text(e)); }

Task<AttemptOutcome> attempt(AttemptContext ctx) {
    // The callbacks share ownership of this state, so it lives as long as the request holds them,
    // even if this coroutine is dropped by a cancel first.
    auto a = std::make_shared<Attempt>();
    a->part = ctx.part;
    a->timeout = ctx.timeout;
    a->total = ctx.total;
    a->progress = ctx.progress;
    a->stopping = ctx.stopping;
    a->size_hint = ctx.size_hint;
    a->size_ceiling = ctx.size_ceiling;
    a->existing = co_await file_len(ctx.part);

    http::Request req = ctx.client.request(ctx.url);
    // An empty part file sends no range, since there is nothing to resume.
    if (a->existing > 0) http::add_range(req, a->existing);
    req.head_timeout = ctx.timeout;
    req.piece_timeout = ctx.timeout;
    req.on_head = [a](const http::ResponseHead& head) { return a->on_head(head); };
    req.on_body = [a](std::string_view piece) { return a->on_body(piece); };

    auto res = co_await ctx.client.send(std::move(req));
    // The request has ended: nothing runs on the transfer thread any more.
    ctx.total = a->total;
    // Comes before the look at `res`, because a callback that stopped the request knows the real
    // cause, while the request's own result would only tell that it was cut off.
    if (a->decided) {
        a->part_file.close();
        co_return std::move(*a->decided);
    }
    if (!res) {
        a->part_file.close();
        const auto limit = http::limit_reached(res.error());
        std::string message = describe(res.error());
        // Running into a time limit gets a plain message in place of the client's error text.
        if (limit == http::Limit::head) message = fmt::format("no response in {}s", seconds_text(ctx.timeout));
        if (limit == http::Limit::piece) message = fmt::format("no data for {}s", seconds_text(ctx.timeout));
        // New bytes in this attempt count as progress, which lets `download` start its count of
        // retries again.
        co_return AttemptOutcome::retryable(std::move(message), a->head_seen && a->written > a->offset);
    }
    if (a->total) {
        // A connection can end without an error and still be short. Only the answer's total is
        // used here, not the size hint, so a wrong hint alone doesn't make a finished file look
        // cut off.
        if (a->written < *a->total) {
            a->part_file.close();
            co_return AttemptOutcome::retryable("the connection closed before the file ended", a->written > a->offset);
        }
        if (a->written > *a->total) {
            a->part_file.close();
            if (auto st = empty_part(ctx.part); !st) co_return AttemptOutcome::fatal(disk(st.error()));
            co_return AttemptOutcome::retryable("received more bytes than the server announced", false);
        }
    }
    // The job holds its own reference to the attempt's state while it runs on the pool.
    auto sync_job = [a] { return a->part_file.sync(); };
    // The bytes are flushed before the attempt reports done, since the caller goes on to verify
    // and rename the file. Flushing can block for long, so it runs on the pool.
    auto synced = co_await async::run_blocking(std::move(sync_job));
    a->part_file.close();
    if (!synced) {
        // A full disk may show itself only at the flush, so the space is given back here as it is
        // after a failed write.
        if (disk_full(synced.error())) ::unlink(ctx.part.c_str());
        co_return AttemptOutcome::fatal(disk(synced.error()));
    }
    co_return AttemptOutcome::done(a->written);
}

Task<Expected<std::uint64_t, TransferFailure>> download(DownloadRequest req, async::CancelToken cancel) {
    std::uint32_t counter = 0;
    std::optional<std::uint64_t> total;
    for (;;) {
        if (cancel.is_cancelled()) co_return std::unexpected(TransferFailure::cancelled());
        AttemptContext ctx{req.client,
                           req.url,
                           req.part,
                           req.policy.timeout,
                           total,
                           req.progress,
                           [cancel] { return cancel.is_cancelled(); },
                           req.size_hint,
                           req.policy.size_ceiling};
        // An empty result means the cancel came before the attempt ended.
        auto outcome = co_await async::until(attempt(std::move(ctx)), cancel.cancelled());
        if (!outcome) co_return std::unexpected(TransferFailure::cancelled());
        switch (outcome->kind) {
            case AttemptOutcome::Kind::done: co_return outcome->bytes;
            case AttemptOutcome::Kind::fatal: co_return std::unexpected(outcome->failure);
            case AttemptOutcome::Kind::retryable: break;
        }
        // Counts failures in a row without new bytes. An attempt that brought some resets the
        // count to 1, so a long download over a poor line can go on as long as it advances.
        counter = outcome->progressed ? 1 : counter + 1;
        // With a limit of 6, the seventh fruitless failure in a row ends the download. It is
        // reported as a network failure with the last message, even if that was a server's 503.
        if (counter > req.policy.max_attempts) co_return std::unexpected(TransferFailure::network(outcome->message));
        const Duration delay = retry_delay(req.policy, counter);
        // Read again after the attempt, which may have added to the part file or emptied it.
        const std::uint64_t downloaded = co_await file_len(req.part);
        req.progress(RetryingEvent{total, outcome->message, delay, downloaded, counter});
        // A cancel cuts the pause short instead of waiting for it to run out.
        if (!co_await async::until(async::sleep(delay), cancel.cancelled())) {
            co_return std::unexpected(TransferFailure::cancelled());
        }
    }
}

}  // namespace orvik::updater
