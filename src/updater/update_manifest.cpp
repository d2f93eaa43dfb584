/*
 * Turns the updater settings into requests and a server's answer into at most one newer release.
 * Facility::from_config collects the endpoint templates; check fills each with fill_endpoint,
 * requests it, and hands the first 2xx body other than a 204 to parse_manifest. release_from then
 * picks the download for this platform and normalises date and version, and check compares that
 * version with the running one. Parsing and choosing do no I/O, so they work on plain values
 * without a Facility.
 */
#include "updater/update_manifest.hpp"

#include <array>
#include <charconv>

#include "core/http.hpp"
#include "core/log.hpp"

namespace orvik::updater {

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib::updater";
constexpr std::string_view kFacilityAgent = "orvik-shell-updater/1.0";
// As many as the updater's other requests follow.
constexpr int kMaxRedirects = 10;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `n` digits at text[pos].
std::optional<std::uint32_t> digits(std::string_view text, std::size_t pos, std::size_t n) {
    // The length is tested before any character is read, so a short text gives none instead of an
    // out-of-range access. Callers ask for at most four digits, which can't overflow the sum.
    if (pos + n > text.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!is_digit(text[i])) return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(text[i] - '0');
    }
    return v;
}

// 2000 and 2024 are leap years, 1900 is not.
bool leap_year(std::int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; parse_rfc3339 checks that before it calls.
std::uint8_t days_in_month(std::int32_t year, std::uint32_t month) {
    static constexpr std::array<std::uint8_t, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && leap_year(year)) return 29;
    return days[month - 1];
}

// Percent-encodes control characters, "+" and every byte outside ASCII.
std::string encode_version(std::string_view v) {
    std::string out;
    for (char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        // The unsigned copy matters: where char is signed, bytes from 0x80 up would be negative
        // and pass for control characters. "1.2.0+5" becomes "1.2.0%2B5"; a bare "+" in a query is
        // often read as a space.
        if (c < 0x20 || c == 0x7F || c >= 0x80 || c == '+') {
            out += fmt::format("%{:02X}", c);
        } else {
            out += ch;
        }
    }
    return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement that contains the key is not
    // expanded again and the loop ends. The key must not be empty.
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
}

}  // namespace

// Checks the shape from left to right first and the ranges only at the end, so a text with both
// kinds of mistake reports the shape. The offset is the exception: its ranges are checked as soon
// as it is read.
Result<DateTime> parse_rfc3339(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
    DateTime d;
    auto year = digits(text, 0, 4);
    if (!year || text.size() < 5 || text[4] != '-') return fail("expected a four-digit year and '-'");
    auto month = digits(text, 5, 2);
    if (!month || text.size() < 8 || text[7] != '-') return fail("expected a two-digit month and '-'");
    auto day = digits(text, 8, 2);
    if (!day) return fail("expected a two-digit day");
    if (text.size() < 11 || (text[10] != 'T' && text[10] != 't')) return fail("expected 'T' between date and time");
    auto hour = digits(text, 11, 2);
    if (!hour || text.size() < 14 || text[13] != ':') return fail("expected a two-digit hour and ':'");
    auto minute = digits(text, 14, 2);
    if (!minute || text.size() < 17 || text[16] != ':') return fail("expected two-digit minutes and ':'");
    auto second = digits(text, 17, 2);
    if (!second) return fail("expected two-digit seconds");
    // Nineteen characters make up "YYYY-MM-DDTHH:MM:SS"; the optional parts start here.
    std::size_t pos = 19;
    std::uint32_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        while (pos < text.size() && is_digit(text[pos])) {
            // Digits after the ninth are read but dropped, not rounded. Nine digits reach at most
            // 999999999, which fits 32 bits.
            if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) return fail("expected digits after the decimal point");
        // Scales a short fraction up to nanoseconds: ".25" gives 25, then seven more factors of
        // ten make 250000000.
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    }
    std::int32_t offset = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const bool negative = text[pos] == '-';
        auto oh = digits(text, pos + 1, 2);
        if (!oh || pos + 3 >= text.size() || text[pos + 3] != ':') return fail("expected an offset of the form +HH:MM");
        auto om = digits(text, pos + 4, 2);
        if (!om) return fail("expected an offset of the form +HH:MM");
        if (*oh > 23) return fail("the offset hour is out of range");
        if (*om > 59) return fail("the offset minute is out of range");
        // The cast to a signed type comes before the sign, as a negative product would wrap in
        // unsigned arithmetic. "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
        offset = static_cast<std::int32_t>(*oh * 3600 + *om * 60) * (negative ? -1 : 1);
        pos += 6;
    } else {
        return fail("expected 'Z' or an offset after the time");
    }
    if (pos != text.size()) return fail("unexpected text after the timestamp");
    // Must come before the day check, which looks the month up in a table.
    if (*month < 1 || *month > 12) return fail("the month is out of range");
    if (*day < 1 || *day > days_in_month(static_cast<std::int32_t>(*year), *month))
        return fail("the day is out of range");
    if (*hour > 23) return fail("the hour is out of range");
    if (*minute > 59) return fail("the minute is out of range");
    // A leap second written as 60 is refused.
    if (*second > 59) return fail("the second is out of range");
    d.year = static_cast<std::int32_t>(*year);
    d.month = static_cast<std::uint8_t>(*month);
    d.day = static_cast<std::uint8_t>(*day);
    d.hour = static_cast<std::uint8_t>(*hour);
    d.minute = static_cast<std::uint8_t>(*minute);
    d.second = static_cast<std::uint8_t>(*second);
    d.nanosecond = nanos;
    d.offset_seconds = offset;
    return d;
}

