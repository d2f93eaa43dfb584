/*
 * Builds errors from errno values and renders their message chains. The root cause sits at the
 * front of chain_ and contexts are appended, so rendering walks backwards. os_error_ travels
 * beside the text, and zero marks an error without an errno.
 */
#include "core/error.hpp"

#include <cstring>

namespace orvik {

namespace {
std::string errno_text(int err) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be buf.
    const char* s = strerror_r(err, buf, sizeof buf);
    return s ? std::string(s) : fmt::format("os error {}", err);
}
}  // namespace

Error Error::from_errno(int err) {
    Error e(errno_text(err));
    e.os_error_ = err;
    return e;
}

Error Error::from_errno_with_code(int err) {
    Error e(fmt::format("{} (os error {})", errno_text(err), err));
    e.os_error_ = err;
    return e;
}

std::string Error::render() const {
    std::string out;
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
        // Tests the text so far, so an empty outermost message leaves no leading separator.
        if (!out.empty()) out += ": ";
        out += *it;
    }
    return out;
}

std::string os_text(const Error& e) {
    return e.os_error() != 0 ? Error::from_errno_with_code(e.os_error()).render() : e.render();
}

std::string user_text(const Error& e) {
    if (e.os_error() == 0) return e.render();
    const std::string code = fmt::format(" (os error {})", e.os_error());
    // A root built by from_errno_with_code already carries the number; appending it again would
    // show it twice.
    if (e.root().ends_with(code)) return e.render();
    Error shown(e.root() + code);
    for (auto it = e.chain().begin() + 1; it != e.chain().end(); ++it) shown.context(*it);
    return shown.render();
}

const std::string& Error::root() const {
    // Static, so the returned reference stays valid when the chain is empty.
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
}

Error Error::cause() const {
    Error e(root());
    e.os_error_ = os_error_;
    return e;
}

const std::string& Error::outer() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.back();
}

}  // namespace orvik
