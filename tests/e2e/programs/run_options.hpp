#pragma once
// What the tests' builds of the program take from their environment, and nothing else does:
//   ORVIK_PID_FILE               the pid file, so that runs side by side stay apart
//   ORVIK_QORLAN_READY_LIMIT_MS  how long the Qorlan server may take to answer (1 ms to 1 h),
//                                for a server made never to answer
// An empty or unreadable value leaves the program's own.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/frame.hpp"

namespace orvik::testing {

inline desktop::RunOptions run_options_from_environment() {
    desktop::RunOptions options;
    if (const char* v = std::getenv("ORVIK_PID_FILE"); v && *v) options.pid_file = v;
    if (const char* v = std::getenv("ORVIK_QORLAN_READY_LIMIT_MS"); v && *v) {
        std::uint64_t ms = 0;
        const std::string_view text(v);
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
        if (ec == std::errc{} && end == text.data() + text.size() && ms > 0 && ms <= 3'600'000)
            options.qorlan_ready_within = std::chrono::milliseconds(ms);
    }
    return options;
}

}  // namespace orvik::testing
