// The operator commands that need no Host: the public key, owner-enrolment receipts with
// their Host pins, the hardware upgrade's checks and refusal, and concurrent records.

#include "desktop/operator_commands.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <botan/base64.h>
#include <gtest/gtest.h>

#include "core/file.hpp"
#include "operator/operator_key.hpp"
#include "stacks/pair.hpp"
#include "stacks/paths.hpp"
#include "support/command_call.hpp"
#include "support/test_env.hpp"

namespace orvik::operator_commands {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::command;

// Calls the commands by name with JSON arguments, then checks the answer or the exact error text
// and what is left on disk. The state they share is one identity file in the app's data directory.
// operator_pubkey creates it, record_owner_enrollment needs it and stores an operator id and a
// Host pin per project, and the upgrade reads it together with the machine file. The order of
// calls therefore matters: a record before the first operator_pubkey fails, and the upgrade gets
// past its project check only after a record for that project.
const std::string kKeyA = "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEAAAAAAAAAAAAAAAA";
// Shares its first 12 characters with kKeyA, the length a refusal shows. A comparison of the shown
// prefix alone would take the two for the same key, so the pin must be matched on the whole text.
const std::string kKeyB = "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEBBBBBBBBBBBBBBBB";
const std::string kBadReceipt = "Not a valid enrollment receipt — copy the whole receipt the Host printed.";

std::string b64(std::string_view s) {
    return Botan::base64_encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Builds what a user would paste: base64 over the compact JSON of the three members. Callers vary
// single members to change the operator, the machine or the key independently.
std::string receipt(const std::string& op_id, const std::string& machine_id, const std::string& pubkey) {
    Value v = {{"op_id", op_id}, {"machine_id", machine_id}, {"machine_pubkey", pubkey}};
    return b64(json::compact(v));
}

// The answer expected from a successful record. The enrolment steps also compare its compact text,
// so operator_id has to be set before machine_id.
Value enrollment(const std::string& op_id, const std::string& machine_id) {
    Value v = Value::object();
    v["operator_id"] = op_id;
    v["machine_id"] = machine_id;
    return v;
}

class OperatorCommands : public testing::AppTest {
protected:
    fs::path dir() const { return *paths::data_dir(app_); }
    fs::path identity_path() const { return dir() / std::string(operator_key::IDENTITY_FILE_NAME); }
    std::string identity_text() const { return file::read_text(identity_path()).value_or("<none>"); }
    identity::IdentityFile identity() const {
        auto f = operator_key::read_identity_file(dir());
        // The message after << is evaluated only when the check fails, so error() is not called on
        // a good result. The check is non-fatal because a function that returns a value can't use
        // ASSERT; the empty identity then lets the caller go on.
        EXPECT_TRUE(f) << f.error();
        return f ? *f : identity::IdentityFile{};
    }
    shell::Answer record(const std::string& project, const std::string& text) {
        return command(app_, "record_owner_enrollment", {{"projectId", project}, {"receipt", text}});
    }
    shell::Answer upgrade(const std::string& project) {
        return command(app_, "operator_upgrade_to_hardware", {{"projectId", project}});
    }
    void manage_supervisor() { app_.manage(std::make_shared<machine_supervisor::LockedMachineSupervisor>()); }
};

TEST_F(OperatorCommands, PubkeyCreatesTheIdentityOnceAndKeepsItsKey) {
    ASSERT_FALSE(fs::exists(identity_path()));
    auto first = command(app_, "operator_pubkey");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->is_string());
    EXPECT_EQ(identity().pubkey_b64, first->get<std::string>());
    EXPECT_EQ(identity().key_backend, crypto::BackendKind::software);
    const std::string text = identity_text();
    EXPECT_EQ(command(app_, "operator_pubkey"), *first);
    EXPECT_EQ(identity_text(), text);
}

TEST_F(OperatorCommands, EnrollmentNeedsAnIdentityAndCreatesNone) {
    // The receipt itself is well formed, so the failure can come only from the missing identity.
    // Just the start of the error is compared, as the rest is the reader's own text.
    auto r = record("p1", receipt("op-1", "hm-1", kKeyA));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("pin host: read operator identity: ")) << r.error();
    EXPECT_FALSE(fs::exists(identity_path()));
}

