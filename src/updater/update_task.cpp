/*
 * Carries an update download from the page's command to a verified archive. `download_update`
 * claims the single job slot, gathers what the transfer needs and answers once the task is
 * spawned; `run_download` then fills the part file, checks its signature and renames it. The slot
 * and the task share one `Cancel` object, so code that reaches the slot can stop the transfer.
 * Errors before the spawn go back as the command's answer, failures after it go into the status.
 */
#include "updater/update_task.hpp"

#include "core/file.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "updater/update_verify.hpp"

namespace orvik::updater {

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib::updater";

void clear_job() { end_job(); }

// The release's address is outside input: only http and https are fetched.
bool web_address(std::string_view url) {
    const auto parsed = net::parse_url(url);
    return parsed && (parsed->scheme == "http" || parsed->scheme == "https") && !parsed->host.empty();
}

}  // namespace

RetryPolicy& download_policy() {
    static RetryPolicy policy;
    return policy;
}

async::Task<PageResult<void>> download_update(AppHandle app) {
    auto cancel = std::make_shared<Cancel>();
    {
        // Checking and claiming happen under one lock, so of two simultaneous calls just one goes
        // on. The block ends before the first `co_await`, because a lock held across a suspension
        // would keep other users of the slot waiting and could be released on another thread.
        auto job = lock(JOB);
        if (*job) co_return PageResult<void>{};
        *job = cancel;
    }
    // From here every path that starts no task empties the slot again.
    auto release = co_await pending_update(app);
    if (!release) {
        clear_job();
        co_return std::unexpected(std::move(release.error()));
    }
    const std::string version = release->version;
    auto dir = updates_dir(app);
    if (!dir) {
        fail(app, version, FailureStage::Download, FailureKind::Disk, dir.error(), 0, std::nullopt);
        clear_job();
        co_return std::unexpected(std::move(dir.error()));
    }
    const CacheMeta meta = cache_meta(*release);
    auto paths = prepare(*dir, meta);
    if (!paths) {
        std::string text = fmt::format("couldn't prepare the download folder: {}", disk(paths.error()).message);
        fail(app, version, FailureStage::Download, FailureKind::Disk, text, 0, std::nullopt);
        clear_job();
        co_return std::unexpected(std::move(text));
    }
    const CacheState state = cached(*dir, meta);
    auto key = release_pubkey(app);
    // A failure here is told through the answer alone, with no failure status. The step comes
    // before the test for a complete archive, so even that case needs the key.
    if (!key) {
        clear_job();
        co_return std::unexpected(std::move(key.error()));
    }
    if (std::holds_alternative<Complete>(state)) {
        clear_job();
        set_status(app, Ready{version});
        co_return PageResult<void>{};
    }
    std::uint64_t downloaded = 0;
    if (const auto* partial = std::get_if<Partial>(&state)) downloaded = partial->bytes;
    // A resumed download shows its kept bytes from the start: with 4000 bytes in the part file the
    // status begins at 4000, not 0.
    set_status(app, Downloading{version, downloaded, cached_size_hint(release->download_url), std::nullopt});
    start_download(app, std::move(*release), std::move(*paths), std::move(*key), std::move(cancel));
    co_return PageResult<void>{};
}

void start_download(AppHandle app, Release release, CacheFiles paths, std::string key, std::shared_ptr<Cancel> cancel) {
    // The lambda captures nothing and takes everything by value, because parameters are moved into
    // the coroutine's frame while captures would die with the closure when this function returns.
    auto task = [](AppHandle a, Release r, CacheFiles p, std::string k,
                   std::shared_ptr<Cancel> c) -> async::Task<void> {
        try {
            co_await run_download(std::move(a), std::move(r), std::move(p), std::move(k), std::move(c));
        } catch (...) {
            // Without this a throw would leave the slot taken, and later download commands would
            // return at once without starting anything.
            clear_job();
            throw;
        }
        clear_job();
    };
    async::spawn(async::Runtime::global(),
                 task(std::move(app), std::move(release), std::move(paths), std::move(key), std::move(cancel)),
                 "update download");
}

