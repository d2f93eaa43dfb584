#include "desktop/preview_commands.hpp"

#include <string>

#include <boost/beast/core/string.hpp>

#include "core/net.hpp"
#include "desktop/thumbnail_capture.hpp"

namespace orvik::commands {

namespace {

bool c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// What a browser does to the text before it reads a URL of a special scheme such as http:
// leading and trailing C0 controls and spaces are dropped, tabs and line breaks anywhere are
// removed, any run of slashes or backslashes after "scheme:" introduces the authority, and a
// backslash counts as a slash before the query. Gives the text in its plain
// "scheme://authority/path..." form; the scheme is left as written.
std::string browser_form(std::string_view text) {
    while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
    std::string s;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') s += c;
    const std::size_t colon = s.find(':');
    if (colon == std::string::npos) return s;
    std::size_t start = colon + 1;
    while (start < s.size() && (s[start] == '/' || s[start] == '\\')) ++start;
    std::string rest = s.substr(start);
    const std::size_t query = rest.find_first_of("?#");
    for (std::size_t i = 0; i < rest.size() && i < query; ++i)
        if (rest[i] == '\\') rest[i] = '/';
    return s.substr(0, colon) + "://" + rest;
}

}  // namespace

bool is_preview_gateway_url(std::string_view text) {
    const std::string url = browser_form(text);
    const std::size_t slashes = url.find("://");
    if (slashes == std::string::npos) return false;
    if (!boost::beast::iequals(std::string_view(url).substr(0, slashes), "http")) return false;

    // Path, query and fragment never make a browser refuse a URL and are not looked at: the
    // authority alone is read, by the program's one address reader.
    const std::string_view after_scheme = std::string_view(url).substr(slashes + 3);
    const std::string_view authority = after_scheme.substr(0, after_scheme.find_first_of("/?#"));
    const auto parts = net::parse_url("http://" + std::string(authority));
    if (!parts) return false;

    // No user name, no password ("@" and ":@" alone name neither).
    if (!parts->userinfo.empty() && parts->userinfo != ":") return false;

    // The IPv6 loopback address, in whichever spelling (the browser writes each as "[::1]").
    if (!parts->host.starts_with('[') || !net::is_loopback_host(parts->host)) return false;

    // A port that the browser keeps: written, and not http's default.
    return !parts->port.empty() && parts->effective_port != 80;
}

async::Task<Answer> capture_project_thumbnail(std::string preview_url, AppHandle app) {
    if (!is_preview_gateway_url(preview_url))
        co_return std::unexpected(std::string("thumbnail capture: not a preview gateway URL"));
    if (auto s = thumbnail_capture::capture(app, preview_url); !s) {
        co_return for_page(s.error().context("thumbnail capture"));
    }
    co_return nullptr;
}

}  // namespace orvik::commands
