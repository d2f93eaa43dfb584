/*
 * Turns version text into a Version and back, and orders two versions. Version::parse cuts off the
 * build part at the first plus sign, then the pre-release part at the first dash of what is left,
 * and reads the three numbers last; the first failure ends it. The ordering goes through the same
 * fields from the numbers down to the build part and leaves the dotted lists to
 * compare_identifiers, which splits them again with split_dots.
 */
#include "shell/semver.hpp"

#include <algorithm>
#include <vector>

#include "core/text.hpp"

namespace orvik::shell {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Gives at least one part: an empty string yields one empty part, and "1..2" yields 1, an empty
// part and 2, so callers can report the gap.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

Result<std::uint64_t> number(std::string_view s, std::string_view what) {
    if (s.empty()) return fail("empty {} number", what);
    if (!all_digits(s)) return fail("invalid character in {} number", what);
    if (s.size() > 1 && s[0] == '0') return fail("invalid leading zero in {} number", what);
    // Only digits reach this line, so a failure here means that the value does not fit in 64 bits.
    const auto v = text::parse_unsigned<std::uint64_t>(s);
    if (!v) return fail("value of {} number too large", what);
    return *v;
}

// Pre-release text passes false for the flag, so "01" is refused there; build metadata passes
// true. "0a" passes either way, because it is not all digits.
Status identifiers(std::string_view s, std::string_view what, bool numeric_leading_zero_allowed) {
    for (std::string_view id : split_dots(s)) {
        if (id.empty()) return fail("empty identifier segment in {}", what);
        if (!std::all_of(id.begin(), id.end(), identifier_char)) return fail("unexpected character in {}", what);
        if (!numeric_leading_zero_allowed && all_digits(id) && id.size() > 1 && id[0] == '0')
            return fail("invalid leading zero in {} identifier", what);
    }
    return {};
}

// Numeric identifiers compare by value and sort before alphanumeric ones; alphanumeric ones
// compare by bytes; a shorter list that is a prefix of a longer one sorts first.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    auto xs = split_dots(a);
    auto ys = split_dots(b);
    for (std::size_t i = 0; i < std::min(xs.size(), ys.size()); ++i) {
        std::string_view x = xs[i], y = ys[i];
        bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            // With leading zeros gone, the longer number is the larger: 10 against 9 is size 2
            // against 1. Nothing is converted, so no length overflows. An identifier of zeros only
            // becomes empty, hence the min with the size.
            std::string_view xv = x.substr(std::min(x.find_first_not_of('0'), x.size()));
            std::string_view yv = y.substr(std::min(y.find_first_not_of('0'), y.size()));
            if (auto c = xv.size() <=> yv.size(); c != 0) return c;
            if (auto c = xv.compare(yv) <=> 0; c != 0) return c;
            if (auto c = x.size() <=> y.size(); c != 0) return c;  // "01" after "1" in build metadata
        } else if (xn != yn) {
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x.compare(y) <=> 0; c != 0) {
            return c;
        }
    }
    // The shared identifiers were equal: "rc" against "rc.1" is 1 against 2 parts, so less.
    return xs.size() <=> ys.size();
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
    if (text.empty()) return fail("empty string, expected a semver version");
    std::string_view rest = text;
    Version v;
    // The plus sign is looked for first because build metadata may hold dashes: in 1.2.3+a-b,
    // cutting at the dash first would leave "b" as a pre-release.
    std::size_t plus = rest.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        rest = rest.substr(0, plus);
        if (auto st = identifiers(v.build, "build metadata", true); !st) return fail(std::move(st.error()));
    }
    std::size_t dash = rest.find('-');
    if (dash != std::string_view::npos) {
        v.pre = std::string(rest.substr(dash + 1));
        rest = rest.substr(0, dash);
        if (auto st = identifiers(v.pre, "pre-release", false); !st) return fail(std::move(st.error()));
    }
    auto parts = split_dots(rest);
    if (parts.size() != 3) return fail("expected major.minor.patch, found {} numbers", parts.size());
    static constexpr std::string_view names[] = {"major", "minor", "patch"};
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto n = number(parts[i], names[i]);
        if (!n) return fail(std::move(n.error()));
        *fields[i] = *n;
    }
    return v;
}

std::string Version::to_string() const {
    std::string s = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // Just one side has a pre-release part: 1.0.0-rc.1 is less than 1.0.0. When both are empty,
    // the list comparison below finds them equal.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
    if (a.build.empty() != b.build.empty())
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    return compare_identifiers(a.build, b.build);
}

}  // namespace orvik::shell