std::string format_date(const DateTime& d) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes "005000000" and then
    // "005", where the bare number would read as half a second. Zero ends as "0".
    std::string fraction = fmt::format("{:09}", d.nanosecond);
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    // The sign is printed on its own, so the parts are taken from the absolute value: -19800 gives
    // "-05:30:00".
    const std::int32_t off = d.offset_seconds < 0 ? -d.offset_seconds : d.offset_seconds;
    return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", d.year, d.month, d.day, d.hour,
                       d.minute, d.second, fraction, d.offset_seconds < 0 ? '-' : '+', off / 3600, (off / 60) % 60,
                       off % 60);
}

Result<Manifest> parse_manifest(std::string_view body) {
    Manifest m;
    bool have_version = false;
    auto read_version = [&](json::Reader& r) -> Status {
        // `version` and `name` share this reader and its flag, so a body that holds both is
        // refused as a duplicate.
        if (have_version) return fail(r.error("duplicate field `version`"));
        auto s = r.string();
        if (!s) return fail(std::move(s.error()));
        m.version = std::move(*s);
        have_version = true;
        return {};
    };
    auto read_platforms = [&](json::Reader& r) -> Status {
        // A null counts as absent, which sends release_from to the top-level `url` and
        // `signature`. An empty object does not: it sets an empty map, and the platform lookup
        // then fails.
        if (r.take_null()) return {};
        // Filled on the side and moved into the manifest only once the whole map has been read.
        std::map<std::string, PlatformEntry> out;
        auto st = r.map([&](json::Reader& rr, std::string key) -> Status {
            PlatformEntry e;
            const json::Field fields[] = {json::bind_field("url", true, e.url),
                                          json::bind_field("signature", true, e.signature)};
            if (auto rec = rr.record("PlatformEntry", fields); !rec) return fail(std::move(rec.error()));
            out.insert_or_assign(std::move(key), std::move(e));
            return {};
        });
        if (!st) return fail(std::move(st.error()));
        m.platforms = std::move(out);
        return {};
    };
    const json::Field fields[] = {
        {"version", false, read_version},
        {"name", false, read_version},
        json::bind_field("notes", false, m.notes),
        json::bind_field("pub_date", false, m.pub_date),
        {"platforms", false, read_platforms},
        json::bind_field("url", false, m.url),
        json::bind_field("signature", false, m.signature),
    };
    json::Reader reader(body);
    if (auto st = reader.record("RemoteRelease", fields); !st) return fail(std::move(st.error()));
    // Either name may supply the version, so neither field can be demanded by itself; the check
    // has to wait until the record is read.
    if (!have_version) return fail(reader.error("missing field `version`"));
    if (auto st = reader.finish(); !st) return fail(std::move(st.error()));
    return m;
}

// The order is the preference: "deb" gives "linux-x86_64-deb" and then "linux-x86_64", so a build
// for the package type wins over the general one.
std::vector<std::string> platform_keys(const std::optional<std::string>& package_type) {
    std::vector<std::string> keys;
    if (package_type) keys.push_back("linux-x86_64-" + *package_type);
    keys.emplace_back("linux-x86_64");
    return keys;
}