async::Task<void> run_download(AppHandle app, Release release, CacheFiles paths, std::string key,
                               std::shared_ptr<Cancel> cancel) {
    const std::string version = release.version;
    const std::string url = release.download_url;
    auto client = http_client();
    if (!client) {
        fail(app, version, FailureStage::Download, FailureKind::Network, client.error(), 0, std::nullopt);
        co_return;
    }
    if (!web_address(url)) {
        fail(app, version, FailureStage::Download, FailureKind::Network,
             fmt::format("refusing to download from {:?}: only http and https addresses are fetched", url), 0,
             cached_size_hint(url));
        co_return;
    }
    log::info(kLogTarget, "update download started", {{"version", version}, {"url", url}});
    const auto start = async::Clock::now();
    // The callback runs on the client's transfer thread while an attempt streams and on the
    // task between attempts; the two never overlap (an attempt has ended before its retry).
    auto reporter = std::make_shared<ProgressReporter>(
        cached_size_hint(url), [app, version](std::uint64_t downloaded, std::optional<std::uint64_t> total,
                                              std::optional<ProgressReporter::Retry> retry) {
            std::optional<Retry> r;
            if (retry) r = Retry{retry->attempt, retry->delay_ms, std::move(retry->cause)};
            set_status(app, Downloading{version, downloaded, total, std::move(r)});
        });
    DownloadRequest request{*client,
                            url,
                            paths.part,
                            download_policy(),
                            [reporter](const DownloadEvent& e) { (*reporter)(e); },
                            cached_size_hint(url)};
    auto result = co_await download(std::move(request), cancel->token());
    // Evaluated at the moment of use, so a failure carries the last total the reporter learned, or
    // the size hint when no answer gave one.
    auto total = [&reporter] { return reporter->total(); };

    if (!result) {
        using K = TransferFailure::Kind;
        const auto& f = result.error();
        // Measured now and not taken from the progress, because an attempt may have emptied or
        // removed the part file before it failed.
        const std::uint64_t on_disk = file_len_now(paths.part);
        switch (f.kind) {
            // Cancelling is no failure: the status returns to Idle and the part file is left for a
            // later download to resume.
            case K::cancelled:
                log::info(kLogTarget, "update download cancelled", {{"version", version}, {"kept", on_disk}});
                set_status(app, Idle{});
                break;
            case K::network:
                fail(app, version, FailureStage::Download, FailureKind::Network, f.message, on_disk, total());
                break;
            case K::server:
                fail(app, version, FailureStage::Download, FailureKind::Server,
                     fmt::format("the release server answered {}", f.status), on_disk, total());
                break;
            case K::disk:
                fail(app, version, FailureStage::Download, FailureKind::Disk, f.message, on_disk, total());
                break;
        }
        co_return;
    }

    const std::uint64_t size = *result;
    log::info(kLogTarget, "update downloaded — checking signature",
              {{"version", version}, {"size", size}, {"elapsed", async::format_duration(async::Clock::now() - start)}});
    set_status(app, Verifying{version});
    std::optional<std::string> problem;
    try {
        // The job borrows this coroutine's locals by reference, which works because the coroutine
        // stays suspended, with its frame alive, until the job has ended.
        problem = co_await async::run_blocking([&paths, &release, &key]() -> std::optional<std::string> {
            auto checked = verify_file(paths.part, release.signature, key);
            if (checked) return std::nullopt;
            return std::move(checked.error());
        });
    } catch (const std::exception& e) {
        // A check that throws counts as a failed one, so the file can't reach the rename below.
        problem = std::string(e.what());
    }
    // A rejected file can't stay. It already has the server's full length, so a resume would ask
    // for bytes past its end, take the 416 answer as done and fail the same check again.
    if (problem) {
        log::error(kLogTarget, "downloaded update failed its signature check",
                   {{"version", version}, {"detail", *problem}});
        (void)file::remove_file(paths.part);  // a part file that is already gone is as good
        fail(app, version, FailureStage::Download, FailureKind::Signature, *problem, 0, total());
        co_return;
    }
    // The part file takes the archive's name only after the check has passed. If the rename fails,
    // the length still on disk goes into the failure.
    if (auto moved = file::rename_file(paths.part, paths.archive); !moved) {
        fail(app, version, FailureStage::Download, FailureKind::Disk, disk(moved.error()).message,
             file_len_now(paths.part), total());
        co_return;
    }
    log::info(kLogTarget, "update ready to install", {{"version", version}});
    set_status(app, Ready{version});
}

}  // namespace orvik::updater
