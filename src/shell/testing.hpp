#pragma once
// Test seams of the window shell's engine: included by the tests, benchmarks and fuzz
// targets; never by the program's code (Layers.IncludesRunDownward checks it).

#include <filesystem>
#include <utility>

#include "shell/path_service.hpp"

namespace orvik::shell {

struct PathServiceSeams {
    // A fixed resource directory.
    static void set_resource_dir(PathService& paths, std::filesystem::path dir) {
        paths.resource_dir_override_ = std::move(dir);
    }
    // The executable the resource directory's rules start from.
    static void set_executable(PathService& paths, std::filesystem::path exe) { paths.exe_override_ = std::move(exe); }
};

}  // namespace orvik::shell
