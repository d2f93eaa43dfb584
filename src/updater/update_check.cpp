/*
 * Asks the update service for a newer release, keeps the one found and describes it with its size
 * and the bytes already cached. check_for_update answers from the kept release while a download or
 * install is under way, and asks the service otherwise; pending_update hands the same kept release
 * to the staging and install steps. info_for combines a release with the cache state and may move
 * the status from Idle to Ready. The kept release and the remembered size are shared between
 * calls, and neither lock is held while a request runs.
 */
#include "updater/update_check.hpp"

#include "config/manifest.hpp"
#include "core/log.hpp"
#include "shell/app_context.hpp"
#include "updater/testing.hpp"
#include "updater/update_installer.hpp"

namespace orvik::updater {

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib::updater";

UpdateInfo nothing_offered(std::string current) {
    UpdateInfo info;
    info.current_version = std::move(current);
    return info;
}

// The probe's Content-Length: visible bytes and tabs only, read as it stands (no trimming).
std::optional<std::uint64_t> probe_length(const http::ResponseHead& head) {
    auto v = head.header("Content-Length");
    if (!v) return std::nullopt;
    for (char ch : *v) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    return parse_u64(*v);
}

// Verifying, Ready and Installing hold the kept release; a running download shows through
// the job slot.
bool busy_status() {
    // One copy serves all three tests, so a change on another thread can't make them disagree.
    const UpdateStatus s = status();
    return std::holds_alternative<Verifying>(s) || std::holds_alternative<Ready>(s) ||
           std::holds_alternative<Installing>(s);
}

// The lock ends with this expression, so the answer may be out of date when it is used. Code that
// must rely on it holds the slot itself, as check_for_update does around clear.
bool job_registered() { return static_cast<bool>(*lock(JOB)); }

async::Task<std::optional<Release>> kept_release() {
    auto guard = co_await PENDING.lock();
    co_return *guard;
}

async::Task<void> keep_release(std::optional<Release> r) {
    auto guard = co_await PENDING.lock();
    *guard = std::move(r);
}

}  // namespace

async::Locked<std::optional<Release>> PENDING;
Slot<std::optional<std::pair<std::string, std::uint64_t>>> SIZE_HINT;

CheckLimits& check_limits() {
    static CheckLimits limits;
    return limits;
}

json::Value to_json(const UpdateInfo& info) {
    json::Value v = json::Value::object();
    v["available"] = info.available;
    v["version"] = json::optional_value(info.version);
    v["current_version"] = info.current_version;
    v["notes"] = json::optional_value(info.notes);
    v["date"] = json::optional_value(info.date);
    v["size"] = json::optional_value(info.size);
    v["downloaded"] = info.downloaded;
    return v;
}

PageResult<HttpClient> http_client() {
    HttpClient c;
    c.user_agent = fmt::format("{}/{}", config::kPackageName, config::kVersion);
    return c;
}

PageResult<std::filesystem::path> updates_dir(const AppHandle& app) {
    auto dir = app.path().app_cache_dir();
    if (!dir) return for_page(dir.error().context("couldn't resolve the app cache folder"));
    return *dir / "updates";
}

CacheMeta cache_meta(const Release& r) { return {r.version, r.download_url, r.signature}; }

// Has no error path: without a context the built-in version stands in, and text that doesn't parse
// is returned as it is. facility refuses in both cases, since its check needs a parsed version.
std::string current_version(const AppHandle& app) {
    const shell::AppContext* ctx = app.context();
    const std::string text = ctx ? ctx->config.version : std::string(config::kVersion);
    auto v = shell::Version::parse(text);
    return v ? v->to_string() : text;
}

PageResult<Facility> facility(const AppHandle& app) {
    const shell::AppContext* ctx = app.context();
    if (!ctx) return std::unexpected(std::string("the application configuration is not available"));
    auto running = shell::Version::parse(ctx->config.version);
    if (!running) return for_page(running.error());
    json::Value settings = json::Value::object();
    // Without an "updater" section the settings stay an empty object, and from_config decides what
    // that means.
    if (auto it = ctx->config.plugins.find("updater"); it != ctx->config.plugins.end()) settings = *it;
    Facility::Options options;
    options.package_type = package_type();
    options.request_limit = check_limits().manifest_request;
    auto f = Facility::from_config(settings, std::move(*running), std::move(options));
    if (!f) return for_page(f.error());
    return std::move(*f);
}

std::optional<std::uint64_t> cached_size_hint(std::string_view url) {
    auto slot = lock(SIZE_HINT);
    if (*slot && (*slot)->first == url) return (*slot)->second;
    return std::nullopt;
}

