/*
 * Turns bytes into hex and back, draws random bytes from the kernel, formats UTC times, compares
 * and wipes secrets, and walks UTF-8. Two decoders serve the UTF-8 part: the strict utf8_sequence
 * answers 0 for ill-formed text and carries valid_utf8, while the tolerant next_scalar moves
 * forward whatever it meets and carries utf8_lossy and the slow path of trim_white_space. The
 * functions keep no state between calls, so they can be called in any order.
 */
#include "core/text.hpp"

#include <string.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace orvik::text {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

Result<std::vector<std::uint8_t>> parse_hex(std::string_view hex) {
    // Tested first because the halved size below rounds down: "abc" would otherwise lose its last
    // digit silently. Empty text passes and gives no bytes.
    if (hex.size() % 2 != 0) return fail("odd number of hex digits");
    std::vector<std::uint8_t> out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hex_value(hex[2 * i]);
        int lo = hex_value(hex[2 * i + 1]);
        // The -1 of hex_value has to be caught before the shift. With "fF" both halves are 15, and
        // 15 << 4 | 15 gives 255.
        if (hi < 0 || lo < 0) return fail("invalid hex digit");
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // UTF-8 bytes from 0x80 up lie outside the range whether char is signed or not, so text
        // beyond ASCII passes through whole.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

void wipe(std::span<char> bytes) {
    // An empty span may hold a null pointer, which is not passed on.
    if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

void random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    // getrandom may give fewer bytes than asked: if 300 are wanted and 256 come, the next turn
    // asks for the other 44. An empty span makes no call.
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Without a random source no secret can be made; there is no safe fallback.
            std::fputs("fatal: the operating system's random source failed\n", stderr);
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string random_hex(std::size_t n) {
    std::vector<std::uint8_t> buf(n);
    random_bytes(buf);
    return hex_lower(buf);
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // Without the clamp a negative count would wrap to a huge unsigned number.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string format_systime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Clamped before the floor, which rounds down: half a second before 1970 would otherwise read
    // 1969-12-31T23:59:59.
    if (t < system_clock::time_point{}) t = system_clock::time_point{};
    const auto secs = floor<seconds>(t);
    const auto days = floor<std::chrono::days>(secs);
    const year_month_day ymd{days};
    const hh_mm_ss hms{secs - days};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

std::string now_iso() { return format_systime(std::chrono::system_clock::now()); }

bool ct_eq(std::string_view a, std::string_view b) {
    // This also keeps b[i] within bounds in the loop below.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // A bit once set stays set, so one differing byte anywhere leaves diff nonzero: 'a'
        // against 'b' leaves 0x03.
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
        // Keep the compiler from turning the loop into an early-exit comparison.
        asm volatile("" : "+r"(diff));
    }
    asm volatile("" : "+r"(diff));
    return diff == 0;
}

std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else
        return 0;
    // Keeps the reads below inside the text; a sequence cut off by the end counts as ill-formed.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Refuses values written longer than needed: C0 AF decodes to 0x2F, which fits one byte.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
    // Refuses surrogates and values past the last code point: F4 90 80 80 would be 0x110000.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence(s, i);
        // A length of 0 must end the loop, since i would no longer move.
        if (n == 0) return false;
        i += n;
    }
    return true;
}

char32_t next_scalar(std::string_view s, std::size_t& pos) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // C0 and C1 could only begin overlong forms, so they fall to the last branch together with
    // stray continuation bytes and F5 to FF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        cp = lead & 0x0F;
        // Narrowing the second byte replaces a check of the finished value. E0 9F BF would be
        // 0x7FF, which fits two bytes, and ED A0 80 would be the surrogate 0xD800.
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        ++pos;
        return U'\uFFFD';
    }
    std::size_t k = 1;
    for (; k < len; ++k) {
        if (pos + k >= s.size()) break;
        const unsigned char c = byte(pos + k);
        const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) break;
        cp = cp << 6 | (c & 0x3F);
    }
    // The refused byte is not consumed, as it may begin the next character: E2 82 41 gives one
    // U+FFFD for the first two bytes and leaves pos at 'A'. As k starts at 1, pos moves on every
    // call.
    pos += k;
    return k == len ? cp : U'\uFFFD';
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    // Only a first guess: one bad byte becomes three, so the result can outgrow the input.
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t start = pos;
        // A U+FFFD in the input is written the same way as a replaced sequence.
        if (next_scalar(s, pos) == U'\uFFFD') {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(s.substr(start, pos - start));
        }
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
    // Most text (header names and values) begins and ends in ASCII: an ASCII byte is a
    // scalar of its own, so the ends are found without reading what lies between them.
    const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
    std::size_t first = 0, last = s.size();
    while (first < last && ascii(s[first]) && is_white_space(static_cast<char32_t>(s[first]))) ++first;
    while (last > first && ascii(s[last - 1]) && is_white_space(static_cast<char32_t>(s[last - 1]))) --last;
    if (first == last) return {};
    // Neither end is white space here, so the middle needs no decoding.
    if (ascii(s[first]) && ascii(s[last - 1])) return s.substr(first, last - first);

    // An end that is not ASCII needs the whole text decoded. begin at s.size() means nothing
    // visible was seen yet, and end follows the last visible character. For C2 A0 followed by "a b
    // ", begin is 2 and end is 5, giving "a b". Ill-formed bytes decode to U+FFFD, which is not
    // white space, so they are kept.
    std::size_t begin = s.size(), end = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t start = pos;
        if (!is_white_space(next_scalar(s, pos))) {
            if (begin == s.size()) begin = start;
            end = pos;
        }
    }
    return begin == s.size() ? std::string_view{} : s.substr(begin, end - begin);
}

}  // namespace orvik::text
