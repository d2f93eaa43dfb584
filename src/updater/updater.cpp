#include "updater/updater.hpp"

#include <atomic>

#include "core/log.hpp"
#include "updater/testing.hpp"

namespace orvik::updater {

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib::updater";

// The sequence number of the stored status, written under STATUS's lock.
std::atomic<std::uint64_t> latest_seq{0};
// Serialises announcements, so they are queued to the pages in the order of their stores.
std::mutex announce_mutex;
// Called between the store and the announcement; tests only.
std::atomic<StoreHook> store_hook{nullptr};

// Sent to (it carries no value) each time the job slot is emptied. Never destroyed: a waiter
// may still hold it while the process ends.
async::Watch<std::monostate>& job_ends() {
    static auto* watch = new async::Watch<std::monostate>();
    return *watch;
}

}  // namespace

Slot<StoredStatus> STATUS;
Slot<std::shared_ptr<Cancel>> JOB;

std::string_view json_name(FailureKind k) {
    switch (k) {
        case FailureKind::Network: return "network";
        case FailureKind::Server: return "server";
        case FailureKind::Disk: return "disk";
        case FailureKind::Signature: return "signature";
        case FailureKind::Install: return "install";
    }
    return "install";
}

std::string_view json_name(FailureStage s) { return s == FailureStage::Download ? "download" : "install"; }

std::string_view variant_name(FailureKind k) {
    switch (k) {
        case FailureKind::Network: return "Network";
        case FailureKind::Server: return "Server";
        case FailureKind::Disk: return "Disk";
        case FailureKind::Signature: return "Signature";
        case FailureKind::Install: return "Install";
    }
    return "Install";
}

std::string_view variant_name(FailureStage s) { return s == FailureStage::Download ? "Download" : "Install"; }

json::Value to_json(const Retry& r) {
    json::Value v = json::Value::object();
    v["attempt"] = r.attempt;
    v["delay_ms"] = r.delay_ms;
    v["cause"] = r.cause;
    return v;
}

json::Value to_json(const UpdateStatus& s) {
    json::Value v = json::Value::object();
    std::visit(
        [&v](const auto& st) {
            using T = std::decay_t<decltype(st)>;
            if constexpr (std::is_same_v<T, Idle>) {
                v["phase"] = "idle";
            } else if constexpr (std::is_same_v<T, Downloading>) {
                v["phase"] = "downloading";
                v["version"] = st.version;
                v["downloaded"] = st.downloaded;
                v["total"] = json::optional_value(st.total);
                v["retry"] = st.retry ? to_json(*st.retry) : json::Value(nullptr);
            } else if constexpr (std::is_same_v<T, Verifying>) {
                v["phase"] = "verifying";
                v["version"] = st.version;
            } else if constexpr (std::is_same_v<T, Ready>) {
                v["phase"] = "ready";
                v["version"] = st.version;
            } else if constexpr (std::is_same_v<T, Installing>) {
                v["phase"] = "installing";
                v["version"] = st.version;
            } else {
                v["phase"] = "failed";
                v["version"] = st.version;
                v["stage"] = json_name(st.stage);
                v["kind"] = json_name(st.kind);
                v["detail"] = st.detail;
                v["downloaded"] = st.downloaded;
                v["total"] = json::optional_value(st.total);
            }
        },
        s);
    return v;
}

void set_status(const AppHandle& app, UpdateStatus s) {
    std::uint64_t seq = 0;
    {
        auto stored = lock(STATUS);
        if (stored->status == s) return;
        stored->status = s;
        seq = ++stored->seq;
        latest_seq.store(seq);
    }
    if (const StoreHook hook = store_hook.load()) hook(s);
    json::Value payload = to_json(s);
    // A writer that stored after us announces its own status; ours would arrive after it.
    std::lock_guard announcing(announce_mutex);
    if (latest_seq.load() != seq) return;
    (void)app.emit(kStatusEvent, std::move(payload));  // a page that misses it can ask update_status
}

void fail(const AppHandle& app, std::string version, FailureStage stage, FailureKind kind, std::string detail,
          std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    log::error(
        kLogTarget, "update failed",
        {{"version", version}, {"stage", variant_name(stage)}, {"kind", variant_name(kind)}, {"detail", detail}});
    set_status(app, Failed{std::move(version), stage, kind, std::move(detail), downloaded, total});
}

UpdateStatus status() {
    auto stored = lock(STATUS);
    return stored->status;
}

void cancel_update_download() {
    auto job = lock(JOB);
    if (*job) (*job)->cancel();
}

void end_job() {
    lock(JOB)->reset();
    job_ends().send({});
}

async::Task<void> job_ended() {
    for (;;) {
        // Subscribed before the slot is looked at: an end announced after the look is seen.
        auto ends = job_ends().subscribe();
        if (!*lock(JOB)) co_return;
        co_await ends.changed();
    }
}

void set_store_hook_for_tests(StoreHook hook) { store_hook.store(hook); }

void reset_for_tests() {
    store_hook.store(nullptr);
    end_job();
    auto stored = lock(STATUS);
    stored->status = Idle{};
    latest_seq.store(++stored->seq);
}

}  // namespace orvik::updater
