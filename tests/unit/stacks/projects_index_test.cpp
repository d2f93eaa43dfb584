/*
 * Checks the index of projects, a JSON list kept beside the project directories, and how it is
 * repaired from them. Tests create directories with a config.json, sometimes plant an index text,
 * call the index functions and then read the file itself. read_with_self_heal adds missing
 * projects, drops entries without one and writes only when something changed; a damaged index is
 * rebuilt, while one that cannot be read is an error. Whether a write took place is judged by the
 * inode, since an update replaces the file through index.json.tmp and a rename.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/testing.hpp"
#include "stacks/paths.hpp"
#include "stacks/project_config.hpp"
#include "stacks/projects_index.hpp"
#include "support/files.hpp"
#include "support/test_env.hpp"

using namespace orvik;
namespace fs = std::filesystem;

namespace {

using orvik::testing::read_text;

// Gives 0 when the file cannot be examined. The temporary exists beside the old index until the
// rename, so the two have different inodes and a rewrite shows even if the text is the same.
ino_t inode_of(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The id is copied and not moved, because the slug is formed from it afterwards: "p1" gives
// "p1-slug". This differs from the "slug-p1" of make_project, so a test can tell a kept entry from
// a backfilled one.
ProjectIndexEntry entry(std::string id, std::string name, std::string created = "2024-01-01T00:00:00Z") {
    return {id, std::move(name), id + "-slug", std::nullopt, std::move(created), std::nullopt};
}

class ProjectsIndexTest : public orvik::testing::AppTest {
protected:
    // The backfill warnings are counted in some tests, so the filter must let them through.
    void SetUp() override { log::set_filter(log::Filter::default_filter()); }

    fs::path root() const { return *paths::projects_root_dir(app_); }
    fs::path index() const { return root() / "index.json"; }

    // A project directory holding a config.json that loads.
    void make_project(const std::string& id, std::optional<std::string> fork_role = std::nullopt) const {
        // Only config.json is written and the index is left as it is, so the project counts as
        // missing from the index until it is healed or upserted. The name and slug are what a
        // backfill is expected to copy.
        ProjectConfig c;
        c.project_id = id;
        c.name = "Name of " + id;
        c.slug = "slug-" + id;
        c.fork_role = std::move(fork_role);
        c.version = 1;
        ASSERT_TRUE(project_config::save(app_, c));
    }
    // The project directories in the order the file system lists them.
    std::vector<std::string> dir_order() const {
        // The order of a directory listing is unspecified, so the expected order is read from the
        // disk and not written down. is_directory follows links, hence the separate test that
        // keeps linked projects out.
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(root()))
            if (e.is_directory() && !e.is_symlink() && fs::exists(e.path() / "config.json"))
                out.push_back(e.path().filename());
        return out;
    }
    static std::vector<std::string> ids(const std::vector<ProjectIndexEntry>& list) {
        std::vector<std::string> out;
        for (const auto& e : list) out.push_back(e.id);
        return out;
    }
    // Writes in place and not through a temporary, so a text of any form can be planted. Take the
    // inode to compare with after this call.
    void write_index(const std::string& text) const {
        fs::create_directories(root());
        std::ofstream(index(), std::ios::binary) << text;
    }
};

}  // namespace

TEST_F(ProjectsIndexTest, BackfillsMissingProjectsOnceAndThenWritesNothing) {
    make_project("alpha", "child");
    make_project("beta");
    log::Capture cap;
    // There is no index yet, so both projects are backfilled: one warning for each, and one file
    // holding both.
    auto first = projects_index::read_with_self_heal(app_);
    ASSERT_TRUE(first) << first.error();

    const auto warnings = cap.lines();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].find(" WARN orvik_desktop_lib::projects_index: project dir exists but missing from index, "
                               "backfilling project_id="),
              0u);
    EXPECT_EQ(ids(*first), dir_order());
    for (const auto& e : *first) {
        EXPECT_EQ(e.name, "Name of " + e.id);
        EXPECT_EQ(e.slug, "slug-" + e.id);
        EXPECT_EQ(e.fork_role, e.id == "alpha" ? std::optional<std::string>("child") : std::nullopt);
        // The length of a time such as "2024-01-01T00:00:00Z". The value is the moment of the
        // backfill, so only its form can be checked.
        EXPECT_EQ(e.created_at.size(), 20u);
        EXPECT_EQ(e.last_started_at, std::nullopt);
    }
    EXPECT_EQ(read_text(index()), projects_index::render(*first));
    EXPECT_EQ(orvik::testing::file_mode(index()), 0600u);

    // A second read finds nothing to repair: the same inode shows that the file was not replaced,
    // and the line count shows that nothing was logged again.
    const ino_t written = inode_of(index());
    auto second = projects_index::read_with_self_heal(app_);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(inode_of(index()), written);
    EXPECT_EQ(cap.lines().size(), 2u);
}

TEST_F(ProjectsIndexTest, DamagedIndexIsRebuiltFromTheDirectories) {
    make_project("p1");
    // In turn: no JSON, JSON of the wrong type, an entry without its required members, text after
    // the end, and bytes that are not UTF-8. Each counts as damage and is repaired, not reported.
    for (std::string damaged : {"not json", "{}", R"([{"id": "p1"}])", "[] []", "\xFF"}) {
        write_index(damaged);
        auto list = projects_index::read_with_self_heal(app_);
        ASSERT_TRUE(list) << damaged;
        ASSERT_EQ(ids(*list), std::vector<std::string>{"p1"});
        EXPECT_EQ(list->front().name, "Name of p1");
        EXPECT_EQ(read_text(index()), projects_index::render(*list)) << damaged;
    }
}

TEST_F(ProjectsIndexTest, OnlyRealProjectDirectoriesCount) {
    make_project("real");
    fs::create_directories(root() / "no-config");
    // This config.json exists but does not parse. The project still counts, and its directory name
    // serves as name and slug.
    fs::create_directories(root() / "broken");
    std::ofstream(root() / "broken" / "config.json") << "{ not json";
    std::ofstream(root() / "plain-file") << "x";
    // The link leads to a project that would load, so listing it would show the same project
    // twice.
    fs::create_directory_symlink(root() / "real", root() / "linked");
    // One entry to keep and two to drop: "gone" has no directory, and "no-config" has one without
    // a config.json.
    write_index(
        projects_index::render({entry("real", "Kept"), entry("gone", "Gone"), entry("no-config", "No config")}));

    auto list = projects_index::read_with_self_heal(app_);
    ASSERT_TRUE(list) << list.error();
    std::vector<std::string> want;
    for (const auto& id : dir_order()) want.push_back(id);
    EXPECT_EQ(ids(*list), want);  // real and broken, in directory order
    for (const auto& e : *list) {
        if (e.id == "real") {
            // A kept entry is not refreshed from config.json, where the name is "Name of real".
            EXPECT_EQ(e, entry("real", "Kept"));
        }
        if (e.id == "broken") {
            EXPECT_EQ(e.name, "broken");
            EXPECT_EQ(e.slug, "broken");
        }
    }
    EXPECT_EQ(read_text(index()), projects_index::render(*list));
}

TEST_F(ProjectsIndexTest, DuplicateEntriesReadAsTheFirstAndAreStoredOnceOnTheNextWrite) {
    make_project("p1");
    write_index(projects_index::render({entry("p1", "First"), entry("p1", "Second")}));
    // Taken after the planted write, so a later difference can only come from the read.
    const ino_t before = inode_of(index());
    auto list = projects_index::read_with_self_heal(app_);
    ASSERT_TRUE(list);
    // The first of two equal ids wins. Dropping the second is not reason enough for a write, so
    // the file keeps both until the next change.
    EXPECT_EQ(*list, std::vector{entry("p1", "First")});
    EXPECT_EQ(inode_of(index()), before);

    // The update starts from the list without duplicates, so writing the new time also stores the
    // entry once.
    ASSERT_TRUE(projects_index::touch_last_started(app_, "p1"));
    auto stored = projects_index::parse(read_text(index()));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->front().name, "First");
    ASSERT_TRUE(stored->front().last_started_at);
    EXPECT_EQ(stored->front().last_started_at->size(), 20u);
}

TEST_F(ProjectsIndexTest, EmptyProjectsRoot) {
    // No projects directory at all, then an empty one: nothing to list, nothing written.
    auto none = projects_index::read_with_self_heal(app_);
    // A missing projects root means no projects and is not an error, and a read does not create
    // it.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(fs::exists(root()));
    // This also creates the root, so the next read meets an empty directory and an index that
    // already agrees with it.
    write_index("[]");
    const ino_t before = inode_of(index());
    ASSERT_TRUE(projects_index::read_with_self_heal(app_));
    EXPECT_EQ(inode_of(index()), before);

    // Entries without directories are dropped and "[]" is written.
    write_index(projects_index::render({entry("gone", "Gone")}));
    auto list = projects_index::read_with_self_heal(app_);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    EXPECT_EQ(read_text(index()), "[]");
}

TEST_F(ProjectsIndexTest, FileForm) {
    // The members are given by position: id, name, slug, fork_role, created_at and
    // last_started_at, the order in which they are written.
    ProjectIndexEntry full{"a", "N\xC3\xA9", "s", "child", "2024-02-29T07:08:09Z", "2024-03-01T00:00:00Z"};
    // Optionals are written as null and not left out, non-ASCII text stays unescaped, and no
    // newline follows the closing bracket.
    EXPECT_EQ(projects_index::render({full, entry("b", "B")}),
              "[\n"
              "  {\n"
              "    \"id\": \"a\",\n"
              "    \"name\": \"N\xC3\xA9\",\n"
              "    \"slug\": \"s\",\n"
              "    \"fork_role\": \"child\",\n"
              "    \"created_at\": \"2024-02-29T07:08:09Z\",\n"
              "    \"last_started_at\": \"2024-03-01T00:00:00Z\"\n"
              "  },\n"
              "  {\n"
              "    \"id\": \"b\",\n"
              "    \"name\": \"B\",\n"
              "    \"slug\": \"b-slug\",\n"
              "    \"fork_role\": null,\n"
              "    \"created_at\": \"2024-01-01T00:00:00Z\",\n"
              "    \"last_started_at\": null\n"
              "  }\n"
              "]");
    // An empty list stays on one line, with no break between the brackets.
    EXPECT_EQ(projects_index::render({}), "[]");

    // Members may come in any order, unknown ones are skipped, and an absent last_started_at reads
    // the same as null.
    auto parsed =
        projects_index::parse(R"([{"name":"n","id":"x","slug":"s","created_at":"c","fork_role":null,"more":1}])");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (std::vector<ProjectIndexEntry>{{"x", "n", "s", std::nullopt, "c", std::nullopt}}));
    // Column 33 is the closing brace of the entry: a missing member is known only when the object
    // ends.
    EXPECT_EQ(projects_index::parse(R"([{"id":"x","name":"n","slug":"s"}])").error().root(),
              "missing field `created_at` at line 1 column 33");
    // The entry lacks other members too, but the repeated id is met first and is reported.
    EXPECT_TRUE(projects_index::parse(R"([{"id":"x","id":"y"}])").error().root().starts_with("duplicate field `id`"));
}

TEST_F(ProjectsIndexTest, UpsertRenameRemoveAndTouch) {
    make_project("p1");
    make_project("p2");
    ASSERT_TRUE(projects_index::read_with_self_heal(app_));
    // The heal stores its entries in directory order, which gives the positions for the checks
    // below.
    const auto order = dir_order();

    // Upsert replaces the whole entry in its place.
    ASSERT_TRUE(projects_index::upsert(app_, entry("p1", "Replaced", "2000-01-01T00:00:00Z")));
    auto list = *projects_index::read_with_self_heal(app_);
    EXPECT_EQ(ids(list), order);
    // The entry keeps its place, which depends on the listing order. The creation time is replaced
    // along with the rest, so a caller who wants to keep the old one must pass it in.
    EXPECT_EQ(list[order[0] == "p1" ? 0 : 1], entry("p1", "Replaced", "2000-01-01T00:00:00Z"));

    // A new id is appended (its directory exists, so the next read keeps it).
    make_project("p3");
    ASSERT_TRUE(projects_index::upsert(app_, entry("p3", "Third")));
    // The file is parsed directly, because a healing read returns directory order and would hide
    // that the new entry was appended.
    auto stored = *projects_index::parse(read_text(index()));
    EXPECT_EQ(stored.back(), entry("p3", "Third"));

    // Rename: true for a known id, false and nothing written for an unknown one.
    auto renamed = projects_index::rename(app_, "p3", "Renamed");
    // The result has two layers: the outer one tells whether the operation worked, the inner one
    // whether the id was found.
    ASSERT_TRUE(renamed);
    EXPECT_TRUE(*renamed);
    EXPECT_EQ(projects_index::parse(read_text(index()))->back().name, "Renamed");
    const ino_t before = inode_of(index());
    // An unknown id is no error for rename or for the touch below. Neither writes, so the inode
    // stays.
    EXPECT_FALSE(*projects_index::rename(app_, "nope", "x"));
    ASSERT_TRUE(projects_index::touch_last_started(app_, "nope"));
    EXPECT_EQ(inode_of(index()), before);

    // Touch stamps last_started_at.
    ASSERT_TRUE(projects_index::touch_last_started(app_, "p2"));
    const auto touched = projects_index::parse(read_text(index()));
    ASSERT_TRUE(touched);
    // Only p2 carries a time, so the touch changed its own entry and left the others without one.
    for (const auto& e : *touched) EXPECT_EQ(e.last_started_at.has_value(), e.id == "p2");

    // Remove writes even when nothing matched.
    const ino_t before_remove = inode_of(index());
    ASSERT_TRUE(projects_index::remove(app_, "nope"));
    // Unlike rename and touch, remove replaces the file even for an unknown id.
    EXPECT_NE(inode_of(index()), before_remove);
    ASSERT_TRUE(projects_index::remove(app_, "p3"));
    // The directory of p3 is still there, so a healing read would add it again. The stored file is
    // parsed directly to see the removal itself.
    EXPECT_EQ(projects_index::parse(read_text(index()))->size(), 2u);
}

TEST_F(ProjectsIndexTest, ConcurrentUpsertsLoseNothing) {
    // The directories are made before the threads start, so only the index updates compete. 8
    // threads with 6 ids each give 48 entries.
    constexpr int kThreads = 8, kPerThread = 6;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i) make_project(fmt::format("p{}-{}", t, i));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread upserts ids of its own. An update reads the list, changes it and writes
            // it back, so without serialising these steps two threads could start from the same
            // list and the later write would drop the earlier entry.
            for (int i = 0; i < kPerThread; ++i) {
                const std::string id = fmt::format("p{}-{}", t, i);
                if (!projects_index::upsert(app_, entry(id, "upserted " + id))) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);

    // Parsed without healing, because a heal would put a lost entry back from its directory. The
    // name check tells an upserted entry from one taken from config.json.
    auto stored = projects_index::parse(read_text(index()));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), static_cast<std::size_t>(kThreads * kPerThread));
    for (const auto& e : *stored) EXPECT_EQ(e.name, "upserted " + e.id);
    EXPECT_FALSE(fs::exists(root() / "index.json.tmp"));
}

TEST_F(ProjectsIndexTest, FailedWritesKeepThePreviousIndexAndLeaveNoTemporary) {
    make_project("p1");
    ASSERT_TRUE(projects_index::read_with_self_heal(app_));
    const std::string before = read_text(index());
    const fs::path temp = root() / "index.json.tmp";

    // The temporary name is taken by a directory, so the write fails before the rename can touch
    // the index.
    fs::create_directory(temp);
    auto w = projects_index::upsert(app_, entry("p1", "New"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().render(), "write " + temp.string() + ": Is a directory");
    EXPECT_EQ(read_text(index()), before);
    fs::remove(temp);

    // A directory in place of index.json cannot be read: nothing is repaired over it.
    fs::remove(index());
    // The inner folder shows that the directory is left in place. Unlike damaged text, something
    // that cannot be read is no reason to rebuild.
    fs::create_directories(index() / "keep");
    auto r = projects_index::read_with_self_heal(app_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "read " + index().string() + ": Is a directory");
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(fs::is_directory(index() / "keep"));
}

// Only a file that is not there counts as absent: an index.json, a project directory or a
// config.json that cannot be read now (permission stands in for too many open files or an
// I/O error) fails the read, and the index keeps every entry with its times.
TEST_F(ProjectsIndexTest, AReadThatFailsIsNoMissingFileAndWritesNothing) {
    // Root passes permission checks, so the reads below would succeed and the expected failures
    // would not occur.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads whatever the permissions say";
    make_project("p1");
    make_project("p2");
    ASSERT_TRUE(projects_index::read_with_self_heal(app_));
    // Gives p1 a start time, which no config.json holds. A rebuild from the directories would lose
    // it, so the comparisons below would notice one.
    ASSERT_TRUE(projects_index::touch_last_started(app_, "p1"));
    const std::string before = read_text(index());

    fs::permissions(index(), fs::perms::none);
    // The results are collected while the index is unreadable and the permissions are put back
    // before the first fatal assertion, so that leaving the test early does not leave the file
    // locked.
    auto r = projects_index::read_with_self_heal(app_);
    EXPECT_FALSE(projects_index::upsert(app_, entry("p3", "x")));
    EXPECT_FALSE(projects_index::remove(app_, "p2"));
    // Touch reports success although the index cannot be read; the time is simply not stored.
    // Upsert and remove report the failure.
    EXPECT_TRUE(projects_index::touch_last_started(app_, "p1"));
    fs::permissions(index(), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "read " + index().string() + ": Permission denied");
    EXPECT_EQ(read_text(index()), before);

    // A project directory that cannot be looked into keeps its entry.
    fs::permissions(root() / "p2", fs::perms::none);
    // Without search permission on the directory it is unknown whether config.json exists. The
    // read fails at "stat" and does not take the project for a missing one.
    r = projects_index::read_with_self_heal(app_);
    fs::permissions(root() / "p2", fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "stat " + (root() / "p2" / "config.json").string() + ": Permission denied");
    EXPECT_EQ(read_text(index()), before);

    // A project the index lacks whose config.json cannot be read is not backfilled under
    // its directory's name.
    ASSERT_TRUE(projects_index::remove(app_, "p2"));
    // The new reference text: p2 is now absent from the index while its directory remains, so the
    // next read tries to backfill it.
    const std::string without_p2 = read_text(index());
    // Here the directory can be searched, so the file is found and only reading it fails. A config
    // that does not parse is backfilled under the directory name, but one that cannot be read
    // stops the heal.
    fs::permissions(root() / "p2" / "config.json", fs::perms::none);
    r = projects_index::read_with_self_heal(app_);
    fs::permissions(root() / "p2" / "config.json", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "read " + (root() / "p2" / "config.json").string() + ": Permission denied");
    EXPECT_EQ(read_text(index()), without_p2);
    // With the permissions back, the same call completes: p2 returns with the name from its config
    // and no start time, and p1 still has its own.
    auto healed = projects_index::read_with_self_heal(app_);
    ASSERT_TRUE(healed) << healed.error();
    ASSERT_EQ(healed->size(), 2u);
    for (const ProjectIndexEntry& e : *healed) {
        EXPECT_EQ(e.name, "Name of " + e.id);
        EXPECT_EQ(e.last_started_at.has_value(), e.id == "p1") << e.id;
    }
}

TEST_F(ProjectsIndexTest, FailedReadWritesNothing) {
    // A regular file in place of the projects directory cannot be listed.
    fs::create_directories(root().parent_path());
    // The projects root is now a regular file, so neither the listing nor a path below it can
    // work.
    std::ofstream(root()) << "x";
    auto r = projects_index::read_with_self_heal(app_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "Not a directory");
    // The functions that would have to write fail with the same bare error as the read.
    EXPECT_EQ(projects_index::upsert(app_, entry("p1", "x")).error().render(), "Not a directory");
    EXPECT_EQ(projects_index::remove(app_, "p1").error().render(), "Not a directory");
    // Rename answers as for an unknown id and touch as for nothing to do, so neither turns the
    // blocked root into an error.
    EXPECT_FALSE(*projects_index::rename(app_, "p1", "x"));
    EXPECT_TRUE(projects_index::touch_last_started(app_, "p1"));
    // The file in the way still has its text, so no call replaced it with a directory.
    EXPECT_EQ(read_text(root()), "x");
}
