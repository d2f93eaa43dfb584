/*
 * Installs a downloaded release, either at once for the page or, when it was staged, during the
 * next start. stage_update stores just the version; install_staged later compares it with the
 * running version and with the service's current offer. Both install paths find the archive
 * through the cache, read it into memory, verify those bytes and pass the same buffer to install.
 * After a success they empty the cache and relaunch. The installing flag lets one page install run
 * at a time and stays set once one has succeeded.
 */
#include "updater/update_install.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <variant>

#include "core/file.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/app_context.hpp"
#include "shell/semver.hpp"
#include "updater/testing.hpp"
#include "updater/update_cache.hpp"
#include "updater/update_check.hpp"
#include "updater/update_settings.hpp"
#include "updater/update_verify.hpp"
#include "updater/updater.hpp"

namespace orvik::updater {

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib::updater";
constexpr std::string_view kAlreadyInstalling = "the update is already being installed";

std::mutex hooks_mutex;
InstallHooks hooks;
// Set while an install runs, and after a successful one until the process ends.
std::atomic<bool> installing{false};

// Returns a copy so that a hook runs without the mutex held; a hook that called set_install_hooks
// under it would lock the same mutex twice.
InstallHooks current_hooks() {
    std::lock_guard lock(hooks_mutex);
    return hooks;
}

Target target_of(const InstallHooks& h) { return h.target ? *h.target : detect(); }

bool job_registered() { return static_cast<bool>(*lock(JOB)); }

// Version, URL and signature must all match the stored meta. If the service announces the same
// version with a new signature, the cached archive no longer counts as complete.
bool complete(const std::filesystem::path& dir, const Release& release) {
    return std::holds_alternative<Complete>(cached(dir, cache_meta(release)));
}

struct StepFailure {
    FailureKind kind;
    std::string detail;
};

using Archive = std::shared_ptr<const std::string>;

// Reads the archive once and checks those bytes; a signature that doesn't match removes the
// archive. Blocking.
Expected<Archive, StepFailure> read_verified(const std::filesystem::path& archive, const std::string& signature,
                                             const std::string& pubkey) {
    auto text = file::read(archive);
    if (!text) return std::unexpected(StepFailure{FailureKind::Disk, os_text(text.error())});
    // The buffer that passes the check is the one handed to install, so a change to the file after
    // this read can't reach the installed program.
    auto bytes = std::make_shared<const std::string>(std::move(*text));
    // If the archive stayed, cached would go on reporting it as Complete and every retry would
    // fail on the same bytes.
    if (auto ok = verify_bytes(text::bytes_of(*bytes), signature, pubkey); !ok) {
        (void)file::remove_file(archive);
        return std::unexpected(StepFailure{FailureKind::Signature, std::move(ok.error())});
    }
    return bytes;
}

}  // namespace

void set_install_hooks(InstallHooks h) {
    std::lock_guard lock(hooks_mutex);
    hooks = std::move(h);
}

void reset_install_hooks() {
    {
        std::lock_guard lock(hooks_mutex);
        hooks = {};
    }
    installing = false;
}

async::Task<PageResult<std::string>> stage_update(AppHandle app) {
    if (job_registered()) co_return std::unexpected(std::string("the update is still downloading"));
    auto release = co_await pending_update(app);
    if (!release) co_return std::unexpected(std::move(release.error()));
    auto dir = updates_dir(app);
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    if (!complete(*dir, *release)) co_return std::unexpected(std::string("the update hasn't been downloaded yet"));
    // The archive stays in the cache. Its signature isn't checked here but at the next start,
    // right before the install.
    auto staged = settings::set_staged(app, release->version);
    if (!staged) co_return std::unexpected(staged.error().outer());
    log::info(kLogTarget, "update staged for the next start", {{"version", release->version}});
    co_return release->version;
}

async::Task<PageResult<void>> install_update(AppHandle app) {
    // Refused before anything is looked at: after a successful install the cache is empty,
    // and its test would set the status to Idle over Installing.
    if (installing.load()) co_return std::unexpected(std::string(kAlreadyInstalling));
    if (job_registered()) co_return std::unexpected(std::string("the update is still downloading"));
    auto release = co_await pending_update(app);
    if (!release) co_return std::unexpected(std::move(release.error()));
    auto dir = updates_dir(app);
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    if (!complete(*dir, *release)) {
        // The status may still say Ready although the archive is gone or belongs to another
        // release; Idle takes that back.
        set_status(app, Idle{});
        co_return std::unexpected(std::string("the update hasn't been downloaded yet"));
    }
    const auto files = CacheFiles::make(*dir, release->version);
    // Fetched before the installing flag is taken, so this early return has no flag to clear. The
    // flag is tested again below because two calls can both pass the first test and then wait in
    // pending_update.
    auto pubkey = release_pubkey(app);
    if (!pubkey) co_return std::unexpected(std::move(pubkey.error()));
    // Two installs at once would write one image over the other.
    if (installing.exchange(true)) co_return std::unexpected(std::string(kAlreadyInstalling));

    set_status(app, Installing{release->version});
    log::info(kLogTarget, "installing update", {{"version", release->version}});

    const InstallHooks h = current_hooks();
    std::optional<StepFailure> failure;
    // Exceptions become failures here. One that escaped would leave the flag set and the status at
    // Installing, and later installs would be refused until the process ends.
    try {
        // The step owns copies of the path, signature and key, so it doesn't depend on this
        // coroutine's locals while it runs elsewhere.
        auto step = [archive = files.archive, signature = release->signature, key = *pubkey] {
            return read_verified(archive, signature, key);
        };
        auto read = co_await async::run_blocking(std::move(step));
        if (!read) {
            failure = std::move(read.error());
        } else {
            auto pending = install(target_of(h), std::move(*read));
            auto installed = co_await std::move(pending);
            if (!installed) failure = StepFailure{FailureKind::Install, std::move(installed.error())};
        }
    } catch (const std::exception& e) {
        failure = StepFailure{FailureKind::Install, e.what()};
    }

    if (failure) {
        // Cleared before the failure is reported, so that a retry made in response isn't refused.
        installing = false;
        // A bad signature has already removed the archive, which gives 0; when install itself
        // fails on a 5000-byte archive, 5000 is reported and the file is there for a retry.
        const std::uint64_t downloaded = file::length(files.archive).value_or(0);
        fail(app, release->version, FailureStage::Install, failure->kind, failure->detail, downloaded, std::nullopt);
        co_return std::unexpected(std::move(failure->detail));
    }

    clear(*dir);
    log::info(kLogTarget, "update installed — relaunching", {{"version", release->version}});
    // The restart is queued because this coroutine may be running on another thread. The queued
    // call holds its own copy of app, since it can run after this frame is gone.
    if (h.relaunch)
        h.relaunch(app);
    else
        app.run_on_main_thread([app] { app.restart(); });
    co_return PageResult<void>{};
}

