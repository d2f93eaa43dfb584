#pragma once
// Node.js stand-ins that listen on a free loopback port and announce it as their first line
// of standard output ("listening <port>").

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process.hpp"

namespace orvik::testing {

struct ListeningStandin {
    process::Child child;  // killed when dropped
    std::uint16_t port = 0;
};

// Starts `node <script> <args...>` and waits for its "listening <port>" line. Throws
// std::runtime_error when it cannot start or says something else.
ListeningStandin start_listening_standin(const std::filesystem::path& script,
                                         const std::vector<std::string>& args = {});

}  // namespace orvik::testing
