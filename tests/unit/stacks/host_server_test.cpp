// The pure parts of the Host module: secrets object and line, environment, command line,
// the judgement of a status answer, and the record's creation.

#include "stacks/host_server.hpp"

#include <gtest/gtest.h>

#include "shell/testing.hpp"
#include "support/test_env.hpp"

namespace orvik::host_server {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The values differ from one another, so a field written under the wrong name changes the expected
// text. The S3 bucket names and port end up in the environment, the keys in the secrets line.
ProjectConfig sample_config() {
    ProjectConfig c;
    c.project_id = "p1";
    c.zelk_secret_key = "zk";
    c.better_auth_secret = "bas";
    c.db_password = "dbpw";
    c.s3_port = 9000;
    c.s3_access_key_id = "GKid";
    c.s3_secret_access_key = "s3secret";
    c.s3_bucket = "media";
    c.s3_private_bucket = "form-uploads";
    c.secrets_key = "sk";
    return c;
}

TEST(HostSecrets, MembersSortedByName) {
    // The access key id and the secret access key each appear under three names, so a change to
    // either must reach all three. The database address is passed in ready-made, which is why
    // db_password from the configuration does not show up. The line feed at the end is part of the
    // result.
    const auto line = secrets_line(host_secrets(sample_config(), "postgres://u:p@127.0.0.1:5/db", false));
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(*line,
              R"({"AWS_ACCESS_KEY_ID":"GKid","AWS_SECRET_ACCESS_KEY":"s3secret","BETTER_AUTH_SECRET":"bas",)"
              R"("DATABASE_URL":"postgres://u:p@127.0.0.1:5/db","ORVIK_SECRETS_KEY":"sk","S3_ACCESS_KEY":"GKid",)"
              R"("S3_ACCESS_KEY_ID":"GKid","S3_SECRET_ACCESS_KEY":"s3secret","S3_SECRET_KEY":"s3secret",)"
              R"("ZELK_SECRET_KEY":"zk"})"
              "\n");
}

TEST(HostSecrets, LeaveOutFlagAndMissingSecretsKey) {
    ProjectConfig c = sample_config();
    c.secrets_key.reset();
    // The flag leaves out BETTER_AUTH_SECRET and nothing else: nine members instead of ten.
    const auto worker = host_secrets(c, "db", true);
    EXPECT_FALSE(worker.contains("BETTER_AUTH_SECRET"));
    EXPECT_EQ(worker.size(), 9u);
    // A configuration without a secrets key still gives a string member, neither null nor absent,
    // so the member count does not depend on it.
    ASSERT_TRUE(worker.at("ORVIK_SECRETS_KEY").is_string());
    EXPECT_EQ(worker.at("ORVIK_SECRETS_KEY"), "");
    EXPECT_EQ(host_secrets(c, "db", false).size(), 10u);
}

TEST(HostSecrets, EscapesAndRefusesDamagedText) {
    ProjectConfig c = sample_config();
    c.zelk_secret_key = "a\"b\\c\n";
    auto line = secrets_line(host_secrets(c, "db", false));
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(R"("ZELK_SECRET_KEY":"a\"b\\c\n")"), std::string::npos);
    // The line feed inside the secret is written as a backslash and an n, so the first raw one is
    // the terminator. A reader that takes a single line therefore gets the whole object.
    EXPECT_EQ(line->find('\n'), line->size() - 1);  // one line

    // The byte 0xFF cannot occur in UTF-8. Building the object accepts it, and the failure comes
    // when the line is written; the error names the member but does not show its value.
    c.zelk_secret_key = "\xff\xfe";
    line = secrets_line(host_secrets(c, "db", false));
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().render(), "secret ZELK_SECRET_KEY is not valid UTF-8");
}

