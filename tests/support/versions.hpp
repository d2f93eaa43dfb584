#pragma once
// Versions for the tests, all derived from the program's own (config::kVersion, generated
// from project(VERSION)): the running version, releases after it and one before it. A test
// that means "the running version" or "a newer release" says so through these, so that
// raising the version changes no test.

#include <fmt/format.h>

#include <string>

#include "config/version.hpp"

namespace orvik::testing::versions {

static_assert(config::kVersionMajor + config::kVersionMinor + config::kVersionPatch > 0,
              "older() needs a version above 0.0.0");

// The running version: "MAJOR.MINOR.PATCH".
inline std::string running() { return config::kVersion; }

// A newer release: the running version with its patch number raised by `steps` (next(2) is
// newer than next()).
inline std::string next(unsigned steps = 1) {
    return fmt::format("{}.{}.{}", config::kVersionMajor, config::kVersionMinor, config::kVersionPatch + steps);
}

// A newer release by its minor number: "MAJOR.(MINOR+1).0".
inline std::string next_minor() { return fmt::format("{}.{}.0", config::kVersionMajor, config::kVersionMinor + 1); }

// A newer release by its major number: "(MAJOR+1).0.0".
inline std::string next_major() { return fmt::format("{}.0.0", config::kVersionMajor + 1); }

// An older release: the patch number lowered, else the minor, else the major.
inline std::string older() {
    if (config::kVersionPatch > 0)
        return fmt::format("{}.{}.{}", config::kVersionMajor, config::kVersionMinor, config::kVersionPatch - 1);
    if (config::kVersionMinor > 0) return fmt::format("{}.{}.0", config::kVersionMajor, config::kVersionMinor - 1);
    return fmt::format("{}.0.0", config::kVersionMajor - 1);
}

}  // namespace orvik::testing::versions