// Holds up the start until it is done and reports through the log, not the status. A timeout, a
// failed check, or a cache folder or key that can't be had leaves the flag for the next start. A
// superseded release, a missing or unreadable archive, a bad signature or a failed install drops
// it.
void install_staged(const AppHandle& app) {
    const settings::UpdateSettings saved = settings::read(app);
    if (!saved.staged) return;
    const std::string staged = *saved.staged;
    const auto drop = [&] { (void)settings::set_staged(app, std::nullopt); };

    // A staged release that is not newer than the running program could never be offered
    // again: every start would wait for the server for nothing.
    const std::string running = current_version(app);
    const auto staged_version = shell::Version::parse(staged);
    const auto running_version = shell::Version::parse(running);
    // With 1.3.0 running, a staged 1.3.0 or 1.2.9 is dropped and 1.4.0 goes on. Staged text that
    // doesn't parse is dropped too. If the running version doesn't parse, nothing can be compared
    // and the service's answer decides.
    if (running_version && (!staged_version || *staged_version <= *running_version)) {
        log::info(kLogTarget, "staged update is not newer than this version — dropping the flag",
                  {{"staged", staged}, {"running", running}});
        drop();
        return;
    }

    const InstallHooks h = current_hooks();
    auto& rt = async::Runtime::global();
    // An empty outer optional means the time limit passed; the inner result is the check's own
    // success or error.
    std::optional<PageResult<Release>> checked;
    try {
        // The limit here is 5 s by default, well under the 30 s a manifest request may take, so a
        // silent service delays the start only briefly.
        checked = async::block_on(rt, async::with_timeout(pending_update(app), h.staged_check_limit));
    } catch (const std::exception& e) {
        checked = std::unexpected(std::string(e.what()));
    }
    if (!checked) {
        log::warn(kLogTarget, "staged update: manifest check timed out — trying again next start");
        return;
    }
    if (!*checked) {
        log::warn(kLogTarget, "staged update: manifest check failed — trying again next start",
                  {{"err", checked->error()}});
        return;
    }
    const Release& release = **checked;
    // The texts must be equal. With 1.4.0 staged and 1.4.1 announced, the flag goes and
    // pending_update has already kept 1.4.1 for the page.
    if (release.version != staged) {
        log::info(kLogTarget, "staged update superseded — dropping the flag and offering the new one",
                  {{"staged", staged}, {"announced", release.version}});
        drop();
        return;
    }
    auto dir = updates_dir(app);
    if (!dir) return;
    if (!complete(*dir, release)) {
        log::warn(kLogTarget, "staged update: the archive is gone — dropping the flag", {{"version", staged}});
        drop();
        return;
    }
    // The staged text equals release.version by now, so these are the paths that complete has just
    // looked at.
    const auto files = CacheFiles::make(*dir, staged);
    auto pubkey = release_pubkey(app);
    if (!pubkey) return;
    auto text = file::read(files.archive);
    if (!text) {
        log::warn(kLogTarget, "staged update: the archive could not be read — dropping the flag",
                  {{"version", staged}});
        drop();
        return;
    }
    // The same read-once order as in read_verified, done in place because this function may block
    // its thread.
    auto bytes = std::make_shared<const std::string>(std::move(*text));
    if (auto ok = verify_bytes(text::bytes_of(*bytes), release.signature, *pubkey); !ok) {
        log::error(kLogTarget, "staged update: signature check failed — discarding it",
                   {{"version", staged}, {"detail", ok.error()}});
        (void)file::remove_file(files.archive);
        drop();
        return;
    }
    log::info(kLogTarget, "installing the staged update before boot", {{"version", staged}});
    PageResult<void> installed;
    try {
        installed = async::block_on(rt, install(target_of(h), std::move(bytes)));
    } catch (const std::exception& e) {
        installed = std::unexpected(std::string(e.what()));
    }
    if (!installed) {
        log::error(kLogTarget, "staged update: install failed — leaving it to the card",
                   {{"version", staged}, {"err", installed.error()}});
        // The archive stays in the cache, so a later check can set Ready and the page can try
        // again. Without the flag, the next start doesn't repeat an install that has just failed.
        drop();
        return;
    }
    // Cache and flag are dealt with before the relaunch, because code after a restart may not run.
    clear(*dir);
    drop();
    log::info(kLogTarget, "staged update installed — relaunching", {{"version", staged}});
    if (h.relaunch)
        h.relaunch(app);
    else
        app.restart();
}

}  // namespace orvik::updater
