#pragma once
// Small file and process helpers shared by tests.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvik::testing {

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);
// Writes the bytes, creating the parent directories; replaces an existing file.
void write_file(const std::filesystem::path& p, std::string_view bytes);
// Permission bits of the path (st_mode & 07777); 0 when it cannot be examined.
unsigned file_mode(const std::filesystem::path& p);
// Polls until no process with this pid is alive (see process_alive), at most `limit`.
bool wait_process_gone(int pid, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace orvik::testing
