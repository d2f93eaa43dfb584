#pragma once
// Precompiled for the program's libraries and the tests: the heavy headers nearly every
// translation unit pulls in (Asio through the runtime, nlohmann-json, fmt).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
