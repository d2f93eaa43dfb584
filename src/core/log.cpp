/*
 * Filters, formats and writes log lines for the whole process. The path is write, which asks the
 * current filter, builds the line with format_line, puts a UTC time in front and hands it to one
 * spdlog logger. The filter is an immutable object behind an atomic pointer, so checking it takes
 * no lock, while the logger and the capture pointer are guarded by one mutex. Calling init first
 * is optional: until then the default filter applies, and the first written line creates a stderr
 * logger. Capture records the same lines, without the time, in a process-wide list.
 */
#include "core/log.hpp"

#include "core/testing.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace orvik::log {

namespace {

std::optional<Level> parse_level(std::string_view s) {
    const std::string l = text::ascii_lower(s);
    if (l == "off") return Level::off;
    if (l == "error") return Level::error;
    if (l == "warn") return Level::warn;
    if (l == "info") return Level::info;
    if (l == "debug") return Level::debug;
    if (l == "trace") return Level::trace;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The lambda takes unsigned char because isalnum is undefined for the negative values a plain char
// can hold.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

// A target matches a directive when it equals it or lies below it ("a::b" under "a").
bool under(std::string_view target, std::string_view prefix) {
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// Names are padded to five characters so that the targets line up in a column.
const char* level_name(Level l) {
    switch (l) {
        case Level::error: return "ERROR";
        case Level::warn: return " WARN";
        case Level::info: return " INFO";
        case Level::debug: return "DEBUG";
        case Level::trace: return "TRACE";
        case Level::off: break;
    }
    return "  OFF";
}

bool needs_quotes(std::string_view v) {
    if (v.empty()) return true;
    return std::any_of(v.begin(), v.end(),
                       [](unsigned char c) { return c <= ' ' || c == '"' || c == '=' || c == 0x7f; });
}

// The loop variable is unsigned so that UTF-8 bytes from 0x80 up pass through unchanged; as
// negative chars they would test below 0x20 and be escaped.
void append_quoted(std::string& out, std::string_view v) {
    out.push_back('"');
    for (unsigned char c : v) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{:04x}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

struct State {
    std::atomic<std::shared_ptr<const Filter>> filter{std::make_shared<const Filter>(Filter::default_filter())};
    std::mutex sink_mutex;
    // Read and replaced under sink_mutex, as is capture; null until init or the first written
    // line.
    std::shared_ptr<spdlog::logger> logger;
    std::vector<std::string>* capture = nullptr;
};

State& state() {
    static State s;
    return s;
}

std::shared_ptr<spdlog::logger> make_logger(Stream stream = Stream::standard_error) {
    spdlog::sink_ptr sink;
    if (stream == Stream::standard_output)
        sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    else
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("orvik", std::move(sink));
    // The pattern is the bare message because write has already put the time and level into the
    // text.
    logger->set_pattern("%v");
    logger->set_level(spdlog::level::trace);
    return logger;
}

}  // namespace

Filter Filter::default_filter() {
    Filter f;
    f.default_level_ = Level::info;
    f.targets_.emplace_back("orvik_desktop_lib", Level::debug);
    return f;
}

std::optional<Filter> Filter::parse(std::string_view directives) {
    Filter f;
    // Once directives are given, targets that none of them name log errors only, unless a bare
    // level says otherwise.
    f.default_level_ = Level::error;
    bool any = false;
    while (!directives.empty()) {
        auto comma = directives.find(',');
        std::string_view d = trim(directives.substr(0, comma));
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        // Empty pieces are skipped, so "info,,a=debug," parses like "info,a=debug".
        if (d.empty()) continue;
        auto eq = d.find('=');
        if (eq == std::string_view::npos) {
            // A bare word is tried as a level first. Any other valid word is a target at trace, so
            // "verbose" names a target; of several bare levels the last one wins.
            if (auto l = parse_level(d)) {
                f.default_level_ = *l;
            } else if (valid_target(d)) {
                f.targets_.emplace_back(std::string(d), Level::trace);
            } else {
                return std::nullopt;
            }
        } else {
            std::string_view target = trim(d.substr(0, eq));
            // The split is at the first '=', so "a=b=info" fails because "b=info" is no level.
            auto l = parse_level(trim(d.substr(eq + 1)));
            if (!l || !valid_target(target)) return std::nullopt;
            f.targets_.emplace_back(std::string(target), *l);
        }
        any = true;
    }
    if (!any) return std::nullopt;
    // Longest prefix first; among equal lengths the order given (a stable sort, spelled with
    // the position as the tie-break).
    std::vector<std::size_t> order(f.targets_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
        // For "a=info,b::c=debug,d=warn" the lengths are 1, 4, 1 and the order becomes 1, 0, 2.
        const auto la = f.targets_[a].first.size(), lb = f.targets_[b].first.size();
        return la != lb ? la > lb : a < b;
    });
    decltype(f.targets_) sorted;
    sorted.reserve(order.size());
    for (std::size_t i : order) sorted.push_back(std::move(f.targets_[i]));
    f.targets_ = std::move(sorted);
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
    // off is 0 and would pass every comparison below, so it is refused first.
    if (level == Level::off) return false;
    for (const auto& [prefix, l] : targets_) {
        // The first match decides alone, which relies on targets_ being longest first. With
        // "a=trace,a::b=warn", info for "a::b::c" gives 3 <= 2 and is dropped, although "a" would
        // allow it.
        if (under(target, prefix)) return level <= l;
    }
    return level <= default_level_;
}

void init(Stream stream) {
    const char* env = std::getenv("ORVIK_LOG");
    std::optional<Filter> f = env ? Filter::parse(env) : std::nullopt;
    set_filter(f ? std::move(*f) : Filter::default_filter());
    std::lock_guard lock(state().sink_mutex);
    state().logger = make_logger(stream);
}

void set_filter(Filter f) { state().filter.store(std::make_shared<const Filter>(std::move(f))); }

// The loaded pointer keeps its filter alive through the call, even if set_filter swaps in another
// meanwhile.
bool enabled(Level level, std::string_view target) { return state().filter.load()->enabled(level, target); }

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
    std::string line = fmt::format("{} {}: {}", level_name(level), target, message);
    for (const auto& f : fields) {
        line.push_back(' ');
        line += f.name;
        line.push_back('=');
        if (needs_quotes(f.value))
            append_quoted(line, f.value);
        else
            line += f.value;
    }
    return line;
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    if (!enabled(level, target)) return;
    std::string line = format_line(level, target, message, fields);
    auto now = std::chrono::system_clock::now();
    // Only the fraction of the second is kept; 42 microseconds past 07:08:09 prints as
    // "07:08:09.000042Z", after the stamp's own Z is removed.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::string stamp = text::format_systime(now);  // "...T07:08:09Z"
    stamp.pop_back();
    std::string stamped = fmt::format("{}.{:06}Z {}", stamp, micros, line);
    std::lock_guard lock(state().sink_mutex);
    if (state().capture) state().capture->push_back(line);
    if (!state().logger) state().logger = make_logger();
    // Every level goes out through info, since filtering is already done. Passed as the sole
    // argument, the text is not read as a format string, so braces in it are harmless.
    state().logger->info(stamped);
}

namespace {
std::vector<std::string>& capture_store() {
    static std::vector<std::string> lines;
    return lines;
}
}  // namespace

// Clears the shared list, so keep one Capture alive at a time: a second would drop the first one's
// lines, and its end would stop recording for both.
Capture::Capture() {
    std::lock_guard lock(state().sink_mutex);
    capture_store().clear();
    state().capture = &capture_store();
}

Capture::~Capture() {
    std::lock_guard lock(state().sink_mutex);
    state().capture = nullptr;
}

// Returns a copy made under the lock, so the caller can walk it while other threads keep logging.
std::vector<std::string> Capture::lines() const {
    std::lock_guard lock(state().sink_mutex);
    return capture_store();
}

bool Capture::contains(std::string_view needle) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

}  // namespace orvik::log
