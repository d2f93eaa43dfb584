#pragma once
// Semantic versions: major.minor.patch with an optional pre-release part after "-" and
// optional build metadata after "+". Ordered by the numbers, then the pre-release part
// (a release sorts after its pre-releases), then the build metadata (none sorts first).

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace orvik::shell {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // dot-separated identifiers, empty when none
    std::string build;  // dot-separated identifiers, empty when none

    // "1.2.3", "1.2.3-rc.1", "1.2.3+build.5". Errors name what is wrong.
    static Result<Version> parse(std::string_view text);

    std::string to_string() const;

    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

}  // namespace orvik::shell
