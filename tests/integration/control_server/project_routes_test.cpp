// The control server's route table and project routes over real sockets, with real project
// stacks (PostgreSQL 15 and the Node.js stand-ins) for start and stop.

#include "control_server/supervisor_server.hpp"

#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "stacks/pair.hpp"
#include "stacks/paths.hpp"
#include "stacks/project_config.hpp"
#include "support/control_server_env.hpp"
#include "support/files.hpp"
#include "support/stack_env.hpp"

namespace orvik::supervisor_server {
namespace {

namespace fs = std::filesystem;
using testing::RawAnswer;

// Builds the body through a JSON value instead of pasting strings, so an id with a slash or a NUL
// byte still arrives as well-formed JSON, and the refusals tested below concern the id and not the
// syntax. The defaults let a test name just the member it is about.
std::string create_body(const std::string& id, const std::string& name = "Project", const std::string& slug = "project",
                        const std::string& key = "zelk-key") {
    json::Value v = json::Value::object();
    v["project_id"] = id;
    v["name"] = name;
    v["slug"] = slug;
    v["zelk_secret_key"] = key;
    return json::compact(v);
}

// Shared base for the tests below: each test gets its own fixture object, and the helpers build on
// the app_ and call() of the base class. FloodTest extends it further to lower the descriptor
// limit around the server.
class ProjectRoutesTest : public testing::ControlServerTest {
protected:
    // Set in the constructor because gtest runs SetUp after construction, so the timings are in
    // place before any SetUp code runs.
    ProjectRoutesTest() { timings_.project = testing::stack_timings(); }

