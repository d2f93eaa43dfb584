/*
 * Checks the text exchanged between the shell and its page: the scripts put into the page, the
 * invocations the page posts back, and the answers and events sent to it. The core script carries
 * a key placeholder that with_invoke_key fills in, and a posted invocation has to bring a key
 * along with its command. The tests work on strings alone, so no page runs.
 */
#include <gtest/gtest.h>

#include "shell/script_interface.hpp"

namespace shell = orvik::shell;

namespace {

TEST(ScriptInterface, FourScriptsCoreFirstWithOneKeyPlaceholder) {
    auto scripts = shell::interface_scripts();
    ASSERT_EQ(scripts.size(), 4u);
    EXPECT_NE(scripts[0].find("__ORVIK__"), std::string::npos);
    EXPECT_NE(scripts[0].find(shell::kMessageHandlerName), std::string::npos);
    EXPECT_NE(scripts[0].find(shell::kInvokeKeyPlaceholder), std::string::npos);
    // The core script has to stay first because the later ones test for the global object before
    // using it.
    for (std::size_t i = 1; i < scripts.size(); ++i) {
        EXPECT_NE(scripts[i].find("if (!o ||"), std::string::npos) << "script " << i << " needs the global object";
        EXPECT_EQ(scripts[i].find(shell::kInvokeKeyPlaceholder), std::string::npos);
    }
    std::string keyed = shell::with_invoke_key(scripts[0], "k123");
    // The key goes in as a quoted string literal, and no placeholder may be left over.
    EXPECT_EQ(keyed.find(shell::kInvokeKeyPlaceholder), std::string::npos);
    EXPECT_NE(keyed.find("\"k123\""), std::string::npos);
}

TEST(ScriptInterface, ReadsPostedInvocations) {
    auto inv = shell::parse_posted_invocation(R"({"key":"k","cmd":"start_project","args":{"projectId":"p1"}})");
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->key, "k");
    EXPECT_EQ(inv->command, "start_project");
    EXPECT_EQ(inv->args["projectId"], "p1");

    auto no_args = shell::parse_posted_invocation(R"({"key":"k","cmd":"x"})");
    ASSERT_TRUE(no_args);
    EXPECT_TRUE(no_args->args.is_object());
    EXPECT_TRUE(no_args->args.empty());
    // An explicit null counts as missing args, so a command handler can rely on getting an object.
    auto null_args = shell::parse_posted_invocation(R"({"key":"k","cmd":"x","args":null})");
    ASSERT_TRUE(null_args);
    EXPECT_TRUE(null_args->args.is_object());

    // Both key and cmd must be present and be strings; other JSON types are refused, not
    // converted.
    for (const char* bad : {"", "null", "[]", "\"text\"", "{", R"({"cmd":"x"})", R"({"key":"k"})",
                            R"({"key":1,"cmd":"x"})", R"({"key":"k","cmd":["x"]})"}) {
        EXPECT_FALSE(shell::parse_posted_invocation(bad)) << bad;
    }
}

TEST(ScriptInterface, AnswerEnvelopesAndEventScript) {
    EXPECT_EQ(shell::answer_ok(nullptr), R"({"ok":null})");
    EXPECT_EQ(shell::answer_ok(orvik::json::Value{{"a", 1}}), R"({"ok":{"a":1}})");
    EXPECT_EQ(shell::answer_err("Command foo not found"), R"({"err":"Command foo not found"})");

    // Event names and payloads are written as ASCII-only JSON, so no text can end the call early.
    std::string script = shell::event_dispatch_script("state\"changed", orvik::json::Value{{"t", "a\u2028</script>"}});
    EXPECT_NE(script.find(R"("state\"changed")"), std::string::npos);
    EXPECT_NE(script.find("\\u2028"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The && makes the script do nothing in a page without the global object.
    EXPECT_EQ(script.rfind("window.__ORVIK__ && window.__ORVIK__.__dispatch(", 0), 0u);
}

}  // namespace
