#pragma once
// The application handle: what modules are given to reach the window shell's services:
// paths, shared state, events to the pages, the windows, exit and restart, and work on the
// main thread. Cheap to copy. Without a running shell (tests of other modules) the path
// service and the shared state work, and the shell's services report that there is no shell.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "core/error.hpp"
#include "core/json.hpp"
#include "shell/path_service.hpp"
#include "shell/tray.hpp"

namespace orvik {

namespace shell {
class ShellCore;
class Window;
struct AppContext;

// Shared state registered by type: one value per type.
class StateRegistry {
public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        values_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};
}  // namespace shell

class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<shell::PathService> paths)
        : paths_(std::move(paths)), state_(std::make_shared<shell::StateRegistry>()) {}
    AppHandle(std::shared_ptr<shell::PathService> paths, std::shared_ptr<shell::StateRegistry> state,
              std::shared_ptr<shell::ShellCore> core)
        : paths_(std::move(paths)), state_(std::move(state)), core_(std::move(core)) {}

    const shell::PathService& path() const { return *paths_; }

    // Shared state, one value per type. A lookup may find nothing.
    template <class T>
    void manage(std::shared_ptr<T> value) const {
        state_->manage(std::move(value));
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        return state_->get<T>();
    }

    // The application context the shell was built from; null without a shell.
    const shell::AppContext* context() const;

    // Whether the calling thread is the shell's main thread.
    bool on_main_thread() const;
    // Runs `fn` on the main thread: at once when called there, else queued behind earlier
    // work (first in, first out). Dropped without a shell or once it has ended.
    void run_on_main_thread(std::function<void()> fn) const;

    // Sends an event with a JSON payload to every page that listens for it. Any thread.
    Status emit(std::string_view event, json::Value payload) const;

    // The window with this label, when it exists.
    std::optional<shell::Window> get_window(std::string_view label) const;

    // An exit request: the run-event handler may refuse it; otherwise the event loop ends with
    // this code. Any thread.
    void request_exit(int code) const;
    // Restarts the program: on the main thread at once (a new instance of the executable
    // starts and this process exits with code 0), unless the program's relaunch_after_exit
    // says otherwise; from another thread, and then, as an exit request, with the restart
    // made when the loop ends.
    void restart() const;

    // Builds a tray icon with its menu; the shell keeps it for the rest of the run. Main
    // thread only.
    Status build_tray(shell::TrayOptions options) const;
    // Whether a tray icon of the shell is shown on the desktop now, so that the user can reach
    // the program through it: registered with the desktop's tray. Main thread only (false
    // elsewhere).
    bool tray_shown() const;

    // The origin (scheme, host, port) of `url`: the local server whose pages the remote
    // grants admit, and no other. Until it is set no remote page may invoke anything. Set at
    // once on the main thread, else queued to it (ahead of a navigation queued later).
    // Error: the address has no host or no port.
    Status set_trusted_origin(std::string_view url) const;
    // No remote page may invoke anything any more, until set_trusted_origin again: for when
    // the local server has gone and another process could answer at its address. At once on
    // the main thread, else queued to it like set_trusted_origin.
    void withdraw_trusted_origin() const;

private:
    std::shared_ptr<shell::PathService> paths_;
    std::shared_ptr<shell::StateRegistry> state_;
    std::shared_ptr<shell::ShellCore> core_;
};

}  // namespace orvik