TEST_F(OperatorCommands, EnrollmentPinsTheHostAndRefusesAnotherKey) {
    ASSERT_TRUE(command(app_, "operator_pubkey"));

    // Receipts that don't decode record nothing.
    const std::string before = identity_text();
    // Besides blank and non-base64 text, these cover JSON without machine_pubkey, JSON that is not
    // an object, and a cut receipt. Dropping 4 base64 characters removes exactly 3 bytes, so the
    // rest still decodes as base64 but its JSON has lost its opening.
    for (const std::string& bad :
         {std::string(), std::string("   "), std::string("not base64 at all!"),
          b64(R"({"op_id":"op-1","machine_id":"hm-1"})"), b64("[1,2,3]"), receipt("op-1", "hm-1", kKeyA).substr(4)}) {
        EXPECT_EQ(record("p1", bad), std::unexpected(kBadReceipt)) << bad;
    }
    EXPECT_EQ(identity_text(), before);

    // One record call and the state it must leave. The steps run in order on one identity file, so
    // a refused step lists the values an earlier step stored.
    struct Step {
        const char* what;
        std::string project, receipt;
        shell::Answer answer;
        std::optional<std::string> op_id;      // recorded for the project afterwards
        std::optional<identity::HostPin> pin;  // pinned for the project afterwards
    };
    // Only the key decides. In the second step hm-2 comes with kKeyA, so op-1 becomes op-2 while
    // the pin still says hm-1. In the last step "abcd" begins with the pinned "abc" and is still
    // refused, which rules out a prefix match.
    const std::vector<Step> steps = {
        {"the first receipt pins its Host; blank lines around it are fine", "p1",
         "\n\n" + receipt("op-1", "hm-1", kKeyA) + "\r\n", enrollment("op-1", "hm-1"), "op-1",
         identity::HostPin{"hm-1", kKeyA}},
        {"the same key again replaces the operator id and keeps the stored pin", "p1", receipt("op-2", "hm-2", kKeyA),
         enrollment("op-2", "hm-2"), "op-2", identity::HostPin{"hm-1", kKeyA}},
        {"another key is refused and records nothing", "p1", receipt("op-3", "hm-3", kKeyB),
         std::unexpected("This project is already pinned to a DIFFERENT Host machine key (pinned " +
                         kKeyA.substr(0, 12) + "…) — aborting; investigate a possible impostor."),
         "op-2", identity::HostPin{"hm-1", kKeyA}},
        {"a project id without a project is recorded all the same", "ghost", receipt("op-g", "hm-g", kKeyB),
         enrollment("op-g", "hm-g"), "op-g", identity::HostPin{"hm-g", kKeyB}},
        {"a short pinned key is shown whole", "short", receipt("op-s", "hm-s", "abc"), enrollment("op-s", "hm-s"),
         "op-s", identity::HostPin{"hm-s", "abc"}},
        {"", "short", receipt("op-t", "hm-t", "abcd"),
         std::unexpected(std::string("This project is already pinned to a DIFFERENT Host machine key (pinned abc…) — "
                                     "aborting; investigate a possible impostor.")),
         "op-s", identity::HostPin{"hm-s", "abc"}},
    };
    for (const Step& s : steps) {
        auto answer = record(s.project, s.receipt);
        EXPECT_EQ(answer, s.answer) << s.what;
        // Both sides must hold a value before they are dereferenced; a refusal is fully covered by
        // the comparison above.
        if (answer && s.answer) {
            EXPECT_EQ(json::compact(*answer), json::compact(*s.answer)) << s.what << ": member order";
        }
        EXPECT_EQ(operator_key::operator_id_for(dir(), s.project), s.op_id) << s.what;
        EXPECT_EQ(operator_key::pinned_host(dir(), s.project), s.pin) << s.what;
    }
    // Other projects' entries stay.
    EXPECT_EQ(operator_key::operator_id_for(dir(), "p1"), "op-2");
}

