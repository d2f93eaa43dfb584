/*
 * Exercises how a project's config.json is built, saved, loaded and checked, and the helpers that
 * draw ports, tidy names and make secrets. The fixture tests work on files below a test
 * application's data directory: save writes config.json.tmp and renames it to config.json, and
 * load reads the result back or returns an error with context. Some cases put raw text,
 * directories or regular files in the way to pin the exact error and what stays on disk. The plain
 * tests need no application and check values and error texts directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/testing.hpp"
#include "stacks/paths.hpp"
#include "stacks/project_config.hpp"
#include "support/files.hpp"
#include "support/test_env.hpp"

using namespace orvik;
namespace fs = std::filesystem;

namespace {

using orvik::testing::read_text;

// Sets all 20 members to fixed values, so the saved text can be compared byte for byte and a
// loaded record compared as a whole. Two optional members stay empty to show that they are written
// as null.
ProjectConfig sample_config(std::string id = "p1") {
    ProjectConfig c;
    c.project_id = std::move(id);
    // Two UTF-8 bytes and a pair of quotes: the file must keep the bytes as they are and escape
    // only the quotes.
    c.name = "Caf\xC3\xA9 \"one\"";
    c.slug = "cafe-one";
    c.zelk_secret_key = "zk";
    c.better_auth_secret = "ba";
    c.db_password = "pw";
    c.pg_port = 5432;
    c.host_port = 3000;
    c.s3_port = 3900;
    c.storage = StorageEngine::garage;
    c.garage_rpc_port = 3901;
    c.garage_rpc_secret = std::nullopt;
    c.s3_access_key_id = "GKabc";
    c.s3_secret_access_key = "sk";
    c.s3_bucket = "media";
    c.s3_private_bucket = "form-uploads";
    c.secrets_key = "sec";
    c.fork_role = std::nullopt;
    c.fork_parent_id = "parent";
    c.version = 1;
    return c;
}

// The smallest record that loads: only the members without a default.
constexpr const char* kMinimal = R"({
  "project_id": "p1", "name": "n", "slug": "s", "zelk_secret_key": "z", "better_auth_secret": "b",
  "db_password": "d", "pg_port": 1, "host_port": 2, "s3_port": 3, "s3_access_key_id": "GK",
  "s3_secret_access_key": "k", "s3_bucket": "media", "version": 7
})";

class ProjectConfigTest : public orvik::testing::AppTest {
protected:
    // The result is dereferenced unchecked, so call this only with ids that yield a path. Tests of
    // refused ids call load or save directly.
    fs::path project_dir(const std::string& id = "p1") const { return *paths::project_dir(app_, id); }
    // Writes the text without going through save, so a test can store JSON that save would never
    // produce. The unnamed stream closes at the end of its statement, which flushes the file
    // before load reads it.
    void write_config(const std::string& id, const std::string& text) const {
        fs::create_directories(project_dir(id));
        std::ofstream(project_dir(id) / "config.json", std::ios::binary) << text;
    }
};

}  // namespace

TEST_F(ProjectConfigTest, SaveWritesTheExactFileWithMode0600) {
    // The INFO line expected below must pass the log filter, so the filter is set before the
    // capture starts.
    log::set_filter(log::Filter::default_filter());
    log::Capture cap;
    ASSERT_TRUE(project_config::save(app_, sample_config()));

    const fs::path file = project_dir() / "config.json";
    // The whole text is compared: member order, two-space indent, null for empty optionals, and no
    // newline after the last brace.
    EXPECT_EQ(read_text(file),
              "{\n"
              "  \"project_id\": \"p1\",\n"
              "  \"name\": \"Caf\xC3\xA9 \\\"one\\\"\",\n"
              "  \"slug\": \"cafe-one\",\n"
              "  \"zelk_secret_key\": \"zk\",\n"
              "  \"better_auth_secret\": \"ba\",\n"
              "  \"db_password\": \"pw\",\n"
              "  \"pg_port\": 5432,\n"
              "  \"host_port\": 3000,\n"
              "  \"s3_port\": 3900,\n"
              "  \"storage\": \"garage\",\n"
              "  \"garage_rpc_port\": 3901,\n"
              "  \"garage_rpc_secret\": null,\n"
              "  \"s3_access_key_id\": \"GKabc\",\n"
              "  \"s3_secret_access_key\": \"sk\",\n"
              "  \"s3_bucket\": \"media\",\n"
              "  \"s3_private_bucket\": \"form-uploads\",\n"
              "  \"secrets_key\": \"sec\",\n"
              "  \"fork_role\": null,\n"
              "  \"fork_parent_id\": \"parent\",\n"
              "  \"version\": 1\n"
              "}");
    EXPECT_EQ(orvik::testing::file_mode(file), 0600u);
    // The temporary was renamed, not copied, so its name is gone after a successful save.
    EXPECT_FALSE(fs::exists(project_dir() / "config.json.tmp"));
    EXPECT_TRUE(cap.contains("INFO orvik_desktop_lib::project_config: project config saved project_id=p1"));

    auto back = project_config::load(app_, "p1");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, sample_config());
}

TEST_F(ProjectConfigTest, LoadFillsDefaultsAndDropsUnknownMembersOnSave) {
    std::string text = kMinimal;
    // The only closing brace of kMinimal is its last character but for the newline question, so
    // the extra members land just before it and follow "version": 7 as a valid continuation.
    text.insert(text.rfind('}'), R"(, "extra": {"nested": [1, null]}, "garage_rpc_port": null, "secrets_key": "")");
    write_config("p1", text);

    auto c = project_config::load(app_, "p1");
    ASSERT_TRUE(c) << c.error();
    // A record without "storage" loads as minio, whereas build_new gives new projects garage.
    EXPECT_EQ(c->storage, StorageEngine::minio);
    EXPECT_EQ(c->s3_private_bucket, "form-uploads");
    EXPECT_EQ(c->garage_rpc_port, std::nullopt);
    EXPECT_EQ(c->garage_rpc_secret, std::nullopt);
    EXPECT_EQ(c->fork_role, std::nullopt);
    EXPECT_EQ(c->version, 7u);
    EXPECT_EQ(c->secrets_key, "");

    // True means that a key was made. The stored empty string counts as no key and is replaced by
    // 64 hex digits; the second call finds a key, returns false and leaves it alone, so data tied
    // to the key is not orphaned.
    ASSERT_TRUE(project_config::ensure_secrets_key(*c));
    ASSERT_TRUE(c->secrets_key);
    EXPECT_EQ(c->secrets_key->size(), 64u);
    const auto key = *c->secrets_key;
    EXPECT_FALSE(project_config::ensure_secrets_key(*c));
    EXPECT_EQ(c->secrets_key, key);

    ASSERT_TRUE(project_config::save(app_, *c));
    const std::string saved = read_text(project_dir() / "config.json");
    // Members that load does not know are dropped: the file is written anew from the struct, not
    // patched.
    EXPECT_EQ(saved.find("extra"), std::string::npos);
    EXPECT_NE(saved.find("\"storage\": \"minio\""), std::string::npos);
}

TEST_F(ProjectConfigTest, LoadErrors) {
    const fs::path file = project_dir() / "config.json";
    // The searched text must occur in the input. Otherwise find gives npos and
    // std::string::replace throws std::out_of_range, so a changed kMinimal shows up at once.
    auto replace = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        std::string text;
        std::string message;
    };
    // Each text differs from a loadable record in one point. For example 70000 is above 65535, the
    // largest 16-bit port, and "Garage" fails because variant names are case-sensitive. A missing
    // "storage" has a default, but an explicit null is refused.
    const Case cases[] = {
        {replace(kMinimal, R"(, "version": 7)", ""), "missing field `version`"},
        {replace(kMinimal, R"("name": "n", "slug": "s", )", ""), "missing field `name`"},
        {replace(kMinimal, R"("pg_port": 1)", R"("pg_port": 70000)"), "invalid value: integer `70000`, expected u16"},
        {replace(kMinimal, R"("version": 7)", R"("version": 7, "storage": "Garage")"),
         "unknown variant `Garage`, expected `minio` or `garage`"},
        {replace(kMinimal, R"("version": 7)", R"("version": 7, "storage": null)"),
         "invalid type: null, expected enum StorageEngine"},
        {replace(kMinimal, R"("slug": "s")", R"("slug": "s", "name": "again")"), "duplicate field `name`"},
        {replace(kMinimal, R"("pg_port": 1)", R"("pg_port": "1")"), "invalid type: string, expected u16"},
        {std::string(kMinimal) + " {}", "trailing characters"},
        {"[]", "invalid length 0, expected struct ProjectConfig with 20 elements"},
    };
    for (const auto& c : cases) {
        write_config("p1", c.text);
        auto r = project_config::load(app_, "p1");
        ASSERT_FALSE(r) << c.message;
        // The outer context names the file and the root is the parser's own message. Only the
        // start of the root is compared, because the line and column differ from case to case.
        EXPECT_EQ(r.error().outer(), "parse " + file.string());
        EXPECT_TRUE(r.error().root().starts_with(c.message + " at line ")) << r.error().root();
    }

    // The byte FF never occurs in UTF-8. The text is refused before it is parsed, so the context
    // says "read" and not "parse".
    write_config("p1", "{\"name\": \"\xFF\"}");
    EXPECT_EQ(project_config::load(app_, "p1").error().render(),
              "read " + file.string() + ": stream did not contain valid UTF-8");
    EXPECT_EQ(project_config::load(app_, "absent").error().render(),
              "read " + (project_dir("absent") / "config.json").string() + ": No such file or directory");
    // The id is checked before a path is formed, so the error carries no file name.
    EXPECT_EQ(project_config::load(app_, "a/b").error().render(), "invalid project_id");
}

TEST_F(ProjectConfigTest, SaveRefusesInvalidIdsAndWritesNothing) {
    // Two dots are refused anywhere in the id, as "x..y" shows, and not just when they are the
    // whole of it.
    for (std::string id : {"", "a/b", "..", "x..y"}) {
        auto r = project_config::save(app_, sample_config(id));
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().render(), "invalid project_id");
    }
    // Not even the data directory appears, so the id must be checked before save creates folders.
    EXPECT_FALSE(fs::exists(*paths::data_dir(app_)));
}

TEST_F(ProjectConfigTest, FailedSaveKeepsThePreviousFileAndLeavesNoTemporary) {
    ASSERT_TRUE(project_config::save(app_, sample_config()));
    const fs::path file = project_dir() / "config.json", temp = project_dir() / "config.json.tmp";
    const std::string before = read_text(file);
    ProjectConfig changed = sample_config();
    changed.name = "changed";

    // The temporary name is taken by a directory: the write itself fails.
    fs::create_directory(temp);
    // Opening a directory for writing fails, so the save stops before the rename and config.json
    // keeps its old text.
    auto w = project_config::save(app_, changed);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().render(), "write " + temp.string() + ": Is a directory");
    EXPECT_EQ(read_text(file), before);
    fs::remove(temp);

    // A directory stands where config.json belongs: the rename fails, the temporary goes.
    const fs::path other = project_dir("p2");
    // The inner "keep" folder makes it visible if save were to clear the target in order to get
    // its rename through.
    fs::create_directories(other / "config.json" / "keep");
    auto r = project_config::save(app_, sample_config("p2"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outer(),
              "rename " + (other / "config.json.tmp").string() + " \u2192 " + (other / "config.json").string());
    EXPECT_FALSE(fs::exists(other / "config.json.tmp"));
    EXPECT_TRUE(fs::is_directory(other / "config.json" / "keep"));

    // A regular file stands where the projects root belongs.
    fs::remove_all(*paths::projects_root_dir(app_));
    // With a regular file in the middle of the path, creating the project folder below it fails
    // with "Not a directory".
    std::ofstream(*paths::projects_root_dir(app_)) << "not a directory";
    auto m = project_config::save(app_, sample_config());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().render(), "mkdir -p " + project_dir().string() + ": Not a directory");
}

TEST_F(ProjectConfigTest, ConcurrentSavesOfOneProjectAllSucceed) {
    // All 8 threads save the same project, 200 saves in total, and share one temporary name. If
    // saves were not serialised, one writer could rename the temporary away under another, whose
    // own rename would then fail and be counted.
    constexpr int kThreads = 8, kSaves = 25;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // The loop counter t is captured by value because it changes while the threads run. The
        // rest is captured by reference, which holds because the threads are joined before those
        // locals go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSaves; ++i) {
                ProjectConfig c = sample_config();
                c.name = fmt::format("writer {} save {}", t, i);
                if (!project_config::save(app_, c)) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Which writer comes last is open, so only the prefix is checked. That the file loads at all
    // shows it holds one writer's whole text and not a mixture.
    auto c = project_config::load(app_, "p1");
    ASSERT_TRUE(c) << c.error();
    EXPECT_TRUE(c->name.starts_with("writer "));
    EXPECT_FALSE(fs::exists(project_dir() / "config.json.tmp"));
}

TEST(ProjectConfig, BuildNewGeneratesSecretsPortsAndDefaults) {
    auto c = project_config::build_new("id1", "Name", "slug", "zelk", "child", std::nullopt);
    ASSERT_TRUE(c) << c.error();
    // The pattern also matches an empty string, so the size checks beside it are what prove that a
    // value is there.
    const std::regex hex("[0-9a-f]*");
    EXPECT_EQ(c->project_id, "id1");
    EXPECT_EQ(c->name, "Name");
    EXPECT_EQ(c->slug, "slug");
    EXPECT_EQ(c->zelk_secret_key, "zelk");
    EXPECT_EQ(c->fork_role, "child");
    EXPECT_EQ(c->fork_parent_id, std::nullopt);
    // "GK" and 24 hex digits make 26 characters.
    EXPECT_EQ(c->s3_access_key_id.size(), 26u);
    EXPECT_TRUE(c->s3_access_key_id.starts_with("GK"));
    EXPECT_TRUE(std::regex_match(c->s3_access_key_id.substr(2), hex));
    EXPECT_EQ(c->db_password.size(), 32u);
    // The two optionals are dereferenced without a check, so build_new must always fill the RPC
    // secret and the secrets key. Pointers let the loop reach the members without copying them.
    for (const std::string* s :
         {&c->better_auth_secret, &*c->garage_rpc_secret, &c->s3_secret_access_key, &*c->secrets_key}) {
        EXPECT_EQ(s->size(), 64u);
        EXPECT_TRUE(std::regex_match(*s, hex));
    }
    EXPECT_NE(c->better_auth_secret, c->s3_secret_access_key);
    EXPECT_EQ(c->storage, StorageEngine::garage);
    EXPECT_EQ(c->version, 1u);
    EXPECT_EQ(c->s3_bucket, "media");
    EXPECT_EQ(c->s3_private_bucket, "form-uploads");
    for (std::uint16_t port : {c->pg_port, c->host_port, c->s3_port, *c->garage_rpc_port}) EXPECT_NE(port, 0);
    // A set drops equal values, so a size of 4 means that no two of the four ports are the same.
    const std::set<std::uint16_t> distinct{c->pg_port, c->host_port, c->s3_port, *c->garage_rpc_port};
    EXPECT_EQ(distinct.size(), 4u);
}

namespace {
// A picker that hands out the given ports in order.
std::function<Result<std::uint16_t>()> picker(std::deque<std::uint16_t> ports, int* calls) {
    // The deque is moved into a mutable closure, so each call takes the next port. Once it is
    // empty the picker fails, so a draw too many ends in an error. The counter is held by pointer
    // and must outlive the picker.
    return [ports = std::move(ports), calls]() mutable -> Result<std::uint16_t> {
        ++*calls;
        if (ports.empty()) return fail("bind ephemeral port: Address already in use");
        std::uint16_t p = ports.front();
        ports.pop_front();
        return p;
    };
}

}  // namespace

TEST(PickDistinctPort, SkipsThePortsOfTheProject) {
    // The ports a draw must not return. In the last case 5432, 9000 and 3000 are drawn and
    // skipped, and 41002 is taken on the fourth call.
    const std::uint16_t avoid[] = {5432, 3000, 9000};
    struct Case {
        std::deque<std::uint16_t> draws;
        std::uint16_t want;
        int calls;
    } cases[] = {
        {{41000}, 41000, 1},
        {{3000, 41001}, 41001, 2},
        {{5432, 9000, 3000, 41002}, 41002, 4},
    };
    for (auto& c : cases) {
        int calls = 0;
        auto p = project_config::pick_distinct_port(avoid, picker(c.draws, &calls));
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(*p, c.want);
        EXPECT_EQ(calls, c.calls);
    }
}

TEST(PickDistinctPort, GivesUpAfterItsDrawsAndPassesPickErrorsOn) {
    const std::uint16_t avoid[] = {5432};
    int calls = 0;
    // This picker yields nothing but the avoided port. The search must therefore be bounded, and
    // it ends after exactly kPortDraws calls with an error of its own.
    auto p = project_config::pick_distinct_port(avoid, [&calls]() -> Result<std::uint16_t> {
        ++calls;
        return 5432;
    });
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().render(), "no free port apart from the project's other ports");
    EXPECT_EQ(calls, project_config::kPortDraws);

    calls = 0;
    // A picker that fails is not asked again: its error is returned after the first call.
    p = project_config::pick_distinct_port(avoid, picker({}, &calls));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().render(), "bind ephemeral port: Address already in use");
    EXPECT_EQ(calls, 1);
}

TEST(ProjectConfig, CleanProjectName) {
    // One character in two bytes. 200 of them are 400 bytes and still pass, so the limit of 200
    // counts characters and not bytes.
    const std::string e_acute = "\xC3\xA9";
    std::string e200, e201;
    for (int i = 0; i < 200; ++i) e200 += e_acute;
    e201 = e200 + e_acute;
    // U+0085 in UTF-8. It is trimmed at the ends like a blank, but counts as a control character
    // between letters.
    const std::string nel = "\xC2\x85";
    struct Case {
        std::string in;
        std::string want;  // the cleaned name, or the error text
        bool ok;
    };
    // Blanks are trimmed at the ends only, so the two inner spaces stay. The name of 200 letters,
    // a tab and "b" breaks two rules and reports the length, which fixes the order of the checks.
    // The DEL literal is split because a following "b" would be read as part of the hex escape.
    const Case cases[] = {
        {"  my  project\t", "my  project", true},
        {nel + "x" + nel, "x", true},
        {e200, e200, true},
        {std::string(200, 'a'), std::string(200, 'a'), true},
        {" \t\n ", "the project name is empty", false},
        {"", "the project name is empty", false},
        {e201, "the project name is longer than 200 characters", false},
        {std::string(200, 'a') + "\tb", "the project name is longer than 200 characters", false},
        {"a\tb", "the project name has control characters", false},
        {"a" + nel + "b", "the project name has control characters", false},
        {"a\x7F"
         "b",
         "the project name has control characters", false},
    };
    for (const auto& c : cases) {
        auto r = project_config::clean_project_name(c.in);
        if (c.ok) {
            ASSERT_TRUE(r) << c.in;
            EXPECT_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error(), c.want);
        }
    }
}

TEST(ProjectConfig, SmallHelpers) {
    // Two empty strings are equal, and strings of different length are unequal even when one
    // starts with the other.
    EXPECT_TRUE(project_config::ct_eq("", ""));
    EXPECT_FALSE(project_config::ct_eq("abcd", "abce"));
    EXPECT_FALSE(project_config::ct_eq("abcd", "abc"));
    // The argument counts bytes: 16 bytes give 32 hex digits.
    const std::string h = project_config::random_hex(16);
    EXPECT_EQ(h.size(), 32u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The user and the database name come from the arguments, the password and port 5432 from the
    // record.
    EXPECT_EQ(sample_config().database_url("orvik", "orvik_host"), "postgres://orvik:pw@127.0.0.1:5432/orvik_host");
    EXPECT_EQ(project_config::default_private_bucket(), "form-uploads");
}
