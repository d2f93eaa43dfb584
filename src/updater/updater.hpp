#pragma once
// The update pipeline's process-wide state: the current status, pushed to the pages as
// "desktop_update_status" on every change, and the slot of the one registered download job
// with its cancellation handle.
//
// Every writer goes through set_status (or fail). The stored status carries a sequence
// number, and announcing a status is skipped once a newer one has been stored, so the last
// event a page receives is always the stored status, however two writers race.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/async.hpp"
#include "core/json.hpp"
#include "shell/app_handle.hpp"

namespace orvik::updater {

// The cancellation handle of one download. Cancelling is sticky and wakes every task that
// waits in cancelled(); a new download gets a new handle.
class Cancel {
public:
    // Stores the flag (sequentially consistent) and wakes every waiter.
    void cancel() const { token_.cancel(); }
    bool is_cancelled() const { return token_.is_cancelled(); }
    // Completes once the flag is set; at once when it already is. Never fails.
    async::Task<void> cancelled() const { return token_.cancelled(); }
    // The underlying signal, for async::with_cancel.
    const async::CancelToken& token() const { return token_; }

private:
    async::CancelToken token_;
};

// The event every status change is announced with.
inline constexpr std::string_view kStatusEvent = "desktop_update_status";

enum class FailureKind { Network, Server, Disk, Signature, Install };
enum class FailureStage { Download, Install };

// "network" ... "install" (the JSON values).
std::string_view json_name(FailureKind k);
std::string_view json_name(FailureStage s);
// "Network" ... (the names the log shows).
std::string_view variant_name(FailureKind k);
std::string_view variant_name(FailureStage s);

struct Retry {
    std::uint32_t attempt = 0;  // consecutive failed attempts, from 1
    std::uint64_t delay_ms = 0;
    std::string cause;
    bool operator==(const Retry&) const = default;
};

struct Idle {
    bool operator==(const Idle&) const = default;
};
struct Downloading {
    std::string version;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    std::optional<Retry> retry;
    bool operator==(const Downloading&) const = default;
};
struct Verifying {
    std::string version;
    bool operator==(const Verifying&) const = default;
};
struct Ready {
    std::string version;
    bool operator==(const Ready&) const = default;
};
struct Installing {
    std::string version;
    bool operator==(const Installing&) const = default;
};
struct Failed {
    std::string version;
    FailureStage stage = FailureStage::Download;
    FailureKind kind = FailureKind::Network;
    std::string detail;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    bool operator==(const Failed&) const = default;
};

using UpdateStatus = std::variant<Idle, Downloading, Verifying, Ready, Installing, Failed>;

// {"phase":"...",...}: "phase" first, the members in their order, absent optionals as null.
json::Value to_json(const UpdateStatus& s);
json::Value to_json(const Retry& r);

// A process-wide blocking mutex holding a value. The guard gives access to the value.
// Holders never suspend or take another slot while they hold one.
template <class T>
class Slot {
public:
    class Guard {
    public:
        T& operator*() { return *value_; }
        T* operator->() { return value_; }

    private:
        friend class Slot;
        Guard(std::mutex& m, T& v) : lock_(m), value_(&v) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Slot() = default;
    explicit Slot(T initial) : value_(std::move(initial)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    Guard lock() { return Guard(mutex_, value_); }

private:
    std::mutex mutex_;
    T value_{};
};

// Locks one of the updater's slots. A holder that ended by an exception released it on the
// way out, so the value it holds is simply the last one stored.
template <class T>
typename Slot<T>::Guard lock(Slot<T>& slot) {
    return slot.lock();
}

// The stored status and the sequence number of its store (0: the initial Idle).
struct StoredStatus {
    UpdateStatus status = Idle{};
    std::uint64_t seq = 0;
};

// The current status; Idle at start.
extern Slot<StoredStatus> STATUS;
// The registered download job, when there is one.
extern Slot<std::shared_ptr<Cancel>> JOB;

// Stores `s` and announces it to the pages; an unchanged status is dropped. Any thread.
void set_status(const AppHandle& app, UpdateStatus s);
// Logs ERROR "update failed" (version, stage, kind, detail) and sets the Failed status.
void fail(const AppHandle& app, std::string version, FailureStage stage, FailureKind kind, std::string detail,
          std::uint64_t downloaded, std::optional<std::uint64_t> total);
// A copy of the current status.
UpdateStatus status();
// Asks the registered download job, if any, to stop. The status is left to the job.
void cancel_update_download();
// Empties the job slot and wakes every task waiting in job_ended(): the download job's last
// step, after its final status is stored.
void end_job();
// Completes once no download job is registered: at once when none is, else when the
// registered one has ended. Never fails.
async::Task<void> job_ended();

}  // namespace orvik::updater