    // Dereferenced unchecked: the tests rely on the projects root being resolvable for app_.
    fs::path root() { return *paths::projects_root_dir(app_); }
    // Joins the id as it stands, with no check of its own, so call it just with ids that are plain
    // directory names.
    fs::path config_path(const std::string& id) { return root() / id / "config.json"; }
    RawAnswer create(const std::string& id, const std::string& name = "Project") {
        return call("POST", "/create_project", create_body(id, name));
    }
};

// No row creates a project, so the list stays empty throughout and the project rows show what an
// unknown id gets: stop and delete succeed as if there were nothing to do, while start fails with
// 500.
TEST_F(ProjectRoutesTest, RouteTableByMethodAndPath) {
    const std::string not_found = R"({"error":"not found"})";
    struct Case {
        std::string method;
        std::string target;
        int status;
        std::string body;  // "" to check only the status
    };
    // Methods and paths match exactly: "post" and "Get" are not POST and GET, and "/stats/" is not
    // "/stats". A known path with the wrong method is a 404 and not a 405. A query is cut off
    // before matching, so "/list_projects?all=1" lists as usual. "/stop_project/" still matches
    // its route with an empty id, and the rename row fails on its body before the missing project
    // matters.
    const std::vector<Case> cases = {
        {"GET", "/list_projects", 200, R"({"projects":[]})"},
        {"GET", "/list_projects?all=1", 200, R"({"projects":[]})"},
        {"GET", "/machine", 200, R"({"machineId":null})"},
        {"GET", "/stats", 200, ""},
        {"GET", "/thumbnails", 200, R"({"thumbnails":[]})"},
        {"GET", "/project_thumbnail/p1", 404, R"({"error":"no thumbnail"})"},
        {"POST", "/stop_project/p1", 200, R"({"ok":true})"},
        {"POST", "/stop_project/", 200, R"({"ok":true})"},
        {"POST", "/delete_project/p1", 200, R"({"ok":true})"},
        {"POST", "/rename_project/p1", 400, R"({"error":"the body must be {\"name\": string}"})"},
        {"POST", "/start_project/p1", 500, ""},
        {"POST", "/list_projects", 404, not_found},
        {"POST", "/stats", 404, not_found},
        {"POST", "/machine", 404, not_found},
        {"GET", "/create_project", 404, not_found},
        {"GET", "/start_project/p1", 404, not_found},
        {"PUT", "/stop_project/p1", 404, not_found},
        {"DELETE", "/delete_project/p1", 404, not_found},
        {"GET", "/rename_project/p1", 404, not_found},
        {"post", "/stop_project/p1", 404, not_found},
        {"Get", "/stats", 404, not_found},
        {"POST", "/thumbnails", 404, not_found},
        {"POST", "/project_thumbnail/p1", 404, not_found},
        {"GET", "/save_thumbnail/p1", 404, not_found},
        {"GET", "/stats/", 404, not_found},
        {"GET", "/thumbnails/", 404, not_found},
        {"GET", "/", 404, not_found},
        {"GET", "/nothing/here", 404, not_found},
    };
    for (const auto& c : cases) {
        const RawAnswer a = call(c.method, c.target);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << "\n" << a.raw;
        if (!c.body.empty()) {
            EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
        }
        // Checked for each row, so refusals and unknown paths must be labelled as JSON just like
        // successes.
        EXPECT_EQ(a.header("Content-Type"), "application/json") << c.method << " " << c.target;
    }
}

// regex_match must cover the whole body, so this pins the member order and the absence of further
// members. The memory figures vary by machine, hence the pattern [1-9][0-9]*, which accepts any
// positive number but neither 0 nor a leading zero.
TEST_F(ProjectRoutesTest, StatsAndMachineAnswers) {
    const RawAnswer s = call("GET", "/stats");
    EXPECT_TRUE(std::regex_match(
        s.body,
        std::regex(R"(\{"project_running_count":0,"ram_free_bytes":[1-9][0-9]*,"ram_total_bytes":[1-9][0-9]*\})")))
        << s.body;
    pair::MachineConfig m{"device-key",           "machine-1",  "Test machine", "http://127.0.0.1:9",
                          "2024-02-29T07:08:09Z", std::nullopt, std::nullopt};
    ASSERT_TRUE(pair::save_machine_config(app_, m));
    EXPECT_EQ(call("GET", "/machine").body, R"({"machineId":"machine-1"})");
    // A machine file that does not parse answers null with the request still served, the same as
    // having no file.
    testing::write_file(*pair::machine_config_path(app_), "{not json");
    EXPECT_EQ(call("GET", "/machine").body, R"({"machineId":null})");
}

// The memory figures are read at every request: each of requests sent one right after the
// other, from one thread, reads the system's memory figures (/proc/meminfo) anew, which the
// kernel's count of the bytes this process has read shows.
TEST_F(ProjectRoutesTest, StatsReadTheMemoryFiguresAtEveryRequest) {
    // With one task thread and one blocking thread, the five requests reuse the same threads, so a
    // value kept per thread would show up as a request that reads too little.
    async::Runtime one_thread{{.task_threads = 1, .blocking_threads = 1, .loops = 1}};
    // rchar counts the bytes the process has got from read calls, whether or not a disk was
    // involved, so reads under /proc count too. "rchar: " is 7 characters long, hence at + 7, and
    // stoull stops at the end of the line. If the field were absent both readings would be 0 and
    // the check below would fail instead of passing by accident.
    const auto bytes_read = [] {
        const std::string io = testing::read_file("/proc/self/io");
        const auto at = io.find("rchar: ");
        return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
    };
    // The size is taken from the text read, since the kernel reports a size of 0 for files under
    // /proc.
    const std::size_t figures = testing::read_file("/proc/meminfo").size();
    ASSERT_GT(figures, 0u);
    for (int request = 0; request < 5; ++request) {
        const std::uint64_t before = bytes_read();
        // Calls the handler directly instead of over a socket, so the text of a request does not
        // add to the bytes counted.
        const Response answer = async::block_on(one_thread, stats(sup_));
        EXPECT_EQ(answer.status, 200);
        // Half the file is enough to prove a fresh read and tolerates a reader that stops early or
        // a text that changes length: with 1500 bytes of figures, at least 750 must have been
        // read. The first look at /proc/self/io falls into the difference as well, but that text
        // is far shorter.
        EXPECT_GE(bytes_read() - before, figures / 2) << request;
    }
}

// Every /machine request opens the machine file and reads it: nothing of it is kept between
// requests.
TEST_F(ProjectRoutesTest, MachineReadsTheFileAtEveryRequest) {
    pair::MachineConfig m{"device-key",           "machine-1",  "Test machine", "http://127.0.0.1:9",
                          "2024-02-29T07:08:09Z", std::nullopt, std::nullopt};
    ASSERT_TRUE(pair::save_machine_config(app_, m));
    // Non-blocking, so that the draining loop below ends when the queue is empty instead of
    // waiting for the next event.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0) << errno;
    // The watch comes after the save because inotify needs an existing file and follows that very
    // inode. A later save that replaced the file would leave the watch on the old one, so the file
    // is not written again in this test.
    ASSERT_GE(::inotify_add_watch(watch, pair::machine_config_path(app_)->c_str(), IN_OPEN | IN_ACCESS), 0) << errno;
    // The opens and reads of the file since the last look.
    const auto seen = [watch] {
        std::uint32_t events = 0;
        // The buffer is read as inotify_event records, so it must have their alignment.
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(watch, buf, sizeof buf);
            // An empty queue makes read return -1 with EAGAIN, which is the normal way out. The
            // result is the union of the masks gathered so far, 0 if nothing happened.
            if (n <= 0) return events;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                events |= e->mask;
                // Records vary in length: the fixed header is followed by len bytes of name, and
                // stepping by the header alone would misread the next record whenever len is not
                // 0.
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    };
    for (int request = 0; request < 3; ++request) {
        EXPECT_EQ(call("GET", "/machine").body, R"({"machineId":"machine-1"})");
        // Looked at after the answer has arrived, and drained completely, so the events of one
        // request cannot count for the next.
        const std::uint32_t events = seen();
        EXPECT_TRUE(events & IN_OPEN) << request;
        EXPECT_TRUE(events & IN_ACCESS) << request;
    }
    ::close(watch);
}

// Each answer is the machine file as it is at the time of the request.
TEST_F(ProjectRoutesTest, MachineAnswersTheFileAsItIsNow) {
    // ASSERT_TRUE needs a function returning void, and here it leaves just the lambda: a failed
    // save is recorded and the test goes on to the next call.
    const auto save = [this](const std::string& id) {
        pair::MachineConfig m{"device-key",           id,           "Test machine", "http://127.0.0.1:9",
                              "2024-02-29T07:08:09Z", std::nullopt, std::nullopt};
        ASSERT_TRUE(pair::save_machine_config(app_, m));
    };
    // The same file is asked for twice before it changes, so that an answer kept from the first or
    // second request would show after the save of machine-2.
    save("machine-1");
    EXPECT_EQ(call("GET", "/machine").body, R"({"machineId":"machine-1"})");
    EXPECT_EQ(call("GET", "/machine").body, R"({"machineId":"machine-1"})");
    save("machine-2");
    EXPECT_EQ(call("GET", "/machine").body, R"({"machineId":"machine-2"})");
    fs::remove(*pair::machine_config_path(app_));
    EXPECT_EQ(call("GET", "/machine").body, R"({"machineId":null})");
    // Saving again after the removal shows that the null answer is not kept either.
    save("machine-3");
    EXPECT_EQ(call("GET", "/machine").body, R"({"machineId":"machine-3"})");
}

TEST_F(ProjectRoutesTest, CreateWritesOnceAndAnswersTheStoredProject) {
    const RawAnswer a = create("p1", "First");
    ASSERT_EQ(a.status, 200) << a.raw;
    // The port is chosen by the server, so it is captured here and compared below with the one in
    // config.json: the answer must report what was stored.
    const std::regex form(R"(\{"host_port":([0-9]+),"project_id":"p1"\})");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(a.body, m, form)) << a.body;
    auto cfg = project_config::load(app_, "p1");
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(std::to_string(cfg->host_port), m[1].str());
    EXPECT_EQ(cfg->name, "First");
    EXPECT_EQ(cfg->fork_role, std::nullopt);
    EXPECT_EQ(cfg->fork_parent_id, std::nullopt);
    for (const char* sub : {"pgdata", "garage-meta", "garage-data", "logs"})
        EXPECT_TRUE(fs::is_directory(root() / "p1" / sub)) << sub;
    // The stopped project lists host_port as null although its config holds a port; the lifecycle
    // test sees the number there once the project runs.
    EXPECT_EQ(call("GET", "/list_projects").body,
              R"({"projects":[{"fork_role":null,"has_thumbnail":false,"host_port":null,"host_url":null,"id":"p1",)"
              R"("name":"First","slug":"project","started_at":null,"status":"stopped"}]})");