Result<Release> release_from(const Manifest& m, const std::optional<std::string>& package_type) {
    Release r;
    // When the map is present it decides alone; a top-level `url` doesn't stand in for a missing
    // platform.
    if (m.platforms) {
        const auto keys = platform_keys(package_type);
        const PlatformEntry* entry = nullptr;
        for (const auto& k : keys) {
            if (auto it = m.platforms->find(k); it != m.platforms->end()) {
                entry = &it->second;
                break;
            }
        }
        if (!entry) {
            std::string list;
            for (const auto& k : keys) list += (list.empty() ? "\"" : ", \"") + k + "\"";
            return fail("None of the fallback platforms `[{}]` were found in the response `platforms` object", list);
        }
        r.download_url = entry->url;
        r.signature = entry->signature;
    } else {
        if (!m.url) return fail("the `url` field was not set on the updater response");
        if (!m.signature) return fail("the `signature` field was not set on the updater response");
        r.download_url = *m.url;
        r.signature = *m.signature;
    }
    // The date is optional, but one that is present and malformed fails the whole release.
    if (m.pub_date) {
        auto d = parse_rfc3339(*m.pub_date);
        if (!d) return fail("invalid value for `pub_date`: {}", d.error().render());
        r.date = *d;
    }
    // Strips every leading lower-case "v", so "vv1.2.0" is read as "1.2.0"; a capital "V" stays
    // and goes to the parser.
    std::string_view v = m.version;
    while (v.starts_with('v')) v.remove_prefix(1);
    auto parsed = shell::Version::parse(v);
    if (!parsed) return fail(std::move(parsed.error()));
    r.version = parsed->to_string();
    r.notes = m.notes;
    return r;
}

std::string fill_endpoint(std::string_view endpoint, std::string_view current_version) {
    std::string url(endpoint);
    const std::string version = encode_version(current_version);
    // Both spellings of each placeholder are matched exactly, so the encoded form needs upper-case
    // hex digits. "{{target}}-{{arch}}" becomes "linux-x86_64".
    for (std::string_view key : {"{{current_version}}", "%7B%7Bcurrent_version%7D%7D"}) replace_all(url, key, version);
    for (std::string_view key : {"{{target}}", "%7B%7Btarget%7D%7D"}) replace_all(url, key, "linux");
    for (std::string_view key : {"{{arch}}", "%7B%7Barch%7D%7D"}) replace_all(url, key, "x86_64");
    return url;
}

Result<Facility> Facility::from_config(const json::Value& updater_settings, shell::Version running, Options options) {
    Facility f;
    // Settings that are no object, or an `endpoints` that is no array, leave the list empty and
    // end in the error below, the same as an empty list.
    if (updater_settings.is_object()) {
        auto it = updater_settings.find("endpoints");
        if (it != updater_settings.end() && it->is_array()) {
            for (const auto& e : *it) {
                // One wrong element refuses the whole configuration; it is not skipped.
                if (!e.is_string()) return fail("invalid type for an updater endpoint, expected a string");
                f.endpoints_.push_back(e.get<std::string>());
            }
        }
    }
    if (f.endpoints_.empty()) return fail("Updater does not have any endpoints set.");
    f.running_ = std::move(running);
    f.options_ = std::move(options);
    return f;
}

// The task reads the members again after each wait, so the Facility must outlive it and stay
// unchanged while it runs.
async::Task<Result<std::optional<Release>>> Facility::check() const {
    const std::string current = running_.to_string();
    std::optional<Manifest> manifest;
    for (const auto& endpoint : endpoints_) {
        http::Request req(fill_endpoint(endpoint, current));
        req.headers.push_back({"Accept", "application/json"});
        req.headers.push_back({"User-Agent", std::string(kFacilityAgent)});
        req.total_timeout = options_.request_limit;
        req.max_redirects = kMaxRedirects;
        req.internal_redirects = false;
        req.resolve = options_.resolve;
        req.max_body = options_.max_manifest;
        auto res = co_await http::Client::shared().send(std::move(req));
        // A failed request ends the check with its error. Only an answer outside 2xx moves on to
        // the next endpoint.
        if (!res) co_return fail(std::move(res.error()));
        // Must precede the 2xx test, since 204 lies in that range and has no body to parse. It
        // settles the check even when more endpoints follow.
        if (res->status == 204) co_return std::nullopt;
        if (res->status < 200 || res->status > 299) {
            log::warn(kLogTarget, "update endpoint did not answer with a manifest",
                      {{"status", res->status}, {"endpoint", endpoint}});
            continue;
        }
        auto m = parse_manifest(res->body);
        // A body that doesn't parse also ends the check; later endpoints are not asked.
        if (!m) co_return fail(std::move(m.error()));
        manifest = std::move(*m);
        break;
    }
    if (!manifest) co_return fail("Could not fetch a valid release JSON from the remote");
    // Runs before the comparison, so a manifest without a fitting platform is an error even when
    // its version is old.
    auto release = release_from(*manifest, options_.package_type);
    if (!release) co_return fail(std::move(release.error()));
    // Release keeps the version as text, so it is parsed again for the comparison. An equal
    // version gives none, which keeps the program from offering itself.
    auto version = shell::Version::parse(release->version);
    if (!version || !(*version > running_)) co_return std::nullopt;
    co_return std::optional<Release>(std::move(*release));
}

}  // namespace orvik::updater
