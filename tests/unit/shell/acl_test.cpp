/*
 * Checks who may call which shell command: glob and URL patterns first, then the sorting of
 * callers into local and remote, then the complete table of grants. A call passes when a grant
 * fits the command, the window and the caller's origin, and no denied entry fits. A remote page
 * must meet two conditions at once: its URL matches a pattern in a grant, and its origin equals
 * the trusted one passed with the query. The table tests share a fixture that builds the real
 * table from the configuration and asks it through one helper.
 */
#include <gtest/gtest.h>

#include <set>

#include "config/manifest.hpp"
#include "shell/acl.hpp"
#include "support/hostile_urls.hpp"

namespace shell = orvik::shell;
using shell::CallerOrigin;

namespace {

TEST(Glob, Matches) {
    // Matching is case-sensitive and covers the whole text. A star may stand for nothing, while a
    // question mark takes exactly one character, so "ma?n" refuses "man". For "*a*b" against
    // "xxaxxb" the first star takes "xx" and the second "xx".
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"main", "main", true}, {"main", "Main", false}, {"main", "main2", false}, {"main", "", false},
        {"*", "", true},        {"*", "anything", true}, {"m*n", "main", true},    {"m*n", "mains", false},
        {"ma?n", "main", true}, {"ma?n", "man", false},  {"*a*b", "xxaxxb", true}, {"*a*b", "xxaxxbc", false},
        {"", "", true},         {"", "x", false},
    };
    for (const auto& [pattern, text, expected] : cases)
        EXPECT_EQ(shell::glob_match(pattern, text), expected) << pattern << " vs " << text;
}

TEST(UrlPattern, LoopbackPatternsMatchAnyPortPathQueryAndFragment) {
    auto ip = shell::UrlPattern::compile("http://127.0.0.1:*");
    auto name = shell::UrlPattern::compile("http://localhost:*");
    ASSERT_TRUE(ip && name);
    EXPECT_EQ(ip->source(), "http://127.0.0.1:*");
    const std::tuple<const char*, bool, bool> cases[] = {
        // url, matches the 127.0.0.1 pattern, matches the localhost pattern
        {"http://127.0.0.1:3000/", true, false},
        {"http://127.0.0.1/", true, false},
        {"http://127.0.0.1:3000/some/path?x=1#y", true, false},
        {"http://user:pw@127.0.0.1:3000/", true, false},
        {"http://localhost/", false, true},
        {"http://localhost:3000/some/path?x=1#y", false, true},
        {"HTTP://LOCALHOST:3000/", false, true},
        {"https://127.0.0.1:3000/", false, false},
        {"http://[::1]:3000/", false, false},
        {"http://127.0.0.2:3000/", false, false},
        {"http://127.0.0.1.example.com:3000/", false, false},
        {"http://localhost.example.com/", false, false},
        {"orvik://localhost/index.html", false, false},
        {"not a url", false, false},
        {"", false, false},
    };
    for (const auto& [url, m_ip, m_name] : cases) {
        EXPECT_EQ(ip->matches(url), m_ip) << url;
        EXPECT_EQ(name->matches(url), m_name) << url;
    }
    // A pattern needs both a scheme and a host to compile.
    EXPECT_FALSE(shell::UrlPattern::compile("127.0.0.1:*"));
    EXPECT_FALSE(shell::UrlPattern::compile("http://:*"));
}

TEST(CallerOrigin, EmbeddedSchemeIsLocal) {
    EXPECT_EQ(shell::classify_caller("orvik://localhost/index.html", "orvik").kind, CallerOrigin::Kind::local);
    EXPECT_EQ(shell::classify_caller("ORVIK://localhost/", "orvik").kind, CallerOrigin::Kind::local);
    // Anything outside the embedded scheme counts as remote, even an empty or unparsable URL. The
    // scheme must match in full, so "orvikx" is remote too. The text is kept as given for later
    // checks.
    for (const char* url : {"http://127.0.0.1:3000/", "about:blank", "data:text/html,x", "file:///tmp/x.html",
                            "orvikx://localhost/", ""}) {
        auto o = shell::classify_caller(url, "orvik");
        EXPECT_EQ(o.kind, CallerOrigin::Kind::remote) << url;
        EXPECT_EQ(o.url, url);
    }
}