// The slot isn't locked during the request, so two calls may probe at once and the later success
// replaces the earlier one. With a single entry, a size learned for a second URL pushes out the
// first.
async::Task<std::optional<std::uint64_t>> size_hint(std::string url) {
    if (auto known = cached_size_hint(url)) co_return known;
    auto client = http_client();
    if (!client) co_return std::nullopt;
    http::Request req = client->request(url, "HEAD");
    // One limit covers both the wait for the head and the whole exchange, so a silent server holds
    // up the answer for 5 s by default and then the size is simply left out.
    req.head_timeout = check_limits().size_probe;
    req.total_timeout = check_limits().size_probe;
    auto res = co_await client->send(std::move(req));
    if (!res || res->status < 200 || res->status > 299) co_return std::nullopt;
    auto n = probe_length(*res);
    if (!n) co_return std::nullopt;
    *lock(SIZE_HINT) = std::pair{url, *n};
    co_return n;
}

// The parameters are taken by value because the coroutine may be suspended in the probe after the
// caller's own objects are gone.
async::Task<UpdateInfo> info_for(AppHandle app, Release release, std::string current) {
    UpdateInfo info;
    info.available = true;
    info.version = release.version;
    info.current_version = std::move(current);
    info.notes = release.notes;
    if (release.date) info.date = format_date(*release.date);

    CacheState state = Empty{};
    if (auto dir = updates_dir(app)) state = cached(*dir, cache_meta(release));
    if (const auto* complete = std::get_if<Complete>(&state)) {
        info.size = complete->bytes;
        info.downloaded = complete->bytes;
        // Covers an archive left in the cache while the status is still Idle. With another status
        // or a registered job, Ready could overwrite a state that is still in progress, such as
        // Installing.
        if (std::holds_alternative<Idle>(status()) && !job_registered()) set_status(app, Ready{release.version});
        co_return info;
    }
    // With 4000 bytes cached and a probe answering 10000, the page gets downloaded 4000 and size
    // 10000. If the probe fails, downloaded is still 4000 and size is null.
    if (const auto* partial = std::get_if<Partial>(&state)) info.downloaded = partial->bytes;
    info.size = co_await size_hint(release.download_url);
    co_return info;
}

async::Task<PageResult<UpdateInfo>> check_for_update(AppHandle app) {
    const std::string current = current_version(app);

    const bool busy = job_registered() || busy_status();
    if (busy) {
        // Asking the service now could replace the release that the running job or install relies
        // on. If nothing is kept, the check goes on to the service even though the updater is
        // busy.
        if (auto kept = co_await kept_release()) {
            UpdateInfo info = co_await info_for(app, std::move(*kept), current);
            co_return info;
        }
    }

    auto f = facility(app);
    if (!f) co_return std::unexpected(std::move(f.error()));
    auto found = co_await f->check();
    if (!found) {
        log::error(kLogTarget, "updater check failed", {{"err", fmt::format("{:?}", found.error().render())}});
        co_return for_page(found.error());
    }
    if (!*found) {
        log::info(kLogTarget, "no update available");
        // A download may have been registered while the request was in flight: look again,
        // and keep everything it relies on.
        if (!busy && !job_registered() && !busy_status()) {
            co_await keep_release(std::nullopt);
            if (auto dir = updates_dir(app)) {
                // Under the job slot, so that a download registered meanwhile prepares its
                // folder only after this.
                auto job = lock(JOB);
                if (!*job) clear(*dir);
            }
            // This also replaces a Failed status left by a release that is no longer offered.
            set_status(app, Idle{});
        }
        co_return nothing_offered(current);
    }

    Release release = std::move(**found);
    log::info(kLogTarget, "update available", {{"version", release.version}});
    const UpdateStatus before = status();
    // A failure of the same version stays visible. One of another version is dropped before
    // info_for runs, because that sets Ready just from Idle: after Failed for 1.2.0, an offered
    // 1.3.0 with a complete archive goes to Idle and then to Ready.
    if (const auto* failed = std::get_if<Failed>(&before); failed && failed->version != release.version) {
        set_status(app, Idle{});
    }
    UpdateInfo info = co_await info_for(app, release, current);
    // Kept after the answer is built, so pending_update may still return the earlier release while
    // the size probe runs. info_for was given a copy, which is why the value can be moved here.
    co_await keep_release(std::move(release));
    co_return info;
}

async::Task<PageResult<Release>> pending_update(AppHandle app) {
    // A kept release is returned without asking the service, so it can be older than what the
    // service offers now.
    if (auto kept = co_await kept_release()) co_return std::move(*kept);
    auto f = facility(app);
    if (!f) co_return std::unexpected(std::move(f.error()));
    auto found = co_await f->check();
    if (!found) co_return for_page(found.error());
    if (!*found) co_return std::unexpected(std::string("no update is available"));
    // Stored as a copy, because the next line moves the same value out as the answer.
    co_await keep_release(**found);
    co_return std::move(**found);
}

void reset_check_for_tests() {
    // A plain function can't await the lock; if somebody holds it, the kept release stays.
    if (auto guard = PENDING.try_lock()) (*guard)->reset();
    lock(SIZE_HINT)->reset();
}

}  // namespace orvik::updater
