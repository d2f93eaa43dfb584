// The control server's pure pieces: the head parser, the route table and the written form
// of answers.

#include "control_framing/framing.hpp"
#include "control_framing/route_table.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orvik::supervisor_server {
namespace {

// All four fields are compared for each target, so a field filled in for a kind that doesn't use
// it fails as well.
TEST(RouteTable, TargetsGiveTheirRoutes) {
    using K = RouteKind;
    struct Case {
        std::string target;
        Route route;
    };
    // The id is all that follows the prefix up to the query, taken as it stands: "a/b" keeps its
    // slash, "%2e%2e" is not decoded, spaces stay and an empty id is still a match.
    const auto with_id = [](K kind, std::string id) {
        return Route{.kind = kind, .id = std::move(id), .sub_path = {}, .path = {}};
    };
    // These routes need the whole path to match, case included, once the query is cut off:
    // "/stats?x=1&y" matches, "/stats/" and "/Stats" don't.
    const auto fixed = [](K kind) { return Route{.kind = kind, .id = {}, .sub_path = {}, .path = {}}; };
    // An unmatched target is not an error; it keeps its path without the query, so "?" gives an
    // empty path.
    const auto other = [](std::string path) {
        return Route{.kind = K::Other, .id = {}, .sub_path = {}, .path = std::move(path)};
    };
    // The rest is split at its first slash, and the query is not cut off: "abc/api/x?y=1" gives
    // "abc" and "/api/x?y=1". With no slash the whole rest becomes the id, so "abc?y=1" stays in
    // one piece and the sub path is "/".
    const auto forward = [](std::string id, std::string sub) {
        return Route{.kind = K::ForwardHttp, .id = std::move(id), .sub_path = std::move(sub), .path = {}};
    };
    const std::vector<Case> cases = {
        {"/list_projects", fixed(K::ListProjects)},
        {"/stats", fixed(K::Stats)},
        {"/stats?x=1&y", fixed(K::Stats)},
        {"/stats/", other("/stats/")},
        {"/Stats", other("/Stats")},
        {"/machine", fixed(K::Machine)},
        {"/create_project", fixed(K::CreateProject)},
        {"/create_project/", other("/create_project/")},
        {"/start_project/abc", with_id(K::StartProject, "abc")},
        {"/start_project/abc?x=1", with_id(K::StartProject, "abc")},
        {"/start_project/a/b", with_id(K::StartProject, "a/b")},
        {"/start_project", other("/start_project")},
        {"/stop_project/", with_id(K::StopProject, "")},
        {"/delete_project/.", with_id(K::DeleteProject, ".")},
        {"/delete_project/..", with_id(K::DeleteProject, "..")},
        {"/delete_project/%2e%2e", with_id(K::DeleteProject, "%2e%2e")},
        {"/rename_project/ a ", with_id(K::RenameProject, " a ")},
        {"/forward_cmd/p1", with_id(K::ForwardCmd, "p1")},
        {"/forward_cmd/p1?q", with_id(K::ForwardCmd, "p1")},
        {"/project_thumbnail/p1?size=small", with_id(K::ProjectThumbnail, "p1")},
        {"/save_thumbnail/p1", with_id(K::SaveThumbnail, "p1")},
        {"/forward_http/abc/api/x?y=1", forward("abc", "/api/x?y=1")},
        {"/forward_http/abc?y=1", forward("abc?y=1", "/")},
        {"/forward_http/abc/", forward("abc", "/")},
        {"/forward_http/", forward("", "/")},
        {"/forward_http", other("/forward_http")},
        {"/forward_http?x=/forward_http/", other("/forward_http")},
        {"/thumbnails?x=1", other("/thumbnails")},
        {"", other("")},
        {"?", other("")},
        {"*", other("*")},
        {"http://127.0.0.1/stats", other("http://127.0.0.1/stats")},
    };
    for (const auto& c : cases) {
        const Route got = parse_path(c.target);
        // Compared as numbers so that a failure prints readable values.
        EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.route.kind)) << c.target;
        EXPECT_EQ(got.id, c.route.id) << c.target;
        EXPECT_EQ(got.sub_path, c.route.sub_path) << c.target;
        EXPECT_EQ(got.path, c.route.path) << c.target;
    }
}