class AccessTable : public ::testing::Test {
protected:
    // Where the program sent its window: the Qorlan server's address.
    static inline const std::optional<shell::Origin> kTrusted = shell::origin_of("http://localhost:4321");
    // googletest makes a new fixture object for each test, so a test may change its table without
    // touching the others.
    shell::CommandAccessTable table = orvik::config::command_access_table();

    bool allowed(std::string_view command, const CallerOrigin& origin, std::string_view window = "main",
                 const std::optional<shell::Origin>& trusted = kTrusted) const {
        // The one label is passed for both the window and the webview. An empty result means
        // refusal, so has_value() is the whole answer.
        return table.grants_for(command, window, window, origin, trusted).has_value();
    }
};

TEST_F(AccessTable, HoldsTheGrantedNamesWithThreeGrantsEach) {
    EXPECT_TRUE(table.app_manifest_present);
    EXPECT_TRUE(table.denied.empty());
    EXPECT_EQ(orvik::config::program_commands().size(), 23u);
    EXPECT_EQ(orvik::config::granted_module_commands().size(), 99u);
    // 23 program commands and 99 module commands make 122 entries. The table is keyed by name, so
    // a name present in both lists would lower this count.
    ASSERT_EQ(table.allowed.size(), 122u);
    for (const auto& [name, grants] : table.allowed) {
        EXPECT_FALSE(name.empty());
        ASSERT_EQ(grants.size(), 3u) << name;
        EXPECT_EQ(grants[0].context, shell::CommandGrant::Context::local);
        EXPECT_FALSE(grants[0].remote);
        ASSERT_TRUE(grants[1].remote && grants[2].remote) << name;
        EXPECT_EQ(grants[1].remote->source(), "http://127.0.0.1:*");
        EXPECT_EQ(grants[2].remote->source(), "http://localhost:*");
        for (const auto& g : grants) {
            EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
            EXPECT_TRUE(g.webviews.empty());
            EXPECT_FALSE(g.scope);
        }
    }
    // The shell's own module commands that it builds are among the granted names.
    for (const char* built :
         {"event.listen", "event.unlisten", "event.emit", "process.exit", "process.restart", "app.name", "app.version"})
        EXPECT_TRUE(table.allowed.contains(built)) << built;
    // Module command names are "<module>.<command>"; the program's own have no dot.
    for (std::string_view name : orvik::config::program_commands()) EXPECT_EQ(name.find('.'), std::string_view::npos);
    for (std::string_view name : orvik::config::granted_module_commands())
        EXPECT_NE(name.find('.'), std::string_view::npos) << name;
}

TEST(Origin, SchemeHostAndPortInEffect) {
    // An origin keeps only the scheme, the lower-cased host and the port. User info, path, query
    // and fragment drop out, and a missing port becomes the scheme's default, as 443 for https.
    EXPECT_EQ(shell::origin_of("http://localhost:4321"), (shell::Origin{"http", "localhost", 4321}));
    EXPECT_EQ(shell::origin_of("HTTP://LocalHost:4321/a?b#c"), (shell::Origin{"http", "localhost", 4321}));
    EXPECT_EQ(shell::origin_of("http://user:pw@localhost:4321/"), (shell::Origin{"http", "localhost", 4321}));
    EXPECT_EQ(shell::origin_of("https://127.0.0.1/"), (shell::Origin{"https", "127.0.0.1", 443}));
    // No origin comes from a URL without a host, from a scheme other than http or https such as
    // ftp, from a port above 65535 or from a host with a space in it.
    for (const char* url : {"", "localhost:4321", "about:blank", "data:text/html,x", "file:///tmp/x.html",
                            "ftp://localhost/", "http://localhost:99999/", "http://local host:1/"})
        EXPECT_FALSE(shell::origin_of(url)) << url;
}

