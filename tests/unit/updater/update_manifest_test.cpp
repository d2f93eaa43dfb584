// The manifest check's pure parts: endpoint templates, the manifest reader and its texts,
// the platform entry, the version order and the date form.

#include "updater/update_manifest.hpp"

#include <gtest/gtest.h>

#include "support/versions.hpp"

namespace orvik::updater {
namespace {

// Plays one update check: `release_from` turns the manifest into a release without comparing
// versions, then the comparison here decides. Empty means the version did not parse or is not
// strictly newer. `running` must be a valid version, as its parse result is used unchecked.
std::optional<Release> offered(const std::string& running, const std::string& manifest_version) {
    Manifest m;
    m.version = manifest_version;
    m.url = "https://example.invalid/a.tar.gz";
    m.signature = "c2ln";
    auto r = release_from(m, std::nullopt);
    EXPECT_TRUE(r) << r.error().render();
    auto newer = shell::Version::parse(r->version);
    if (!newer || !(*newer > *shell::Version::parse(running))) return std::nullopt;
    return *r;
}

// The expected target and architecture are fixed to linux and x86_64, so the test holds for that
// build only.
TEST(Endpoint, FillsThePlaceholdersAndEncodesTheVersion) {
    const std::string tpl =
        "https://updates.example/api/desktop/"
        "manifest?target={{target}}&arch={{arch}}&current_version={{current_version}}";
    EXPECT_EQ(fill_endpoint(tpl, testing::versions::running()),
              "https://updates.example/api/desktop/manifest?target=linux&arch=x86_64&current_version=" +
                  testing::versions::running());
    // The plus sign must become `%2B`, since many servers read a bare `+` in a query as a space.
    EXPECT_EQ(
        fill_endpoint(tpl, "1.2.3-rc.1+build.5"),
        "https://updates.example/api/desktop/manifest?target=linux&arch=x86_64&current_version=1.2.3-rc.1%2Bbuild.5");
    // Encoding works byte by byte, so the two UTF-8 bytes of one letter give `%C3%A9`.
    EXPECT_EQ(fill_endpoint("x?v={{current_version}}", "1\x01\x7f\xc3\xa9"), "x?v=1%01%7F%C3%A9");
    // Placeholders are also filled when their braces arrive percent-encoded, even next to a plain
    // one in the same template.
    EXPECT_EQ(fill_endpoint("h/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/{{target}}", "0.1.0+b"),
              "h/linux/x86_64/0.1.0%2Bb/linux");
}

TEST(Manifest, ReadsTheMembersAndRefusesBadBodies) {
    auto m = parse_manifest(R"({"version":"v0.0.70","notes":"n","pub_date":"2025-01-15T09:30:00Z","extra":[1],
        "platforms":{"linux-x86_64":{"url":"https://a/b","signature":"s"},"darwin":{"url":"u","signature":"t"}}})");
    ASSERT_TRUE(m) << m.error().render();
    // The reader keeps the version as sent; the leading `v` is dropped later, in `release_from`.
    EXPECT_EQ(m->version, "v0.0.70");
    EXPECT_EQ(m->notes, "n");
    ASSERT_TRUE(m->platforms);
    EXPECT_EQ(m->platforms->at("linux-x86_64").url, "https://a/b");

    // `name` is accepted in place of `version`, and url and signature may stand at the top level
    // without a `platforms` object.
    auto by_name = parse_manifest(R"({"name":"0.0.71","url":"u","signature":"s"})");
    ASSERT_TRUE(by_name);
    EXPECT_EQ(by_name->version, "0.0.71");

