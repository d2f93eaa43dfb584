#pragma once
// Structured logging. Each line: "<time> <LEVEL> <target>: <message> name=value ...".
// Targets are module paths ("orvik_desktop_lib::postgres"). The filter comes from
// ORVIK_LOG in the directive form "info,orvik_desktop_lib=debug": a bare level sets the
// default, "target=level" sets the level of a target and everything below it (longest
// target wins). Unset or invalid: the default "info,orvik_desktop_lib=debug".

#include <concepts>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace orvik::log {

enum class Level : int { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

struct Field {
    std::string name;
    std::string value;

    Field(std::string_view n, std::string_view v) : name(n), value(v) {}
    Field(std::string_view n, const std::string& v) : name(n), value(v) {}
    Field(std::string_view n, const char* v) : name(n), value(v) {}
    Field(std::string_view n, const std::filesystem::path& v) : name(n), value(v.string()) {}
    Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Field(std::string_view n, T v) : name(n), value(fmt::format("{}", v)) {}
    template <class T>
        requires fmt::is_formattable<T>::value && (!std::integral<T>) && (!std::convertible_to<T, std::string_view>)
    Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
};

class Filter {
public:
    // The default: info overall, debug for the program's own modules.
    static Filter default_filter();
    // Parses directives; nullopt when any directive is invalid.
    static std::optional<Filter> parse(std::string_view directives);

    bool enabled(Level level, std::string_view target) const;

private:
    Level default_level_ = Level::info;
    std::vector<std::pair<std::string, Level>> targets_;  // longest first
};

enum class Stream { standard_output, standard_error };
// Sets up the process-wide logger writing to `stream`, filter from ORVIK_LOG.
void init(Stream stream = Stream::standard_error);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::debug, target, message, fields);
}

// Formats one line without the time stamp: "INFO target: message a=1 b=\"x y\"".
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields);

}  // namespace orvik::log
