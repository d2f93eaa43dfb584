#pragma once
// Error values with a chain of context messages, and the Result type every
// fallible operation returns. Rendered outermost first, joined by ": ":
//   "read /x/config.json: No such file or directory"

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace orvik {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // An error from an errno value: the system's description ("No such file or directory").
    static Error from_errno(int err);
    // The same, in the form shown to users: "No such file or directory (os error 2)".
    static Error from_errno_with_code(int err);

    // Adds an outer context message.
    Error& context(std::string outer) & {
        chain_.push_back(std::move(outer));
        return *this;
    }
    Error&& context(std::string outer) && {
        chain_.push_back(std::move(outer));
        return std::move(*this);
    }

    // The whole chain, outermost first, joined by ": ".
    std::string render() const;
    // The innermost message (the root cause).
    const std::string& root() const;
    // The root cause alone (its message and OS error), without the contexts over it.
    Error cause() const;
    // The outermost message.
    const std::string& outer() const;
    // Messages innermost first.
    const std::vector<std::string>& chain() const { return chain_; }

    // errno of the root cause when the error came from the operating system, else 0.
    int os_error() const { return os_error_; }

private:
    std::vector<std::string> chain_;
    int os_error_ = 0;
};

// std::expected that cannot be dropped: ignoring a call's result is a warning (an error here).
// Every fallible operation returns one (most as Result or Status); one that is really not
// wanted is dropped with an explicit (void) and a comment why.
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
    using Base = std::expected<T, E>;

public:
    using Base::Base;
    Expected(const Base& b) : Base(b) {}
    Expected(Base&& b) : Base(std::move(b)) {}
};

// std::expected's comparisons, chosen without a conversion to the base.
template <class T, class E, class U, class G>
bool operator==(const Expected<T, E>& a, const Expected<U, G>& b) {
    return static_cast<const std::expected<T, E>&>(a) == static_cast<const std::expected<U, G>&>(b);
}
template <class T, class E, class G>
bool operator==(const Expected<T, E>& a, const std::unexpected<G>& b) {
    return static_cast<const std::expected<T, E>&>(a) == b;
}

template <class T>
using Result = Expected<T, Error>;
using Status = Expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

inline std::unexpected<Error> fail_errno(int err) { return std::unexpected(Error::from_errno(err)); }

// Passing an error up is spelled `return fail(std::move(r.error()));` (or with a context:
// `return fail(std::move(r.error()).context("..."));`).

// Adds a context message to a failed result; a success passes through unchanged.
template <class T>
Result<T> with_context(Result<T>&& r, std::string ctx) {
    if (!r) r.error().context(std::move(ctx));
    return std::move(r);
}

// A result whose error is a finished text that is shown as it is: the page's command answers
// and the updater's messages, which the page (or a peer) reads byte for byte.
template <class T>
using PageResult = Expected<T, std::string>;

// An Error as a PageResult's error: its whole chain, rendered. A prefix over it is a context:
// `for_page(std::move(r.error()).context("pin host"))` reads "pin host: <error>".
inline std::unexpected<std::string> for_page(const Error& e) { return std::unexpected(e.render()); }

// A file-system or other OS error as users read it: the system's text with its number alone,
// "No such file or directory (os error 2)", the contexts over it left out; an error that did
// not come from the operating system is rendered whole.
std::string os_text(const Error& e);

// The whole chain as render() gives it, with an OS error's root in the form users read:
// "write /x/a.jpg: Permission denied (os error 13)". An error that did not come from the
// operating system renders as render() does.
std::string user_text(const Error& e);

inline std::ostream& operator<<(std::ostream& os, const Error& e);

}  // namespace orvik

template <>
struct fmt::formatter<orvik::Error> : fmt::formatter<std::string> {
    auto format(const orvik::Error& e, format_context& ctx) const {
        return fmt::formatter<std::string>::format(e.render(), ctx);
    }
};

#include <ostream>
inline std::ostream& orvik::operator<<(std::ostream& os, const Error& e) { return os << e.render(); }
