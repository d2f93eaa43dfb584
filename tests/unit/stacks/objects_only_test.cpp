// Records that only an object may hold: the machine file, the operator identity file with
// its host pins, and the coordinator's pairing answers refuse the array form of the shared
// JSON reader, which only a project's config.json, its index entries and the remembered
// Qorlan port accept.

#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "operator_crypto/identity.hpp"
#include "stacks/pair.hpp"
#include "stacks/project_config.hpp"

namespace orvik {
namespace {

TEST(ObjectsOnly, TheArrayFormIsRefusedWhereOnlyAnObjectIsAllowed) {
    struct Case {
        const char* what;
        std::string object;  // accepted
        std::string array;   // the same members as an array: refused
        std::function<bool(const std::string&)> accepted;
    };
    const Case cases[] = {
        {"machine.json",
         R"({"device_key":"dk","machine_id":"m","machine_name":"n","lumdar_url":"https://l.example","paired_at":"t"})",
         R"(["dk","m","n","https://l.example","t"])",
         [](const std::string& t) { return pair::parse_machine_config(t).has_value(); }},
        {"operator identity file", R"({"version":2,"key_backend":"software","pubkey_b64":"pk"})",
         R"([2,"software","","pem","pk"])",
         [](const std::string& t) { return identity::parse_identity_file(t).has_value(); }},
        {"host pin", R"({"version":2,"host_pins":{"p1":{"machine_id":"m","machine_pubkey":"k"}}})",
         R"({"version":2,"host_pins":{"p1":["m","k"]}})",
         [](const std::string& t) { return identity::parse_identity_file(t).has_value(); }},
        {"pairing answer", R"({"machine_id":"m","device_key":"dk"})", R"(["m","dk"])",
         [](const std::string& t) {
             auto r = pair::interpret_redeem_answer(200, t);
             return r && std::holds_alternative<pair::RedeemAccepted>(*r);
         }},
        {"pairing refusal", R"({"error":"code expired"})", R"(["code expired"])",
         [](const std::string& t) {
             auto r = pair::interpret_redeem_answer(400, t);
             // The refusal's own message only when the body is an object.
             return r && std::holds_alternative<pair::PairCompleted>(*r) &&
                    std::get<pair::PairCompleted>(*r).message == "code expired";
         }},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.accepted(c.object)) << c.what;
        EXPECT_FALSE(c.accepted(c.array)) << c.what;
    }
    // Where the array form stays: a project's config.json.
    auto config = project_config::build_new("p1", "P", "p", "zk", std::nullopt, std::nullopt);
    ASSERT_TRUE(config);
    const json::Value as_object = project_config::to_json(*config);
    json::Value as_array = json::Value::array();
    for (const auto& value : as_object) as_array.push_back(value);
    auto parsed = project_config::parse(as_array.dump());
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, *config);
}

}  // namespace
}  // namespace orvik
