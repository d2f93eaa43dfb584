// The update cache folder: the safe-version rule, preparing for a release (other files go, a
// changed meta resets), what is cached, and clearing.

#include "updater/update_cache.hpp"

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/file.hpp"
#include "support/test_env.hpp"

namespace orvik::updater {
namespace {

namespace fs = std::filesystem;

// The baseline release. Tests change copies of it, and the JSON texts in MetaReadingRules repeat
// its members, so both must be edited together.
const CacheMeta k70{"0.0.70", "https://updates.example/Orvik-0.0.70.tar.gz", "c2lnbmF0dXJl"};

// `dir_` is not created by the fixture, so the tests can cover a missing folder. `tmp_` must stay
// declared before it, because members are initialised in order and `dir_` is built from it.
class UpdateCache : public ::testing::Test {
protected:
    testing::TempDir tmp_;
    fs::path dir_ = tmp_.path() / "updates";

    // A failed ASSERT leaves this helper only; the calling test carries on.
    static void put(const fs::path& p, std::string_view text) { ASSERT_TRUE(file::write_file(p, text)); }
    // Includes folders as well as files. The set makes the comparison independent of directory
    // order, and the iterator throws if `dir_` does not exist.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
        return out;
    }
};

// Allowed are 1 to 64 ASCII letters, digits, dots, hyphens and plus signs; the text need not look
// like a version, as `A` shows. It becomes part of a file name, so slashes must not pass.
TEST(SafeVersion, Table) {
    const std::string max(64, '9');
    struct Case {
        std::string version;
        bool safe;
    };
    const Case cases[] = {
        {"0.0.70", true},   {"1.2.3-beta.1+build.5", true},
        {max, true},        {"A", true},
        {"", false},        {max + "9", false},
        {"../x", false},    {"a/b", false},
        {"0.0.70 ", false}, {"0.0.7é", false},
        {"0_1", false},     {"0.0.70\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_safe_version(c.version), c.safe) << c.version;
        // A fresh folder per case keeps files of an accepted version from affecting the next
        // check.
        testing::TempDir tmp;
        CacheMeta m = k70;
        m.version = c.version;
        auto prepared = prepare(tmp.path() / "updates", m);
        EXPECT_EQ(prepared.has_value(), c.safe) << c.version;
        // The version is checked before anything touches the disk, so a refusal does not even
        // create the folder.
        if (!c.safe) {
            EXPECT_FALSE(fs::exists(tmp.path() / "updates")) << c.version;
        }
        // Empty for two reasons: an unsafe version has no files, and a safe one has just its
        // metadata.
        EXPECT_EQ(cached(tmp.path() / "updates", m), CacheState(Empty{})) << c.version;
    }
}

TEST(SafeVersion, RefusalQuotesAndEscapesTheVersion) {
    testing::TempDir tmp;
    CacheMeta m = k70;
    m.version = "a/b";
    EXPECT_EQ(prepare(tmp.path(), m).error().render(), R"(refusing unsafe version string "a/b")");
    m.version = "x\"\\\n\x01";
    EXPECT_EQ(prepare(tmp.path(), m).error().render(), R"(refusing unsafe version string "x\"\\\n\u{1}")");
}

// `.part` is added to the full archive name, while the metadata name swaps `.tar.gz` for `.json`.
TEST(CacheFilesNames, ThreeFilesPerVersion) {
    const auto f = CacheFiles::make("/c/updates", "0.0.70");
    EXPECT_EQ(f.part, fs::path("/c/updates/Orvik-0.0.70.tar.gz.part"));
    EXPECT_EQ(f.archive, fs::path("/c/updates/Orvik-0.0.70.tar.gz"));
    EXPECT_EQ(f.meta, fs::path("/c/updates/Orvik-0.0.70.json"));
}

// Member order is fixed, and non-ASCII text stays as it is; quotes, backslashes and newlines are
// escaped.
TEST(CacheMetaForm, CompactAndEscaped) {
    EXPECT_EQ(render_meta({"0.0.70", "https://u/x?a=1&b=\"2\"", "sig\\é\n"}),
              R"({"version":"0.0.70","url":"https://u/x?a=1&b=\"2\"","signature":"sig\\é\n"})");
}

TEST_F(UpdateCache, PrepareKeepsOnlySubfoldersAndWritesTheNewMeta) {
    fs::create_directories(dir_ / "sub");
    const auto old = CacheFiles::make(dir_, "0.0.68");
    put(old.archive, "old archive");
    put(old.meta, render_meta({"0.0.68", "u", "s"}));
    put(dir_ / "notes.txt", "stray");
    auto files = prepare(dir_, k70);
    ASSERT_TRUE(files) << files.error().render();
    EXPECT_EQ(names(), (std::set<std::string>{"sub", "Orvik-0.0.70.json"}));
    EXPECT_EQ(file::read(files->meta).value(), render_meta(k70));
    EXPECT_EQ(cached(dir_, k70), CacheState(Empty{}));
}

// Preparing twice for an identical release must be harmless, so the 1000 bytes already there are
// kept.
TEST_F(UpdateCache, SameMetaKeepsThePartialDownload) {
    auto files = prepare(dir_, k70);
    ASSERT_TRUE(files);
    put(files->part, std::string(1000, 'x'));
    ASSERT_TRUE(prepare(dir_, k70));
    EXPECT_EQ(file::read(files->part)->size(), 1000u);
    EXPECT_EQ(cached(dir_, k70), CacheState(Partial{1000}));
}

// Round 0 changes the URL, round 1 the signature. The version stays the same and so do the file
// names, which means only the stored metadata can tell the two releases apart.
TEST_F(UpdateCache, AChangedUrlOrSignatureResets) {
    for (int which = 0; which < 2; ++which) {
        auto files = prepare(dir_, k70);
        ASSERT_TRUE(files);
        put(files->part, "partial");
        put(files->archive, "archive");
        CacheMeta changed = k70;
        (which == 0 ? changed.url : changed.signature) += "-other";
        // `cached` compares the metadata itself, so the old archive is not offered even before
        // `prepare` deletes it.
        EXPECT_EQ(cached(dir_, changed), CacheState(Empty{}));
        ASSERT_TRUE(prepare(dir_, changed));
        EXPECT_FALSE(fs::exists(files->part));
        EXPECT_FALSE(fs::exists(files->archive));
        EXPECT_EQ(read_meta(files->meta), changed);
        ASSERT_TRUE(prepare(dir_, k70));  // back for the next round
    }
}

// Members may come in any order with unknown ones among them, or as an array of three in the order
// version, url, signature. Trailing text, missing or repeated members, wrong types and invalid
// UTF-8 are refused.
TEST_F(UpdateCache, MetaReadingRules) {
    const auto files = CacheFiles::make(dir_, "0.0.70");
    fs::create_directories(dir_);
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {render_meta(k70), true},
        {R"( {"extra":1, "signature":"c2lnbmF0dXJl","url":"https://updates.example/Orvik-0.0.70.tar.gz","version":"0.0.70"} )",
         true},
        {R"(["0.0.70","https://updates.example/Orvik-0.0.70.tar.gz","c2lnbmF0dXJl"])", true},
        {render_meta(k70) + " x", false},
        {R"({"version":"0.0.70","url":"https://updates.example/Orvik-0.0.70.tar.gz"})", false},
        {R"({"version":"0.0.70","version":"0.0.70","url":"u","signature":"s"})", false},
        {R"({"version":70,"url":"u","signature":"s"})", false},
        {std::string("{\"version\":\"0.0.70\",\"url\":\"\xff\",\"signature\":\"s\"}"), false},
        {"", false},
    };
    for (const auto& c : cases) {
        // Both files are written anew in each round, since `prepare` replaces an invalid metadata
        // file and deletes the archive. The five bytes of `12345` give `Complete{5}`.
        put(files.meta, c.text);
        put(files.archive, "12345");
        EXPECT_EQ(read_meta(files.meta).has_value(), c.valid) << c.text;
        EXPECT_EQ(cached(dir_, k70), c.valid ? CacheState(Complete{5}) : CacheState(Empty{})) << c.text;
        ASSERT_TRUE(prepare(dir_, k70));
        EXPECT_EQ(fs::exists(files.archive), c.valid) << c.text;  // an invalid meta discards the archive
        // Matching metadata is left byte for byte as it was, extra members and spacing included;
        // it is not rewritten in the compact form.
        EXPECT_EQ(file::read(files.meta).value(), c.valid ? c.text : render_meta(k70)) << c.text;
    }
    EXPECT_EQ(parse_meta("[]").error().render(),
              "invalid length 0, expected struct CacheMeta with 3 elements at line 1 column 2");
}

TEST_F(UpdateCache, CachedStates) {
    auto files = prepare(dir_, k70);
    ASSERT_TRUE(files);
    EXPECT_EQ(cached(dir_, k70), CacheState(Empty{}));
    put(files->part, "");
    EXPECT_EQ(cached(dir_, k70), CacheState(Empty{}));  // a zero-byte partial file counts as nothing
    put(files->part, "abc");
    EXPECT_EQ(cached(dir_, k70), CacheState(Partial{3}));
    put(files->archive, "archive!");
    EXPECT_EQ(cached(dir_, k70), CacheState(Complete{8}));  // the archive wins over the partial file
    // Archive and partial file are both still there, but without metadata nothing says which
    // release they belong to.
    fs::remove(files->meta);
    EXPECT_EQ(cached(dir_, k70), CacheState(Empty{}));
}

// Files directly in the folder go whatever their name, so `other` is removed too; subfolders stay
// with their contents.
TEST_F(UpdateCache, ClearRemovesFilesOnly) {
    EXPECT_NO_FATAL_FAILURE(clear(dir_));  // no folder: nothing happens
    auto files = prepare(dir_, k70);
    ASSERT_TRUE(files);
    put(files->archive, "a");
    put(dir_ / "other", "b");
    fs::create_directories(dir_ / "sub" / "deeper");
    clear(dir_);
    EXPECT_EQ(names(), (std::set<std::string>{"sub"}));
    EXPECT_TRUE(fs::exists(dir_ / "sub" / "deeper"));
}

}  // namespace
}  // namespace orvik::updater
