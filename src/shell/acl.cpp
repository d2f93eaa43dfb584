/*
 * Decides which page commands and downloads to admit by reducing addresses to origins and matching
 * labels and address patterns as globs. The caller's page address is first classified as local or
 * remote; grants_for then tries the denied grants before the allowed ones, using the same context
 * test for both. No state is kept between calls: the trusted origin is passed in each time, and a
 * remote address that yields no origin is refused.
 */
#include "shell/acl.hpp"

#include <algorithm>

#include <boost/beast/core/string.hpp>

#include "core/net.hpp"
#include "core/text.hpp"

namespace orvik::shell {

namespace {

// The explicit test for a missing trusted origin is essential: two empty optionals compare equal,
// so an unreadable address would otherwise pass the origin comparison. A remote grant needs both
// the exact origin and its own pattern to match.
bool context_matches(const CommandGrant& g, const CallerOrigin& origin, const std::optional<Origin>& trusted) {
    if (g.context == CommandGrant::Context::local) return origin.kind == CallerOrigin::Kind::local;
    if (origin.kind != CallerOrigin::Kind::remote || !g.remote || !trusted) return false;
    if (origin_of(origin.url) != trusted) return false;
    return g.remote->matches(origin.url);
}

// One matching glob in either list is enough, and an empty list matches nothing.
bool labels_match(const CommandGrant& g, std::string_view window, std::string_view webview) {
    auto any = [](const std::vector<std::string>& globs, std::string_view label) {
        return std::any_of(globs.begin(), globs.end(), [&](const std::string& p) { return glob_match(p, label); });
    };
    return any(g.webviews, webview) || any(g.windows, window);
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with one backtrack point for the last "*".
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    // On a mismatch the last "*" takes one more character and matching resumes after it. With
    // "a*c" and "abcc", the star first takes nothing, then "b", then "bc", which lets the final
    // "c" end both strings.
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::optional<Origin> origin_of(std::string_view url) {
    auto parts = net::parse_url(url);
    if (!parts || parts->host.empty() || parts->effective_port == 0) return std::nullopt;
    return Origin{std::move(parts->scheme), std::move(parts->host), parts->effective_port};
}

CallerOrigin classify_caller(std::string_view page_url, std::string_view app_scheme) {
    std::size_t colon = page_url.find(':');
    // Text without a colon counts as remote, so it must still pass the origin check.
    if (colon != std::string_view::npos && boost::beast::iequals(page_url.substr(0, colon), app_scheme))
        return CallerOrigin::local();
    return CallerOrigin::remote(std::string(page_url));
}

bool download_permitted(std::string_view page_url, std::string_view download_url,
                        const std::optional<Origin>& trusted) {
    if (!trusted || origin_of(page_url) != trusted) return false;
    constexpr std::string_view kBlob = "blob:";
    if (download_url.size() > kBlob.size() && boost::beast::iequals(download_url.substr(0, kBlob.size()), kBlob))
        download_url.remove_prefix(kBlob.size());
    return origin_of(download_url) == trusted;
}

Result<UrlPattern> UrlPattern::compile(std::string_view source) {
    UrlPattern p;
    p.source_ = std::string(source);
    std::size_t sep = source.find("://");
    if (sep == std::string_view::npos || sep == 0) return fail("url pattern `{}` has no scheme", source);
    p.scheme_ = text::ascii_lower(source.substr(0, sep));
    std::string_view rest = source.substr(sep + 3);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (authority.find('@') != std::string_view::npos) return fail("url pattern `{}` has user information", source);
    std::size_t colon = authority.rfind(':');
    // A "]" after the last colon means the colon belongs to an IPv6 literal: "[::1]" is all host,
    // while "[::1]:80" splits into "[::1]" and "80".
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        p.host_ = text::ascii_lower(authority.substr(0, colon));
        p.port_ = std::string(authority.substr(colon + 1));
    } else {
        p.host_ = text::ascii_lower(authority);
        // An empty port glob matches only an address whose port text is empty.
        p.port_ = "";
    }
    if (p.host_.empty()) return fail("url pattern `{}` has no host", source);
    p.path_ = (path.empty() || path == "/") ? "*" : std::string(path);
    return p;
}

bool UrlPattern::matches(std::string_view url) const {
    auto parts = net::parse_url(url);
    if (!parts) return false;
    return glob_match(scheme_, parts->scheme) && glob_match(host_, parts->host) && glob_match(port_, parts->port) &&
           glob_match(path_, parts->path.empty() ? "/" : parts->path);
}

std::optional<std::vector<const CommandGrant*>>
CommandAccessTable::grants_for(std::string_view command, std::string_view window, std::string_view webview,
                               const CallerOrigin& origin, const std::optional<Origin>& trusted) const {
    // A denial ignores the window and web view labels, so one matching context blocks the command
    // for every window.
    if (auto d = denied.find(command); d != denied.end()) {
        for (const CommandGrant& g : d->second)
            if (context_matches(g, origin, trusted)) return std::nullopt;
    }
    auto a = allowed.find(command);
    if (a == allowed.end()) return std::nullopt;
    // These pointers refer into the table and stay valid only while its grant lists are unchanged.
    std::vector<const CommandGrant*> pass;
    for (const CommandGrant& g : a->second)
        if (context_matches(g, origin, trusted) && labels_match(g, window, webview)) pass.push_back(&g);
    if (pass.empty()) return std::nullopt;
    return pass;
}

}  // namespace orvik::shell
