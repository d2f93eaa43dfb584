#pragma once
// The update check (the page's `check_for_update`) and what the rest of the updater shares
// with it: the updater's HTTP client, the update cache folder, the kept release
// (updater::PENDING), the archive-size probe with its one-entry memory, and the answer.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "shell/app_handle.hpp"
#include "updater/update_cache.hpp"
#include "updater/update_manifest.hpp"
#include "updater/update_transfer.hpp"
#include "updater/updater.hpp"

namespace orvik::updater {

// The answer of check_for_update.
struct UpdateInfo {
    bool available = false;
    std::optional<std::string> version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> date;
    std::optional<std::uint64_t> size;
    std::uint64_t downloaded = 0;
    bool operator==(const UpdateInfo&) const = default;
};
// {"available":..,"version":..,"current_version":..,"notes":..,"date":..,"size":..,"downloaded":..}
json::Value to_json(const UpdateInfo& info);

// The release last found by a check. Readers copy it under the lock and release the lock at
// once; the lock is never held across a request.
extern async::Locked<std::optional<Release>> PENDING;

// The last archive size learned by the size probe, and the URL it was learned for.
extern Slot<std::optional<std::pair<std::string, std::uint64_t>>> SIZE_HINT;

// Limits of the check's requests; tests shorten them for the steps made to hang.
struct CheckLimits {
    async::Duration size_probe = std::chrono::seconds(5);
    // A silent update service would otherwise hold this check, and every later one, for ever.
    async::Duration manifest_request = std::chrono::seconds(30);
};
CheckLimits& check_limits();

// The updater's HTTP client: User-Agent "orvik-desktop/<version>", 20 s connect limit, TCP
// keep-alive after 30 s idle, no proxy, up to 10 redirects (http and https only, none from a
// server outside this machine into it or its network). A new one per call.
PageResult<HttpClient> http_client();

// The user's cache folder of the application joined with "updates"; nothing is created.
// Error: "couldn't resolve the app cache folder: <why>".
PageResult<std::filesystem::path> updates_dir(const AppHandle& app);

// The cache meta of a release: its version, download URL and signature, copied.
CacheMeta cache_meta(const Release& r);

// The manifest check set up from the application configuration (endpoints, running version,
// package type). Error: the facility's text ("Updater does not have any endpoints set.").
PageResult<Facility> facility(const AppHandle& app);
// The running version (the configuration's, config::kVersion in the program) rendered as a
// semantic version.
std::string current_version(const AppHandle& app);

// The archive size: remembered for the URL, else from a HEAD request (at most 5 s). None on
// any failure; only a success is remembered.
async::Task<std::optional<std::uint64_t>> size_hint(std::string url);
// The remembered size for exactly this URL. No file, no network.
std::optional<std::uint64_t> cached_size_hint(std::string_view url);

// The answer for an offered release: its size and the bytes already cached; sets Ready when
// the archive is complete, the status is Idle and no job is registered.
async::Task<UpdateInfo> info_for(AppHandle app, Release release, std::string current);

// The command: an UpdateInfo, or the error text.
async::Task<PageResult<UpdateInfo>> check_for_update(AppHandle app);

// The kept release, or one found by a check of its own (then kept). Errors: the check's
// text, or "no update is available".
async::Task<PageResult<Release>> pending_update(AppHandle app);

}  // namespace orvik::updater
