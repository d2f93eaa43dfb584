#pragma once
// Small file and process helpers shared by tests.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvik::testing {

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);
// The whole file as text, or "<unreadable: reason>" when it cannot be read, so that an
// expectation on the text fails with the reason.
std::string read_text(const std::filesystem::path& p);
// Writes the bytes, creating the parent directories; replaces an existing file.
void write_file(const std::filesystem::path& p, std::string_view bytes);
// Permission bits of the path (st_mode & 07777); 0 when it cannot be examined.
unsigned file_mode(const std::filesystem::path& p);
// Polls until no process with this pid is alive (see process_alive), at most `limit`.
bool wait_process_gone(int pid, std::chrono::milliseconds limit = std::chrono::seconds(60));
// How many times `needle` (not empty) occurs in `text`, overlapping occurrences included.
std::size_t count_of(std::string_view text, std::string_view needle);

}  // namespace orvik::testing
