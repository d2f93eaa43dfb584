#pragma once
// Small text helpers shared across modules: lowercase hex, random hex from the OS
// random source, UTC timestamp text, constant-time comparison, ASCII lower-casing and
// unsigned number parsing. Case-insensitive comparison is Beast's `boost::beast::iequals`
// (ASCII only, like ascii_lower), called directly.

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace orvik::text {

// A text's bytes as unsigned bytes (a view: the text must outlive it).
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Two lowercase hex digits per byte, high half first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
inline std::string hex_lower(std::string_view bytes) { return hex_lower(bytes_of(bytes)); }
// Parses hex text (either case) into bytes; fails on odd length or a non-hex digit.
Result<std::vector<std::uint8_t>> parse_hex(std::string_view hex);

// n bytes from the operating system's random source, as 2n lowercase hex characters.
// Never fails (aborts if the kernel's random source is unusable).
std::string random_hex(std::size_t n);
// n bytes from the operating system's random source.
void random_bytes(std::span<std::uint8_t> out);

// Overwrites a secret's bytes with zeros before its memory is released or reused (a write
// the compiler keeps, though nothing reads the bytes again).
void wipe(std::span<char> bytes);
inline void wipe(std::string& s) { wipe(std::span<char>(s.data(), s.size())); }

// "2024-02-29T07:08:09Z" for a time point; times before 1970 give "1970-01-01T00:00:00Z".
std::string format_systime(std::chrono::system_clock::time_point t);
// format_systime of the current time.
std::string now_iso();

// Whole seconds since the Unix epoch; a clock before the epoch reads 0.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

// Equality without an early exit for equal lengths (different lengths: false at once).
bool ct_eq(std::string_view a, std::string_view b);

// Length of the well-formed UTF-8 sequence starting at s[i] (i < s.size()), or 0 when ill-formed.
std::size_t utf8_sequence(std::string_view s, std::size_t i);
// True when s is valid UTF-8.
bool valid_utf8(std::string_view s);
// Decodes the UTF-8 scalar value at s[pos] and moves pos past it. An ill-formed sequence
// gives U+FFFD and moves past its longest well-formed start (at least one byte).
char32_t next_scalar(std::string_view s, std::size_t& pos);
// s with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
// Whether c has the Unicode White_Space property.
bool is_white_space(char32_t c);
// s without the White_Space characters at both ends.
std::string_view trim_white_space(std::string_view s);

// s with the ASCII capitals A-Z made small; every other byte as it is (no locale).
std::string ascii_lower(std::string_view s);

// The whole of s as a number in `base`: digits only (no sign, blank or prefix), at least
// one, and a value that fits Int. Anything else reads as none.
template <std::integral Int>
std::optional<Int> parse_unsigned(std::string_view s, int base = 10) {
    if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
    Int v{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace orvik::text