TEST(HostEnvironment, HostAndS3VariablesInOrder) {
    // The lists are compared as sequences, so order matters as well as content. The port appears
    // twice, in PORT and in BETTER_AUTH_URL, and both must follow the argument.
    EXPECT_EQ(host_env(4321, false), (EnvList{{"NODE_ENV", "production"},
                                              {"NEXT_TELEMETRY_DISABLED", "1"},
                                              {"HOSTNAME", "localhost"},
                                              {"PORT", "4321"},
                                              {"ORVIK_ENV", "desktop"},
                                              {"BETTER_AUTH_URL", "http://127.0.0.1:4321"},
                                              {"WORKER_ENABLED", "false"}}));
    // The second argument decides the worker setting, which is read here as the last entry; a
    // variable added after it would break this check.
    EXPECT_EQ(host_env(4321, true).back(), (std::pair<std::string, std::string>{"WORKER_ENABLED", "true"}));
    // The endpoint is built from s3_port on the loopback address. The access keys are not in this
    // list; they travel in the secrets line.
    EXPECT_EQ(s3_env(sample_config()), (EnvList{{"S3_ENDPOINT", "http://127.0.0.1:9000"},
                                                {"S3_BUCKET", "media"},
                                                {"S3_PRIVATE_BUCKET", "form-uploads"},
                                                {"S3_REGION", "us-east-1"},
                                                {"S3_PUBLIC_URL", "/media"},
                                                {"S3_BACKEND", "direct"}}));
    // Node takes whatever follows the script path as arguments for the script, so its own options
    // must come before server.js. --require loads the preload file before the server script runs.
    EXPECT_EQ(node_args("/a/orvik-preload.cjs", "/a/server.js"),
              (std::vector<std::string>{"--dns-result-order=ipv4first", "--require", "/a/orvik-preload.cjs",
                                        "/a/server.js"}));
    // A change to the request text that alters its length fails here.
    EXPECT_EQ(kStatusRequest.size(), 50u);
}

// Twelve bytes are enough to judge, as HTTP/1.1 299 shows without any line end; HTTP/1.0 20 has
// eleven and is reported as short. Longer text that is not a 2xx status line gets the non-2xx
// error, even when it is not HTTP at all. A redirect does not count as ready.
TEST(HostStatusAnswer, Judgement) {
    struct Case {
        std::string_view answer;
        const char* error;  // nullptr: ready
    } cases[] = {
        {"HTTP/1.0 200 OK\r\n", nullptr},
        {"HTTP/1.1 204 No Content\r\n", nullptr},
        {"HTTP/1.1 299", nullptr},
        {"HTTP/1.0 301 Moved Permanently\r\n", "non-2xx from /api/zelk/status"},
        {"HTTP/1.1 503 Service Unavailable", "non-2xx from /api/zelk/status"},
        {"HTTP/1.0 20", "short http response (11 bytes)"},
        {"", "short http response (0 bytes)"},
        {"garbage answer", "non-2xx from /api/zelk/status"},
    };
    for (const auto& c : cases) {
        auto r = judge_status_answer(c.answer);
        if (!c.error) {
            EXPECT_TRUE(r) << c.answer;
        } else {
            ASSERT_FALSE(r) << c.answer;
            EXPECT_EQ(r.error().render(), c.error);
        }
    }
}

TEST(HostServerCreate, MissingEntryScript) {
    TempDir tmp;
    const fs::path res = tmp.path() / "res";
    fs::create_directories(res / "resources/runtime/node-linux-x64/bin");
    // The tree gets a node program but no server.js, so the error is about the script and not
    // about the runtime.
    fs::create_symlink("/usr/bin/node", res / "resources/runtime/node-linux-x64/bin/node");
    auto service = std::make_shared<shell::PathService>("qel.orvik.desktop", "Orvik");
    // This has to come before create, which looks for the bundle under the resource directory.
    orvik::shell::PathServiceSeams::set_resource_dir(*service, res);
    auto h = HostServer::create(AppHandle(service), 3000);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().render(), "host server.js missing at " +
                                      (res / "resources/host/app/apps/host/server.js").string() +
                                      " — run bundle-host.mjs");

    // The development resource directory carries the stand-in bundle.
    auto dev = HostServer::create(testing::make_app(tmp.path()), 3000);
    ASSERT_TRUE(dev) << dev.error();
    EXPECT_EQ(dev->url(), "http://127.0.0.1:3000");
    // Creating the record starts no process; the address comes from the port alone and is known
    // before anything listens there.
    EXPECT_FALSE(dev->has_child());
}

}  // namespace
}  // namespace orvik::host_server
