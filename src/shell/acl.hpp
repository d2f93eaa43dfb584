#pragma once
// The access table of page commands: which command names a page may invoke, by the calling
// window's label, the calling web view's label and the page's origin.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace orvik::shell {

// Case-sensitive glob: "*" matches any run of characters, "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

// A compiled address pattern such as "http://127.0.0.1:*". Each of the scheme, host, port and
// path is a glob; a missing, empty or "/" path matches every path; user name, password,
// query and fragment are not constrained.
class UrlPattern {
public:
    static Result<UrlPattern> compile(std::string_view source);

    // Whether an absolute address matches; an address that cannot be parsed never matches.
    bool matches(std::string_view url) const;
    const std::string& source() const { return source_; }

private:
    std::string source_;
    std::string scheme_, host_, port_, path_;
};

// The origin of an absolute address: lowercase scheme and host, and the port in effect.
struct Origin {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Origin&) const = default;
};
// None when the address cannot be read (net::parse_url) or names no host or no port.
std::optional<Origin> origin_of(std::string_view url);

// Where an invocation comes from: a page of the shell's own (embedded) scheme, or a remote
// page with its full address.
struct CallerOrigin {
    enum class Kind { local, remote };
    Kind kind = Kind::local;
    std::string url;

    static CallerOrigin local() { return {Kind::local, {}}; }
    static CallerOrigin remote(std::string url) { return {Kind::remote, std::move(url)}; }
};

// Classifies the page at `page_url`: local when it is served under the shell's own scheme
// `app_scheme`, remote (with its full address) otherwise.
CallerOrigin classify_caller(std::string_view page_url, std::string_view app_scheme);

// Whether the page at `page_url` may save a download of `download_url`: only the trusted local
// server's page, and only what comes from that same origin (a blob: address made there
// included). A download whose frame cannot be told (data:, another origin) is not.
bool download_permitted(std::string_view page_url, std::string_view download_url, const std::optional<Origin>& trusted);

struct CommandGrant {
    enum class Context { local, remote };
    Context context = Context::local;
    std::optional<UrlPattern> remote;    // set for a remote context
    std::vector<std::string> windows;    // window label globs
    std::vector<std::string> webviews;   // web view label globs
    std::optional<std::uint64_t> scope;  // no grant of this program has one
};

class CommandAccessTable {
public:
    std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
    std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
    // True when the program carries its own command manifest: the check then applies to
    // every command, the program's own included.
    bool app_manifest_present = true;

    // The grants that admit this caller, in table order; nothing when none does.
    // `trusted` narrows every remote grant to pages of exactly that origin (the local server
    // the program sent its window to); without it no remote page is admitted.
    std::optional<std::vector<const CommandGrant*>> grants_for(std::string_view command, std::string_view window,
                                                               std::string_view webview, const CallerOrigin& origin,
                                                               const std::optional<Origin>& trusted) const;
};

}  // namespace orvik::shell