TEST_F(AccessTable, RemotePagesOnlyFromTheTrustedOrigin) {
    const std::pair<CallerOrigin, bool> cases[] = {
        {CallerOrigin::local(), true},
        {CallerOrigin::remote("http://localhost:4321/"), true},
        {CallerOrigin::remote("http://localhost:4321"), true},
        {CallerOrigin::remote("http://localhost:4321/some/path?x=1#y"), true},
        {CallerOrigin::remote("HTTP://LOCALHOST:4321/"), true},
        // The same port under the other loopback name may be another user's server.
        {CallerOrigin::remote("http://127.0.0.1:4321/"), false},
        {CallerOrigin::remote("http://[::1]:4321/"), false},
        {CallerOrigin::remote("http://localhost:4322/"), false},  // another local server
        {CallerOrigin::remote("http://localhost/"), false},       // port 80
        {CallerOrigin::remote("https://localhost:4321/"), false},
        {CallerOrigin::remote("http://localhost.:4321/"), false},
        {CallerOrigin::remote("http://localhost.example.com:4321/"), false},
        {CallerOrigin::remote("http://example.com:4321/"), false},
        {CallerOrigin::remote("about:blank"), false},
    };
    for (const auto& [origin, expected] : cases) {
        // Two program commands and two module commands, since both kinds must follow the same
        // origin rule.
        for (std::string_view command : {"start_project", "get_app_state", "event.listen", "window.start_dragging"})
            EXPECT_EQ(allowed(command, origin), expected) << command << " from " << origin.url;
    }
    // Until the trusted origin is known no remote page is admitted; local pages are.
    EXPECT_FALSE(allowed("start_project", CallerOrigin::remote("http://localhost:4321/"), "main", std::nullopt));
    EXPECT_TRUE(allowed("start_project", CallerOrigin::local(), "main", std::nullopt));
    // A trusted origin without a written port admits the address with the scheme's port.
    EXPECT_TRUE(allowed("start_project", CallerOrigin::remote("http://127.0.0.1:80/"), "main",
                        shell::origin_of("http://127.0.0.1/")));
    // The trusted origin must also be one the grants name.
    EXPECT_FALSE(allowed("start_project", CallerOrigin::remote("http://example.com:4321/"), "main",
                         shell::origin_of("http://example.com:4321/")));

    auto grants =
        table.grants_for("start_project", "main", "main", CallerOrigin::remote("http://localhost:4321/"), kTrusted);
    ASSERT_TRUE(grants);
    ASSERT_EQ(grants->size(), 1u);
    EXPECT_EQ((*grants)[0]->remote->source(), "http://localhost:*");
}

TEST_F(AccessTable, HostileAddressesOnTheTrustedPort) {
    for (const auto& h : orvik::testing::kHostileUrls) {
        // Each address is moved to the trusted port first, so a refusal comes from some other part
        // of the URL and not from a port mismatch.
        const std::string url = orvik::testing::with_port(h.url, 4321);
        for (std::string_view command : {"start_project", "event.listen"})
            EXPECT_EQ(allowed(command, CallerOrigin::remote(url)), h.page_admitted) << command << " from " << url;
    }
}

TEST_F(AccessTable, Refusals) {
    // A local caller in the main window passes the origin and window checks, which leaves the
    // command name as the only cause of a refusal here.
    const CallerOrigin local = CallerOrigin::local();
    // Known to the dispatcher but not granted; made-up names; names off by case or spacing.
    for (const char* name : {"get_update_settings", "set_auto_download_updates", "stage_update", "foo", "",
                             "Start_project", "start_project ", "start-project"})
        EXPECT_FALSE(allowed(name, local)) << name;
    // Module commands outside the granted groups.
    for (const char* name :
         {"opener.open", "window.close", "window.set_title", "webview.create_webview_window", "event.listen2"})
        EXPECT_FALSE(allowed(name, local)) << name;
    for (const char* name :
         {"window.start_dragging", "process.exit", "process.restart", "updater.check", "updater.download_and_install"})
        EXPECT_TRUE(allowed(name, local)) << name;
    // Another window, even for a local page.
    EXPECT_FALSE(allowed("get_app_state", local, "other"));
    // Window labels are compared with regard to case.
    EXPECT_FALSE(allowed("get_app_state", local, "Main"));
    EXPECT_FALSE(allowed("get_app_state", CallerOrigin::remote("http://localhost:4321/"), "other"));
}

TEST_F(AccessTable, DeniedEntriesWin) {
    // Only the context is set on the denied entry. It overrides the local grant for the same
    // command, while a remote caller is outside that context and keeps its access.
    shell::CommandGrant deny;
    deny.context = shell::CommandGrant::Context::local;
    table.denied["get_app_state"] = {deny};
    EXPECT_FALSE(allowed("get_app_state", CallerOrigin::local()));
    EXPECT_TRUE(allowed("get_app_state", CallerOrigin::remote("http://localhost:4321/")));
}

}  // namespace
