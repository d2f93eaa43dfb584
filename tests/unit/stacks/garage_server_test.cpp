/*
 * Checks the text the storage server is configured with and the text read back from its command
 * line tool. The configuration is compared byte for byte, the two output readers return nullopt
 * when they find nothing usable, and redact_secrets masks secrets in a text. The functions are
 * called directly with literal input, so no server is started.
 */
#include "stacks/garage_server.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace orvik::garage_server {
namespace {

// The port before the secret is for RPC and the one after it for the S3 API; 3901 and 3900 differ
// so that a swap shows up.
TEST(GarageConfigText, ExactBytes) {
    const std::string secret(64, 'a');
    EXPECT_EQ(config_text("/home/u/.local/share/qel.orvik.desktop/projects/p1/garage-meta",
                          "/home/u/.local/share/qel.orvik.desktop/projects/p1/garage-data", 3901, secret, 3900),
              "# Written by Orvik Desktop on every project start (ADR-179).\n"
              "# Derived from the project's config.json \xE2\x80\x94 edits here do not survive.\n"
              "metadata_dir = \"/home/u/.local/share/qel.orvik.desktop/projects/p1/garage-meta\"\n"
              "data_dir = \"/home/u/.local/share/qel.orvik.desktop/projects/p1/garage-data\"\n"
              "db_engine = \"sqlite\"\n"
              "replication_factor = 1\n"
              "rpc_bind_addr = \"127.0.0.1:3901\"\n"
              "rpc_public_addr = \"127.0.0.1:3901\"\n"
              "rpc_secret = \"" +
                  secret +
                  "\"\n"
                  "\n"
                  "[s3_api]\n"
                  "s3_region = \"us-east-1\"\n"
                  "api_bind_addr = \"127.0.0.1:3900\"\n");
}

TEST(GarageConfigText, ValuesCannotChangeTheFilesMeaning) {
    // A quote or a line feed in a path stays inside its string.
    std::string text = config_text("/tmp/a\"b\nrpc_secret = \"x", "/tmp/c\\d", 1, "s", 2);
    // In the file itself the quote is a backslash and a quote, and the line feed a backslash and
    // an n, so the injected rpc_secret stays part of the path.
    EXPECT_NE(text.find("metadata_dir = \"/tmp/a\\\"b\\nrpc_secret = \\\"x\"\n"), std::string::npos);
    EXPECT_NE(text.find("data_dir = \"/tmp/c\\\\d\"\n"), std::string::npos);
    // Two comment lines, seven settings, a blank line and three lines for s3_api make 13; a raw
    // line feed from the path would make it 14.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
}

TEST(GarageConfigText, TomlStringEscapes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain /path", "\"plain /path\""},
        {"", "\"\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\t\n\r\b\f", "\"\\t\\n\\r\\b\\f\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001F\\u007F\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
    };
    for (const auto& c : cases) EXPECT_EQ(toml_string(c.in), c.out) << c.in;
}

TEST(GarageOutput, NodeAwaitingRole) {
    // Two nodes are waiting here, and the first one listed is returned.
    EXPECT_EQ(node_awaiting_role("==== HEALTHY NODES ====\n"
                                 "ID  Hostname  Address  Tags  Zone  Capacity\n"
                                 "563e1ac825ee3323  host  127.0.0.1:3901  NO ROLE ASSIGNED\n"
                                 "aaaaaaaaaaaaaaaa  other  127.0.0.1:3902  NO ROLE ASSIGNED\n"),
              "563e1ac825ee3323");
    EXPECT_EQ(node_awaiting_role("  \tabc  x NO ROLE ASSIGNED\r\n"), "abc");
    // The result is simply the first word of the matching line, whatever it is; the line needs no
    // line feed at its end.
    EXPECT_EQ(node_awaiting_role("last line without feed: n1 NO ROLE ASSIGNED"), "last");
    EXPECT_EQ(node_awaiting_role("563e1ac825ee3323  host  127.0.0.1:3901  []  desktop  1.0 GB\n"), std::nullopt);
    EXPECT_EQ(node_awaiting_role(""), std::nullopt);
    // The phrase must stand within one line.
    EXPECT_EQ(node_awaiting_role("NO ROLE\nASSIGNED\n"), std::nullopt);
}

// The word after the first --version must be a whole unsigned number, with an optional plus sign.
// White space before it, line feeds included, is skipped. 4294967295 is the largest 32-bit value,
// so one more gives nullopt, as does 7x, where digits are followed by a letter.
TEST(GarageOutput, LayoutVersionToApply) {
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> version;
    } cases[] = {
        {"To enact the staged role changes, type:\n\n    garage layout apply --version 7\n", 7},
        {"garage layout apply --version +7\n", 7},
        {"--version\n\t12 trailing", 12},
        {"--version 1 and later --version 9", 1},
        {"--version 4294967295", 4294967295u},
        {"--version 4294967296", std::nullopt},
        {"--version seven", std::nullopt},
        {"--version 7x", std::nullopt},
        {"--version -7", std::nullopt},
        {"--version +", std::nullopt},
        {"--version", std::nullopt},
        {"--version   ", std::nullopt},
        {"no staged role changes", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(layout_version_to_apply(c.text), c.version) << c.text;
}

// Secrets are replaced in the order given. With BC first, xxABCDyy would become xxA<redacted>Dyy,
// and ABCD would no longer be found.
TEST(GarageRedact, ReplacesEverySecretOccurrence) {
    EXPECT_EQ(redact_secrets("key SK and SK, rpc RS", {"SK", "RS"}), "key <redacted> and <redacted>, rpc <redacted>");
    EXPECT_EQ(redact_secrets("nothing here", {"SK", "RS"}), "nothing here");
    // An empty secret is skipped rather than matching everywhere.
    EXPECT_EQ(redact_secrets("abc", {"", "b"}), "a<redacted>c");
    // The secret key goes first, so an RPC secret inside it does not leave a piece behind.
    EXPECT_EQ(redact_secrets("xxABCDyy", {"ABCD", "BC"}), "xx<redacted>yy");
}

}  // namespace
}  // namespace orvik::garage_server
