#pragma once
// The updater facility's manifest check: the endpoint templates, the manifest request, the
// manifest reader, the platform entry, the version order and the offered release.
//
//   auto facility = Facility::from_config(plugins["updater"], running, {});
//   auto found = co_await facility->check();   // a Release, none (nothing newer) or an error

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "shell/semver.hpp"

namespace orvik::updater {

// A date and time of day with its UTC offset, as an RFC 3339 timestamp gives it.
struct DateTime {
    std::int32_t year = 1970;
    std::uint8_t month = 1, day = 1;
    std::uint8_t hour = 0, minute = 0, second = 0;
    std::uint32_t nanosecond = 0;
    std::int32_t offset_seconds = 0;  // east of UTC
    bool operator==(const DateTime&) const = default;
};

// Parses an RFC 3339 timestamp ("2025-01-15T09:30:00Z", "2025-01-15T09:30:00.25+02:00").
// Errors name what is wrong ("the month is out of range").
Result<DateTime> parse_rfc3339(std::string_view text);

// "2025-01-15 9:30:00.0 +00:00:00": date, hour without a leading zero, minutes, seconds and
// the fraction without trailing zeros (at least one digit), the offset with its seconds.
std::string format_date(const DateTime& d);

// One platform's archive.
struct PlatformEntry {
    std::string url;
    std::string signature;
};

// The manifest as the update service answers it.
struct Manifest {
    std::string version;  // as written (leading "v" characters included)
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<std::map<std::string, PlatformEntry>> platforms;
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

// Reads a manifest body with the strict JSON reader (`name` is accepted for `version`).
Result<Manifest> parse_manifest(std::string_view body);

// The release a manifest offers.
struct Release {
    std::string version;  // rendered back from the parsed version ("v0.0.70" gives "0.0.70")
    std::optional<DateTime> date;
    std::optional<std::string> notes;
    std::string download_url;
    std::string signature;
    bool operator==(const Release&) const = default;
};

// The platform keys looked up, in order: "linux-x86_64-<package type>" when the type is
// known, then "linux-x86_64".
std::vector<std::string> platform_keys(const std::optional<std::string>& package_type);

// The release a manifest describes, whether or not it is newer: the platform entry is chosen
// first (its absence is an error whatever the version), then `pub_date` and the version are
// read.
Result<Release> release_from(const Manifest& m, const std::optional<std::string>& package_type);

// Fills an endpoint template: "{{current_version}}" (also written percent-encoded) becomes
// the running version with control characters, "+" and every byte outside ASCII
// percent-encoded; "{{target}}" becomes "linux" and "{{arch}}" "x86_64".
std::string fill_endpoint(std::string_view endpoint, std::string_view current_version);

// The manifest check, set up from the configuration's updater settings.
class Facility {
public:
    struct Options {
        std::optional<std::string> package_type;  // none: only "linux-x86_64" is looked up
        // A limit on each manifest request; none waits as long as the server takes.
        std::optional<async::Duration> request_limit = std::chrono::seconds(30);
        // The largest manifest read: a real one is a few KB, and a server that never ends
        // its answer must not fill the memory.
        std::uint64_t max_manifest = std::uint64_t{1} << 20;
        // Names resolved to fixed addresses (http::Request::resolve); empty in the program.
        std::vector<std::string> resolve;
    };

    // Errors: "Updater does not have any endpoints set." when the list is missing or empty;
    // an endpoint that is not a string is refused too.
    static Result<Facility> from_config(const json::Value& updater_settings, shell::Version running, Options options);

    // Tries the endpoints in order, with no proxy, following up to 10 redirects (http and
    // https only, never from https to http, never from a server outside this machine into it
    // or its network). A release strictly newer than the running version, none when nothing
    // newer is offered (204, or an equal or lower version), or an error: the
    // manifest reader's text, "invalid value for `pub_date`: ...", the missing-field and
    // fallback-platform texts, the request's error, or "Could not fetch a valid release JSON
    // from the remote" when no endpoint answered 2xx.
    async::Task<Result<std::optional<Release>>> check() const;

    const std::vector<std::string>& endpoints() const { return endpoints_; }

private:
    std::vector<std::string> endpoints_;
    shell::Version running_;
    Options options_;
};

}  // namespace orvik::updater