// The refusals show the order of the checks: a readable identity, then a key that is already
// hardware, then an operator id for the project, then a complete machine file, and last the
// platform's key backend. Each part satisfies one more condition and expects the next refusal.
TEST_F(OperatorCommands, HardwareUpgradeChecksInOrderThenRefuses) {
    manage_supervisor();
    const std::string no_identity = "No operator identity on this device yet.";
    EXPECT_EQ(upgrade("p1"), std::unexpected(no_identity));
    EXPECT_FALSE(fs::exists(identity_path()));
    // An identity that is not valid counts as none, whatever else holds.
    ASSERT_TRUE(pair::save_machine_config(
        app_, {"dk", "m-1", "Desk", "https://lumdar.example", "2024-01-01T00:00:00Z", std::nullopt, std::nullopt}));
    fs::create_directories(dir());
    ASSERT_TRUE(file::write_file(identity_path(), "{not json"));
    EXPECT_EQ(upgrade("p1"), std::unexpected(no_identity));
    EXPECT_EQ(identity_text(), "{not json");
    // Both files go, so that operator_pubkey starts without an identity and the "not paired"
    // refusals below can be reached.
    fs::remove(identity_path());
    fs::remove(*pair::machine_config_path(app_));

    ASSERT_TRUE(command(app_, "operator_pubkey"));
    EXPECT_EQ(upgrade("p1"), std::unexpected(std::string("No operator bootstrapped for this project yet.")));
    ASSERT_TRUE(record("p1", receipt("op-1", "hm-1", kKeyA)));
    const std::string not_paired = "This machine is not paired (no machine.json).";
    EXPECT_EQ(upgrade("p1"), std::unexpected(not_paired));
    // Well-formed JSON with only machine_id counts as not paired, just like no file.
    ASSERT_TRUE(file::write_file(*pair::machine_config_path(app_), R"({"machine_id":"m-1"})"));
    EXPECT_EQ(upgrade("p1"), std::unexpected(not_paired));
    ASSERT_TRUE(pair::save_machine_config(
        app_, {"dk", "m-1", "Desk", "https://lumdar.example", "2024-01-01T00:00:00Z", std::nullopt, std::nullopt}));
    // Taken after the record, so the comparison below also covers p1's operator id and pin.
    const std::string identity_before = identity_text();
    EXPECT_EQ(upgrade("p1"),
              std::unexpected(std::string("This build has no hardware key backend for the current platform.")));
    EXPECT_EQ(upgrade("p2"), std::unexpected(std::string("No operator bootstrapped for this project yet.")));
    EXPECT_EQ(identity_text(), identity_before);

    // A hardware identity is refused for every project.
    identity::IdentityFile hw = identity();
    hw.key_backend = crypto::BackendKind::tpm2;
    hw.key_ref = "tpm2:0x81000001";
    ASSERT_TRUE(operator_key::write_identity_file(dir(), hw));
    // p2 has no operator id and the last project id is empty, yet the answer is the same: the
    // hardware check comes before the one for the project.
    for (const char* project : {"p1", "p2", ""}) {
        EXPECT_EQ(upgrade(project), std::unexpected(std::string("This device already uses a hardware operator key.")))
            << project;
    }
    // The project id argument is required and must be text.
    EXPECT_EQ(
        command(app_, "operator_upgrade_to_hardware", {{"projectId", 1}}),
        std::unexpected(std::string("command operator_upgrade_to_hardware: argument `projectId` must be a string")));
}

// Every record changes the same file. If two of them read it before either wrote, the later write
// would drop the other's entry.
TEST_F(OperatorCommands, ConcurrentRecordsLoseNoEntry) {
    ASSERT_TRUE(command(app_, "operator_pubkey"));
    constexpr int kProjects = 24;
    std::vector<testing::PendingCommand> pending;
    for (int i = 0; i < kProjects; ++i) {
        const std::string n = std::to_string(i);
        // All commands are started before the first answer is awaited, so they can overlap. Odd
        // numbers use kKeyA and even ones kKeyB: project p3 gets op-3, hm-3 and kKeyA.
        pending.push_back(testing::start_command(
            app_, "record_owner_enrollment",
            {{"projectId", "p" + n}, {"receipt", receipt("op-" + n, "hm-" + n, i % 2 ? kKeyA : kKeyB)}}));
    }
    for (int i = 0; i < kProjects; ++i) {
        ASSERT_TRUE(pending[i].known);
        // Waits for the command to end; the file is read only after all the answers are in.
        auto answer = pending[i].answer.get();
        EXPECT_TRUE(answer) << i << ": " << answer.error();
    }
    const identity::IdentityFile f = identity();
    // The counts show that nothing was lost, and the loop below that no project received another's
    // id or key.
    EXPECT_EQ(f.op_ids.size(), std::size_t{kProjects});
    EXPECT_EQ(f.host_pins.size(), std::size_t{kProjects});
    for (int i = 0; i < kProjects; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(operator_key::operator_id_for(dir(), "p" + n), "op-" + n);
        EXPECT_EQ(operator_key::pinned_host(dir(), "p" + n), (identity::HostPin{"hm-" + n, i % 2 ? kKeyA : kKeyB}));
    }
}

}  // namespace
}  // namespace orvik::operator_commands