// Pure pieces: the answer's written form.
TEST(Answers, HeadLinesReasonsAndSortedJson) {
    // CR and LF are dropped from a value, which keeps it on one line.
    EXPECT_EQ(header_line("X-A", "1\r\n2"), "X-A: 12\r\n");
    // A hex escape takes every hex digit after it, so this value is "a" and the single byte 0x1B:
    // control bytes other than CR and LF pass through.
    EXPECT_EQ(header_line("X-A", "a\x01b"), "X-A: a\x01b\r\n");
    // A name that is empty or holds a colon or CR gives no line at all, where a value would be
    // cleaned.
    EXPECT_EQ(header_line("", "v"), std::nullopt);
    EXPECT_EQ(header_line("a:b", "v"), std::nullopt);
    EXPECT_EQ(header_line("a\rb", "v"), std::nullopt);
    // 409 reads "OK" just as 418 does, and the rendered status line below depends on it.
    EXPECT_EQ(reason_phrase(409), "OK");
    EXPECT_EQ(reason_phrase(200), "OK");
    EXPECT_EQ(reason_phrase(411), "Length Required");
    EXPECT_EQ(reason_phrase(418), "OK");

    Response r = err_response(409, "x");
    // The first two names are unusable and their headers are left out without failing the answer.
    // The third value loses its line break, so "Injected" stays part of X-Ok instead of becoming a
    // header.
    r.headers = {{"", "skipped"}, {"a:b", "skipped"}, {"X-Ok", "v\r\nInjected: 1"}};
    EXPECT_EQ(render_head(r),
              "HTTP/1.1 409 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\nConnection: close\r\n"
              "X-Ok: vInjected: 1\r\n\r\n");

    // Keys are added out of order on purpose: the output sorts them at both levels, by byte value,
    // which puts "B" before "name".
    json::Value v = json::Value::object();
    v["ok"] = true;
    v["name"] = "n";
    v["nested"] = json::Value::object();
    v["nested"]["b"] = 1;
    v["nested"]["a"] = nullptr;
    v["B"] = "\"q\"";
    EXPECT_EQ(ok(v).body, R"({"B":"\"q\"","name":"n","nested":{"a":null,"b":1},"ok":true})");
    json::Value bad = json::Value::object();
    // The byte 0xff is never valid UTF-8, so the value can't be written as JSON; the body is then
    // empty and nothing is thrown.
    bad["x"] = std::string("\xff");
    EXPECT_EQ(ok(bad).body, "");
}

TEST(Framing, ParseHeadKeepsHeadersAndReadsLengths) {
    // Runs of spaces separate the parts of the request line, and a word after the version is
    // ignored. The line without a colon is dropped, which leaves three headers of the four lines.
    const Request r = parse_head(
        "POST  /a?b=1   HTTP/1.1 extra\r\nX-Name :  v a l \r\nno colon line\r\nContent-Length: +7\r\n"
        "Authorization: bEaReR  AbC \r\n\r\n");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/a?b=1");
    EXPECT_EQ(r.content_length, 7u);
    // The token is trimmed and lowercased, while the stored header below keeps its case.
    EXPECT_EQ(r.bearer, "abc");
    ASSERT_EQ(r.headers.size(), 3u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"X-Name", "v a l"}));
    EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"Authorization", "bEaReR  AbC"}));
    EXPECT_FALSE(r.chunked_without_length);
    // A head without a request line gives an empty method, not a failure.
    EXPECT_EQ(parse_head("\r\n\r\n").method, "");
}

TEST(Framing, ParseHeadKeepsEveryLineOfALongHead) {
    std::string head = "GET /many HTTP/1.1\r\n";
    for (int i = 0; i < 40; ++i) head += fmt::format("X-Line-{}: value {}\r\n", i, i);
    head += "\r\n";
    const Request r = parse_head(head);
    EXPECT_EQ(r.path, "/many");
    // Checked before the loop, which runs over the parsed headers and would pass on a list cut
    // short.
    ASSERT_EQ(r.headers.size(), 40u);
    for (std::size_t i = 0; i < r.headers.size(); ++i) {
        EXPECT_EQ(r.headers[i],
                  (std::pair<std::string, std::string>{fmt::format("X-Line-{}", i), fmt::format("value {}", i)}));
    }
}