    // Texts are matched as substrings, which is why the last one can omit the position. Columns
    // count from 1: in `{"version":5}` the key ends at column 10 and the colon is 11, so the 5 is
    // at 12.
    const std::pair<std::string, std::string> bad[] = {
        {"not json", "expected ident at line 1 column 2"},
        {"{}", "missing field `version` at line 1 column 2"},
        {R"({"version":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
        {R"({"version":"1.0.0"} x)", "trailing characters at line 1 column 21"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u"}}})", "missing field `signature`"},
    };
    for (const auto& [body, text] : bad) {
        auto r = parse_manifest(body);
        ASSERT_FALSE(r) << body;
        EXPECT_NE(r.error().render().find(text), std::string::npos) << r.error().render();
    }
}

TEST(Manifest, PlatformEntryIsChosenBeforeTheVersion) {
    Manifest m;
    m.version = "0.0.1";  // older than anything: the platform is still required
    m.platforms = std::map<std::string, PlatformEntry>{{"darwin-aarch64", {"u", "s"}}};
    auto r = release_from(m, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(),
              "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object");
    // A bundle type adds a more specific key that is tried first, and the error lists the keys in
    // the order tried.
    r = release_from(m, std::string("deb"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(),
              "None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found in the response "
              "`platforms` object");

    m.platforms->insert({"linux-x86_64", {"generic", "sg"}});
    m.platforms->insert({"linux-x86_64-deb", {"deb", "sd"}});
    EXPECT_EQ(release_from(m, std::string("deb"))->download_url, "deb");
    // There is no `linux-x86_64-rpm` entry, so the lookup falls back to the generic one.
    EXPECT_EQ(release_from(m, std::string("rpm"))->download_url, "generic");
    EXPECT_EQ(release_from(m, std::nullopt)->signature, "sg");

    // Without a `platforms` object the top-level fields are used, and each missing one has its own
    // error.
    Manifest top;
    top.version = "1.0.0";
    top.signature = "s";
    EXPECT_EQ(release_from(top, std::nullopt).error().render(), "the `url` field was not set on the updater response");
    top.url = "u";
    top.signature.reset();
    EXPECT_EQ(release_from(top, std::nullopt).error().render(),
              "the `signature` field was not set on the updater response");
}

// Any number of leading `v`s is dropped. A pre-release sorts below its own release, so `-rc.1` of
// the running version is not offered, while `-beta.1` of the next one is. Build metadata counts as
// newer here, although Semantic Versioning ignores it for precedence.
TEST(Manifest, OffersOnlyStrictlyNewerVersions) {
    namespace versions = testing::versions;
    const std::string running = versions::running();
    const std::string next = versions::next();
    const std::pair<std::string, bool> cases[] = {
        {"v" + next, true},
        {next, true},
        {"vvv" + next, true},
        {next + "-beta.1", true},
        {running + "-rc.1", false},
        {running + "+build.5", true},
        {running, false},
        {versions::older(), false},
        {versions::next_major(), true},
    };
    for (const auto& [version, newer] : cases) {
        auto r = offered(running, version);
        EXPECT_EQ(r.has_value(), newer) << version;
        if (r && version == "v" + next) {
            EXPECT_EQ(r->version, next);
        }
    }
}

// `T` and `Z` may be lowercase. The output does not pad the hour, drops trailing zeros of the
// fraction but keeps at least one digit, and adds seconds to the offset: `09:30:00.25+02:00`
// becomes `9:30:00.25 +02:00:00`.
TEST(Manifest, DatesAreRfc3339AndRenderedInTheAnswerForm) {
    const std::pair<const char*, const char*> ok[] = {
        {"2025-01-15T09:30:00Z", "2025-01-15 9:30:00.0 +00:00:00"},
        {"2025-01-15T09:30:00.25+02:00", "2025-01-15 9:30:00.25 +02:00:00"},
        {"2024-02-29t23:59:59.123456789-05:30", "2024-02-29 23:59:59.123456789 -05:30:00"},
        {"2025-01-15T00:00:00.1000000000z", "2025-01-15 0:00:00.1 +00:00:00"},
    };
    for (const auto& [text, rendered] : ok) {
        auto d = parse_rfc3339(text);
        ASSERT_TRUE(d) << text << ": " << d.error().render();
        EXPECT_EQ(format_date(*d), rendered);
    }
    // Each text breaks one part of the form or the calendar. 2023 has no 29 February, while the
    // same day in 2024 is accepted above.
    for (const char* bad : {"2025-01-15", "2025-01-15T09:30:00", "2025-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                            "2025-01-15T24:00:00Z", "2025-01-15T09:30:00.Z", "2025-01-15 09:30:00Z",
                            "2025-01-15T09:30:00+0200", "yesterday", "2025-01-15T09:30:00Zx"}) {
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
    }
    Manifest m;
    m.version = "1.0.0";
    m.url = "u";
    m.signature = "s";
    // The rest of the manifest is complete, so only the date can fail. A bad date refuses the
    // whole release instead of being ignored.
    m.pub_date = "last tuesday";
    auto r = release_from(m, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().render().starts_with("invalid value for `pub_date`: ")) << r.error().render();
}

// A missing list, an empty list, a null configuration and one with other members all end in the
// same error.
TEST(Facility, NeedsAnEndpoint) {
    auto running = *shell::Version::parse(testing::versions::running());
    for (const char* cfg : {R"({})", R"({"endpoints":[]})", R"(null)", R"({"pubkey":"x"})"}) {
        auto f = Facility::from_config(json::Value::parse(cfg), running, {});
        ASSERT_FALSE(f) << cfg;
        EXPECT_EQ(f.error().render(), "Updater does not have any endpoints set.");
    }
    // A template counts as an endpoint with its placeholder still unfilled.
    auto f = Facility::from_config(json::Value::parse(R"({"endpoints":["https://a/{{target}}"]})"), running, {});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->endpoints().size(), 1u);
}

}  // namespace
}  // namespace orvik::updater
