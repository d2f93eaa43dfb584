#pragma once
// The application handle: what modules are given to reach the window shell's services
// (paths now; events and the main window once the shell runs). Cheap to copy.

#include <memory>

#include "shell/path_service.hpp"

namespace orvik {

class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<shell::PathService> paths) : paths_(std::move(paths)) {}

    const shell::PathService& path() const { return *paths_; }

private:
    std::shared_ptr<shell::PathService> paths_;
};

}  // namespace orvik