TEST(Framing, HeaderMatchingAndLengthRules) {
    struct Case {
        // One or more header lines joined by CRLF; the loop adds the request line and the closing
        // blank line.
        std::string lines;
        // Zero stands for a missing length as well as an unreadable one, such as "-1", "5 5" or
        // 18446744073709551616, one above the 64-bit maximum. One leading plus is accepted, and of
        // two valid lengths the later wins: 9 then 4 gives 4.
        std::uint64_t length;
        // Needs "bearer", a space and a token that isn't blank; a tab in place of the space
        // doesn't count. A later Bearer line replaces the token, but a later Basic one leaves it.
        std::optional<std::string> bearer;
        // The last Transfer-Encoding decides, so chunked followed by gzip gives false, and a
        // Content-Length of 3 clears it too.
        bool chunked_without_length;
    };
    // A space before the colon or the name keeps a line from matching here, although
    // ParseHeadKeepsHeadersAndReadsLengths shows that the stored name is trimmed.
    const std::vector<Case> cases = {
        {"Content-Length: 5", 5, std::nullopt, false},
        {"CONTENT-LENGTH:5", 5, std::nullopt, false},
        {"Content-Length: +5", 5, std::nullopt, false},
        {"Content-Length: 5  ", 5, std::nullopt, false},
        {"Content-Length: -1", 0, std::nullopt, false},
        {"Content-Length: abc", 0, std::nullopt, false},
        {"Content-Length:", 0, std::nullopt, false},
        {"Content-Length: ++5", 0, std::nullopt, false},
        {"Content-Length: 5 5", 0, std::nullopt, false},
        {"Content-Length: 18446744073709551615", 18446744073709551615u, std::nullopt, false},
        {"Content-Length: 18446744073709551616", 0, std::nullopt, false},
        {"Content-Length : 5", 0, std::nullopt, false},
        {" Content-Length: 5", 0, std::nullopt, false},
        {"Content-Length: 9\r\nContent-Length: 4", 4, std::nullopt, false},
        {"Transfer-Encoding: chunked", 0, std::nullopt, true},
        {"Transfer-Encoding: gzip, CHUNKED", 0, std::nullopt, true},
        {"Transfer-Encoding: chunked\r\nContent-Length: 3", 3, std::nullopt, false},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip", 0, std::nullopt, false},
        {"Transfer-Encoding : chunked", 0, std::nullopt, false},
        {"Authorization: Bearer AbC", 0, "abc", false},
        {"authorization:bearer x", 0, "x", false},
        {"Authorization: Bearer", 0, std::nullopt, false},
        {"Authorization: Bearer ", 0, std::nullopt, false},
        {"Authorization: Bearer  ", 0, std::nullopt, false},
        {"Authorization: Basic eDp5", 0, std::nullopt, false},
        {"Authorization: Bearer a\r\nAuthorization: Bearer b", 0, "b", false},
        {"Authorization: Bearer a\r\nAuthorization: Basic b", 0, "a", false},
        {"Authorization : Bearer a", 0, std::nullopt, false},
        {"X-Authorization: Bearer a", 0, std::nullopt, false},
        {"cOnTeNt-LeNgTh: 6", 6, std::nullopt, false},
        {"TRANSFER-ENCODING: Chunked", 0, std::nullopt, true},
        {"AUTHORIZATION: BEARER XyZ", 0, "xyz", false},
        {"Authorization: Bearer\tx", 0, std::nullopt, false},
        {"Content-Length5", 0, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const Request r = parse_head("GET / HTTP/1.1\r\n" + c.lines + "\r\n\r\n");
        EXPECT_EQ(r.content_length, c.length) << c.lines;
        EXPECT_EQ(r.bearer, c.bearer) << c.lines;
        EXPECT_EQ(r.chunked_without_length, c.chunked_without_length) << c.lines;
    }
}

}  // namespace
}  // namespace orvik::supervisor_server