    // A second create with other values answers the stored project and writes nothing.
    const std::string stored = testing::read_file(config_path("p1"));
    const std::string index = testing::read_file(root() / "index.json");
    // The same id with a different name, slug and key. Comparing the files byte for byte shows
    // that none of the three replaced the stored value, which for the key would mean losing the
    // project's secret.
    const RawAnswer again = call("POST", "/create_project", create_body("p1", "Other", "other", "other-key"));
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, a.body);
    EXPECT_EQ(testing::read_file(config_path("p1")), stored);
    EXPECT_EQ(testing::read_file(root() / "index.json"), index);

    // Fork members are taken as given.
    json::Value forked = json::Value::object();
    // The first project was created without the fork members and loaded them as nullopt, so they
    // are optional in the body and are stored when present.
    forked["project_id"] = "p2";
    forked["name"] = "Fork";
    forked["slug"] = "fork";
    forked["zelk_secret_key"] = "k";
    forked["fork_role"] = "child";
    forked["fork_parent_id"] = "p1";
    ASSERT_EQ(call("POST", "/create_project", json::compact(forked)).status, 200);
    EXPECT_EQ(project_config::load(app_, "p2")->fork_parent_id, "p1");
}

TEST_F(ProjectRoutesTest, CreateRefusals) {
    // Ids the project directory refuses.
    for (const std::string& id : std::vector<std::string>{"", "a/b", "..", ".", "a/../b", std::string("a\0b", 3)}) {
        // The NUL id is built with an explicit length of 3, because the literal alone would end at
        // the NUL and become the valid id "a".
        const RawAnswer a = create(id);
        EXPECT_EQ(a.status, 500) << id;
        EXPECT_EQ(a.body, R"({"error":"save new project config: invalid project_id"})") << id;
    }
    // Refused ids must fail before the index is touched: since no create has succeeded yet, the
    // file must not exist at all.
    EXPECT_FALSE(fs::exists(root() / "index.json"));

    // Bodies that are no CreateBody get no answer at all, and nothing is written.
    for (const std::string& body : std::vector<std::string>{
             R"({"project_id":"p","name":"n","zelk_secret_key":"k"})",
             R"({"project_id":"p","name":"n","slug":"s","zelk_secret_key":1})",
             R"({"project_id":"p","project_id":"p","name":"n","slug":"s","zelk_secret_key":"k"})",
             R"({"project_id":"p","name":"n","slug":"s","zelk_secret_key":"k"} x)", "", "not json"}) {
        // An empty raw answer means the connection ended without even a status line. The bodies
        // lack a member, give the key the wrong type, repeat a member, carry text after the
        // object, or are no JSON at all.
        EXPECT_EQ(call("POST", "/create_project", body).raw, "") << body;
    }
    // "p" is the id in the bodies that name one, so its directory would show a project created in
    // spite of the refusal.
    EXPECT_FALSE(fs::exists(root() / "p"));

    // A config.json that is there but cannot be read keeps the project's secrets: an error,
    // nothing written.
    ASSERT_EQ(create("p1").status, 200);
    testing::write_file(config_path("p1"), "{ damaged");
    const RawAnswer damaged = create("p1");
    EXPECT_EQ(damaged.status, 500);
    // Just the start of the message is compared, as the rest depends on the path and on the
    // parser's wording.
    EXPECT_TRUE(damaged.body.starts_with(R"({"error":"parse )")) << damaged.body;
    EXPECT_EQ(testing::read_file(config_path("p1")), "{ damaged");

    // A directory in place of config.json exists but fails to read with error 21. Create must tell
    // this apart from a missing file, which is the one case where it may write a new config.
    fs::create_directories(root() / "p2" / "config.json");
    const RawAnswer dir = create("p2");
    EXPECT_EQ(dir.status, 500);
    EXPECT_TRUE(dir.body.starts_with(R"({"error":"read )")) << dir.body;
    EXPECT_TRUE(dir.body.ends_with(": Is a directory (os error 21)\"}")) << dir.body;
    EXPECT_TRUE(fs::is_directory(root() / "p2" / "config.json"));
    // A directory iterator equal to the default-constructed one is at its end, so this checks that
    // the directory is still empty.
    EXPECT_EQ(fs::directory_iterator(root() / "p2" / "config.json"), fs::directory_iterator());
}

// Every route that turns an id into a path refuses what the project-id rule refuses; none
// of them reaches the projects root or a neighbour.
TEST_F(ProjectRoutesTest, IdsThatNameNoProjectDirectoryTouchNothing) {
    // The neighbour that has to survive: its config is compared byte for byte after each request
    // below.
    ASSERT_EQ(create("keep").status, 200);
    const std::string kept = testing::read_file(config_path("keep"));
    const std::string invalid = R"({"error":"invalid project_id"})";
    struct Case {
        std::string request_line;
        int status;
        std::string body;
    };
    // "keep/.." would resolve back to the projects root if it were joined to a path. The NUL row
    // needs its length spelled out: 21 characters of method and route, 4 of "keep", the NUL and
    // the "x" make 27. In "/.?x=1" the query is cut first, which leaves the id ".". Stop and the
    // thumbnail lookup answer as they do for an unknown project.
    const std::vector<Case> cases = {
        {"POST /delete_project/.", 500, invalid},
        {"POST /delete_project/..", 500, invalid},
        {"POST /delete_project/", 500, invalid},
        {"POST /delete_project/keep/..", 500, invalid},
        {"POST /delete_project/../projects", 500, invalid},
        {"POST /delete_project/./", 500, invalid},
        {std::string("POST /delete_project/keep\0x", 27), 500, invalid},
        {"POST /delete_project/.?x=1", 500, invalid},
        {"POST /start_project/.", 500, R"({"error":"project . has no config.json: invalid project_id"})"},
        {"POST /start_project/..", 500, R"({"error":"project .. has no config.json: invalid project_id"})"},
        {"POST /rename_project/.", 400, R"({"error":"invalid project id"})"},
        {"POST /rename_project/..", 400, R"({"error":"invalid project id"})"},
        {"POST /stop_project/.", 200, R"({"ok":true})"},
        {"GET /project_thumbnail/..", 404, R"({"error":"no thumbnail"})"},
        {"POST /save_thumbnail/..", 400, R"({"error":"invalid project id"})"},
    };
    for (const auto& c : cases) {
        // A valid rename body goes with every request, so that the rename rows are refused for
        // their id and not for the shape of the body.
        const std::string body = R"({"name":"x"})";
        // The request is put together by hand so that dot segments and the NUL byte go out exactly
        // as the table has them.
        const std::string request = c.request_line + " HTTP/1.1\r\nAuthorization: Bearer " + server_.token +
                                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        const RawAnswer a = testing::http_exchange(port_, request);
        EXPECT_EQ(a.status, c.status) << c.request_line << "\n" << a.raw;
        EXPECT_EQ(a.body, c.body) << c.request_line;
        EXPECT_EQ(testing::read_file(config_path("keep")), kept) << c.request_line;
        EXPECT_TRUE(fs::exists(root() / "index.json")) << c.request_line;
    }
    EXPECT_EQ(project_config::load(app_, "keep")->name, "Project");
}

// Checks the answer and the stored name together, so a refusal that had already written something
// would be caught.
TEST_F(ProjectRoutesTest, RenameAnswers) {
    ASSERT_EQ(create("p1").status, 200);
    const auto rename = [&](const std::string& id, const std::string& body) {
        return call("POST", "/rename_project/" + id, body);
    };
    // The two names sit on either side of the limit of 200 characters. e200 is 400 bytes long and
    // must pass, e201 has 201 characters in 401 bytes and must fail, so a limit counted in bytes
    // would refuse the first.
    std::string e200, e201;
    for (int i = 0; i < 200; ++i) e200 += "\xC3\xA9";  // é, two bytes, one character
    e201 = e200 + "e";
    const std::string shape = R"({"error":"the body must be {\"name\": string}"})";
    struct Case {
        std::string id;
        std::string body;
        int status;
        std::string answer;
        std::string stored;  // the name afterwards
    };
    // The rows depend on their order, as a refused rename must leave the name set by the last
    // accepted one. "  Second  " is trimmed and stored as "Second", then two refusals still expect
    // "Second". A one-element array is accepted as the name, an unknown member is ignored and a
    // repeated one is refused. A badly formed id is 400, a well-formed one without a project 404.
    const std::vector<Case> cases = {
        {"p1", R"({"name":"  Second  "})", 200, R"({"name":"Second","ok":true})", "Second"},
        {"p1", R"({"name":"   "})", 400, R"({"error":"the project name is empty"})", "Second"},
        {"p1", R"({"name":"a\u0001b"})", 400, R"({"error":"the project name has control characters"})", "Second"},
        {"p1", "{\"name\":\"" + e200 + "\"}", 200, "{\"name\":\"" + e200 + "\",\"ok\":true}", e200},
        {"p1", "{\"name\":\"" + e201 + "\"}", 400, R"({"error":"the project name is longer than 200 characters"})",
         e200},
        {"p1", R"({"name":5})", 400, shape, e200},
        {"p1", "not json", 400, shape, e200},
        {"p1", "", 400, shape, e200},
        {"p1", R"({"title":"x"})", 400, shape, e200},
        {"p1", R"({"name":"a","name":"b"})", 400, shape, e200},
        {"p1", R"(["Listed"])", 200, R"({"name":"Listed","ok":true})", "Listed"},
        {"p1", R"({"name":"Last","other":1})", 200, R"({"name":"Last","ok":true})", "Last"},
        {"a.b", R"({"name":"x"})", 400, R"({"error":"invalid project id"})", "Last"},
        {"", R"({"name":"x"})", 400, R"({"error":"invalid project id"})", "Last"},
        {std::string(129, 'a'), R"({"name":"x"})", 400, R"({"error":"invalid project id"})", "Last"},
        {"missing", R"({"name":"x"})", 404, R"({"error":"project not found"})", "Last"},
    };
    for (const auto& c : cases) {
        const RawAnswer a = rename(c.id, c.body);
        EXPECT_EQ(a.status, c.status) << c.body << "\n" << a.raw;
        EXPECT_EQ(a.body, c.answer) << c.body;
        // Loads p1 even for rows that address another id, which shows that those leave it alone.
        EXPECT_EQ(project_config::load(app_, "p1")->name, c.stored) << c.body;
    }
    // The index holds the name as well and must follow the last rename.
    EXPECT_NE(testing::read_file(root() / "index.json").find("\"Last\""), std::string::npos);
}

// A real project through the server: create, start, list, start again, rename while
// running, stop, start once more, delete.
TEST_F(ProjectRoutesTest, ProjectLifecycleThroughTheServer) {
    ASSERT_EQ(create("life", "Life").status, 200);
    {
        // The seed belongs between create and start: it needs the stored config, and the start has
        // to find the cluster already there.
        auto cfg = project_config::load(app_, "life");
        ASSERT_TRUE(cfg) << cfg.error();
        testing::seed_project(rt_, app_, *cfg);  // the shared template cluster instead of initdb
    }

    const RawAnswer started = call("POST", "/start_project/life");
    ASSERT_EQ(started.status, 200) << started.raw;
    std::smatch m;
    // The raw string has its own delimiter because the pattern contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    ASSERT_TRUE(std::regex_match(
        started.body, m, std::regex(R"re(\{"host_port":([0-9]+),"host_url":"http://127\.0\.0\.1:([0-9]+)"\})re")))
        << started.body;
    EXPECT_EQ(m[1].str(), m[2].str());
    const auto host_port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    // The port being taken shows that something really listens on it, beyond what the answer
    // claims.
    EXPECT_FALSE(testing::port_free(host_port));

    const std::string listed = call("GET", "/list_projects").body;
    EXPECT_NE(listed.find(R"("host_port":)" + m[1].str()), std::string::npos) << listed;
    EXPECT_NE(listed.find(R"("status":"running")"), std::string::npos) << listed;
    EXPECT_NE(call("GET", "/stats").body.find(R"("project_running_count":1,)"), std::string::npos);

    // A start of the running project answers the same at once.
    EXPECT_EQ(call("POST", "/start_project/life").body, started.body);

    // A rename of a running project has to reach the config file, the config held by the running
    // stack and the listing; each is checked in turn.
    const RawAnswer renamed = call("POST", "/rename_project/life", R"({"name":"Renamed"})");
    EXPECT_EQ(renamed.body, R"({"name":"Renamed","ok":true})");
    EXPECT_EQ(project_config::load(app_, "life")->name, "Renamed");
    {
        // The handle lives just inside this block, so the test no longer holds the running project
        // when it is stopped below.
        auto running = sup_->unguarded().running("life");
        ASSERT_TRUE(running);
        EXPECT_EQ(running->unguarded().config().name, "Renamed");
    }
    EXPECT_NE(call("GET", "/list_projects").body.find(R"("name":"Renamed")"), std::string::npos);

    EXPECT_EQ(call("POST", "/stop_project/life").body, R"({"ok":true})");
    EXPECT_EQ(sup_->unguarded().running_count(), 0u);
    // Waits instead of checking once, since the port may become free a moment after the stop has
    // answered.
    EXPECT_TRUE(testing::wait_until([&] { return testing::port_free(host_port); }));
    EXPECT_NE(call("GET", "/list_projects").body.find(R"("status":"stopped")"), std::string::npos);
    // Stopping a project that is already stopped succeeds too, so a client may repeat the request.
    EXPECT_EQ(call("POST", "/stop_project/life").body, R"({"ok":true})");

    // Started again, then deleted while running: stopped and removed.
    ASSERT_EQ(call("POST", "/start_project/life").status, 200);
    EXPECT_EQ(call("POST", "/delete_project/life").body, R"({"ok":true})");
    EXPECT_EQ(sup_->unguarded().running_count(), 0u);
    EXPECT_FALSE(fs::exists(root() / "life"));
    EXPECT_TRUE(fs::is_directory(root()));
    EXPECT_EQ(call("GET", "/list_projects").body, R"({"projects":[]})");
    // After the delete the start fails on a config.json that is missing (error 2), not on a
    // refused id, so the files are really gone.
    const RawAnswer gone = call("POST", "/start_project/life");
    EXPECT_EQ(gone.status, 500);
    EXPECT_TRUE(gone.body.starts_with(R"({"error":"project life has no config.json: read )")) << gone.body;
    EXPECT_TRUE(gone.body.ends_with(": No such file or directory (os error 2)\"}")) << gone.body;
    // The deleted project was running, so this makes sure that none of its processes outlive it as
    // children of the test.
    EXPECT_TRUE(testing::wait_no_children());
}

// A start holds the machine supervisor's lock for the whole start of the stack: /stats sent
// meanwhile answers only once the start is done (it counts the started project).
TEST_F(ProjectRoutesTest, StatsDuringAStartWaitsForTheStart) {
    ASSERT_EQ(create("during", "During").status, 200);
    {
        auto cfg = project_config::load(app_, "during");
        ASSERT_TRUE(cfg) << cfg.error();
        testing::seed_project(rt_, app_, *cfg);
    }
    // The baseline of 0, without which the count of 1 below would not prove that the answer came
    // after the start.
    EXPECT_NE(call("GET", "/stats").body.find(R"("project_running_count":0,)"), std::string::npos);

    // The flag tells the watching thread that the start is over. started itself is a plain object,
    // which is fine because it is read after the join.
    std::atomic<bool> start_answered{false};
    RawAnswer started;
    std::thread starter([&] {
        started = call("POST", "/start_project/during");
        start_answered = true;
    });
    // Sending /stats before the start has taken the lock would let it answer 0 at once, so the
    // test first waits to see the lock held. The flag ends that wait if the start finishes unseen.
    const bool start_holds_lock = saw_supervisor_locked(start_answered);
    const RawAnswer during = start_holds_lock ? call("GET", "/stats") : RawAnswer{};
    // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
    // thread that is still joinable would terminate the whole process.
    starter.join();
    ASSERT_TRUE(start_holds_lock) << "the start ended before it was seen holding the lock";
    ASSERT_EQ(started.status, 200) << started.raw;
    EXPECT_EQ(during.status, 200) << during.raw;
    EXPECT_NE(during.body.find(R"("project_running_count":1,)"), std::string::npos) << during.raw;

    ASSERT_EQ(call("POST", "/stop_project/during").status, 200);
    EXPECT_TRUE(testing::wait_no_children());
}

// Descriptors this process has open now.
std::size_t open_descriptors() {
    std::size_t n = 0;
    // The iterator's own descriptor for the directory is counted too. It is in each count alike,
    // so differences between two counts are not affected.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The server in a process given few descriptors: what it has open at the start and 300 more.
// Its budget of unauthenticated connections is sized from that limit, as the program's is.
class FloodTest : public ProjectRoutesTest {
protected:
    // The limit is lowered before the base SetUp runs, so what that sets up already lives under
    // it. cap_ is computed from the same figure for the test to compare against.
    void SetUp() override {
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
        rlimit low = saved_;
        // Just the soft limit changes. The hard limit stays as it was, which lets TearDown raise
        // the soft one again without privileges. With 20 descriptors open the limit becomes 320.
        low.rlim_cur = open_descriptors() + 300;
        ASSERT_LT(low.rlim_cur, saved_.rlim_cur) << "the limit is already that low";
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        // gtest calls TearDown even after a failed SetUp, so this flag records whether there is a
        // limit to restore.
        lowered_ = true;
        cap_ = unauthenticated_cap(low.rlim_cur);
        ProjectRoutesTest::SetUp();
    }
    void TearDown() override {
        // The base is torn down first, so the limit is raised again just when the server's part is
        // done.
        ProjectRoutesTest::TearDown();
        if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    rlimit saved_{};
    bool lowered_ = false;
    std::size_t cap_ = 0;
};

// Another process opens twice as many connections as this one has descriptors to spare, each
// with a head that never ends and no token: the server keeps no more of them than its budget,
// and meanwhile an authorised /stats answers and a project starts.
TEST_F(FloodTest, HalfSentHeadsWithoutTheTokenLeaveRoomForStatsAndAProjectStart) {
    ASSERT_EQ(create("flood", "Flood").status, 200);
    {
        auto cfg = project_config::load(app_, "flood");
        ASSERT_TRUE(cfg) << cfg.error();
        testing::seed_project(rt_, app_, *cfg);
    }
    // Counted after the project is created and seeded, so the growth measured later comes from the
    // flood.
    const std::size_t before = open_descriptors();
    const fs::path ready = tmp_.path() / "flood-ready";
    // The shell inherits the lowered soft limit and raises it to the hard one, as it needs 600
    // descriptors itself. SIGPIPE is ignored because the server closes older connections while the
    // shell may still write. The doubled braces become {fd}, which makes bash pick a free
    // descriptor each time. Each head stops inside a 4000-byte header with no line end. The final
    // read keeps the shell, and so its connections, alive.
    const std::string script = fmt::format(
        "trap '' PIPE; ulimit -Sn \"$(ulimit -Hn)\"; pad=$(head -c 4000 /dev/zero | tr '\\0' p); "
        "for i in $(seq 600); do exec {{fd}}<>/dev/tcp/127.0.0.1/{}; "
        "printf 'GET /stats HTTP/1.1\\r\\nX-Pad: %s' \"$pad\" >&$fd; done 2>/dev/null; "
        "echo ready > '{}'; read -r _",
        port_, ready.string());
    // The piped stdin stays open and silent, so the script's last read waits. kill_on_drop ends
    // the shell when flood goes out of scope, also when an ASSERT leaves the test early.
    auto flood =
        process::Command("bash").arg("-c").arg(script).set_stdin(process::Stdio::piped()).kill_on_drop().spawn();
    ASSERT_TRUE(flood) << flood.error();
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(ready); }, 120s));
    // The newest connections are held, each older one closed as a newer one came.
    EXPECT_TRUE(testing::wait_until([&] { return open_descriptors() <= before + cap_ + 8; }))
        << open_descriptors() << " descriptors open, " << before << " before the flood, budget " << cap_;

    const RawAnswer stats = call("GET", "/stats");
    EXPECT_EQ(stats.status, 200) << stats.raw;
    // Starting a stack needs new descriptors of its own, so it would fail if the flood had taken
    // them all; the count of 1 then confirms that the project runs.
    const RawAnswer started = call("POST", "/start_project/flood");
    EXPECT_EQ(started.status, 200) << started.raw;
    EXPECT_NE(call("GET", "/stats").body.find(R"("project_running_count":1,)"), std::string::npos);
}

}  // namespace
}  // namespace orvik::supervisor_server
