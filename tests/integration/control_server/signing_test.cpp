// The operator signing routes over real sockets. Signatures are checked by Node's crypto
// module, which rebuilds the signed bytes on its own; sessions are driven by the operator
// library's wall-clock seam.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "control_server/supervisor_server.hpp"
#include "core/process.hpp"
#include "operator/operator_key.hpp"
#include "stacks/pair.hpp"
#include "stacks/paths.hpp"
#include "support/control_server_env.hpp"
#include "support/files.hpp"

namespace orvik::supervisor_server {
namespace {

using namespace std::chrono_literals;
using testing::RawAnswer;
using Json = nlohmann::json;

// Verifies an envelope or an attestation from the bytes up: canonical JSON (sorted members,
// no white space), the domain tags, SHA-256 ECDSA P-256 with r||s signatures, the session
// certificate under the root key. Prints "ok" or what failed.
constexpr const char* kVerifier = R"JS(
const crypto = require('node:crypto');
const fs = require('node:fs');
const input = JSON.parse(fs.readFileSync(process.argv[1], 'utf8'));
const canon = (v) => {
  if (v === null || typeof v !== 'object') return JSON.stringify(v);
  if (Array.isArray(v)) return '[' + v.map(canon).join(',') + ']';
  return '{' + Object.keys(v).sort().map((k) => JSON.stringify(k) + ':' + canon(v[k])).join(',') + '}';
};
const key = (b64) => crypto.createPublicKey({ key: Buffer.from(b64, 'base64'), format: 'der', type: 'spki' });
const verify = (b64, msg, sig) =>
  crypto.verify('sha256', Buffer.from(msg, 'utf8'), { key: key(b64), dsaEncoding: 'ieee-p1363' }, Buffer.from(sig, 'hex'));
const s = input.signed;
let msg;
if (input.kind === 'envelope') {
  const cmd = input.command;
  let hashed = cmd;
  if (cmd !== null && typeof cmd === 'object' && !Array.isArray(cmd)) {
    hashed = {};
    for (const k of Object.keys(cmd)) if (!k.startsWith('__orvik_')) hashed[k] = cmd[k];
  }
  const cmd_hash = crypto.createHash('sha256').update(canon(hashed)).digest('hex');
  msg = input.cmd_tag + canon({ v: 1, op_id: s.op_id, cmd_type: input.cmd_type, cmd_hash, machine_id: input.machine_id,
                                id: s.id, ts: s.ts, nonce: s.nonce, session_id: s.session_id });
} else {
  msg = input.attest_tag + canon({ v: 1, op_id: s.op_id, browser_pubkey: s.browser_pubkey,
                                   browser_session_nonce: s.browser_session_nonce, machine_id: s.machine_id, ts: s.ts });
}
let signer = input.root_pub;
if (s.session_cert) {
  const c = s.session_cert;
  const certMsg = input.cert_tag + canon({ v: c.v, op_id: c.op_id, session_pubkey: c.session_pubkey, scope: c.scope,
                                           iat: c.iat, exp: c.exp });
  if (!verify(input.root_pub, certMsg, c.sig)) { console.log('bad session certificate'); process.exit(0); }
  if (c.op_id !== s.op_id) { console.log('certificate for another operator'); process.exit(0); }
  signer = c.session_pubkey;
}
console.log(verify(signer, msg, s.sig) ? 'ok' : 'bad signature');
)JS";

// The operator library's clock, moved by the tests.
std::atomic<std::int64_t> g_now{1'800'000'000};
// A plain function, because its address is handed to set_wall_clock; the time therefore lives in a
// global. g_now counts seconds since the Unix epoch and is atomic, so another thread can read it
// while a test moves it.
std::chrono::system_clock::time_point test_clock() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(g_now.load()));
}

// Fixture for the signing routes. A test first writes the identity and, where needed, the machine
// pairing into the data directory, then calls the routes, and hands signed answers to verify() for
// a check outside the C++ code.
class SigningTest : public testing::ControlServerTest {
protected:
    void SetUp() override {
        ControlServerTest::SetUp();
        data_dir_ = *paths::data_dir(app_);
    }
    void TearDown() override {
        // Runs after a failed test body too. The hook belongs to the crypto namespace, not to the
        // fixture, so test_clock would otherwise stay in force for later tests in the same
        // process.
        crypto::set_wall_clock(nullptr);
        ControlServerTest::TearDown();
    }

    // An identity with a software root key: p1 and p2 have operators, p1 is pinned.
    void write_identity(bool with_private_key = true) {
        // The public half is kept in root_pub_, because verify() needs it as the root of every
        // signature check. Call this before the first request that uses the key: the server keeps
        // a loaded identity in memory and would not notice a new one.
        auto root = crypto::SoftwareSigner::generate();
        root_pub_ = *root.pubkey_b64();
        auto id = identity::IdentityFile::new_software(*root.to_pkcs8_pem(), root_pub_);
        // Leaves an identity that still has its public key, operators and pin but cannot sign,
        // which is the state RuntimeFailuresAre500WithTheirLabels needs.
        if (!with_private_key) id.priv_pkcs8_pem.reset();
        // Only these two projects have operators; p3 in the tests stands for a project without
        // one.
        id.op_ids = {{"p1", "op-one"}, {"p2", "op-two"}};
        id.host_pins = {{"p1", identity::HostPin{"pinned-machine", "pinned-pubkey"}}};
        auto st = operator_key::write_identity_file(data_dir_, id);
        ASSERT_TRUE(st) << st.error();
    }
    void pair_machine() {
        // "this-machine" is the id that envelopes are signed for when the project has no pin.
        auto st = pair::save_machine_config(app_, pair::MachineConfig{"device-key", "this-machine", "Test machine",
                                                                      "http://127.0.0.1:9", "2024-02-29T07:08:09Z",
                                                                      std::nullopt, std::nullopt});
        ASSERT_TRUE(st) << st.error();
    }

    // Posts a JSON body and checks status and content type on the way. The checks are EXPECTs
    // because GoogleTest's ASSERT macros cannot be used in a function that returns a value; after
    // a failure the caller still gets the parsed, possibly discarded, value.
    Json post(std::string_view path, const Json& body, int status = 200) {
        auto a = call("POST", path, body.dump());
        EXPECT_EQ(a.status, status) << a.raw;
        EXPECT_EQ(a.header("Content-Type"), "application/json");
        auto j = Json::parse(a.body, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << a.raw;
        return j;
    }

    // Node's verdict on a signed answer.
    std::string verify(const std::string& kind, const Json& signed_value, const Json& command = nullptr,
                       const std::string& cmd_type = {}, const std::string& machine_id = {}) {
        // An envelope carries neither the command, its type nor the machine id, so the test
        // supplies what it believes was signed. A wrong belief changes the rebuilt bytes and comes
        // back as "bad signature". For an attestation the script takes the machine id from the
        // signed value itself, and the last three parameters go unused.
        Json input = {{"kind", kind},
                      {"signed", signed_value},
                      {"command", command},
                      {"cmd_type", cmd_type},
                      {"machine_id", machine_id},
                      {"root_pub", root_pub_},
                      {"cmd_tag", std::string(crypto::COMMAND_TAG)},
                      {"cert_tag", std::string(crypto::SESSION_CERT_TAG)},
                      {"attest_tag", std::string(crypto::CLIENT_ATTEST_TAG)}};
        // One file serves all calls of a test: each call overwrites it and waits for Node to
        // finish before returning.
        const auto path = tmp_.path() / "verify.json";
        testing::write_file(path, input.dump());
        process::Command node("/usr/bin/node");
        // With -e there is no script file name, so the first extra argument becomes
        // process.argv[1], which is where the script looks for its input.
        node.arg("-e").arg(kVerifier).arg(path.string());
        node.set_stdout(process::Stdio::piped()).set_stderr(process::Stdio::piped());
        auto out = run(process::run(std::move(node)));
        // A failure to run Node is returned as text, so the caller's comparison with "ok" fails
        // and prints the cause.
        if (!out) return out.error().render();
        // Standard error is appended so that an exception in the script shows up in the failure
        // message. The newline that console.log adds has to go, or the text would never equal
        // "ok".
        std::string text = out->stdout_text + out->stderr_text;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    std::filesystem::path data_dir_;
    // Base64 of the root public key in DER form. It stays empty until write_identity() runs, so
    // verify() is of use only after that.
    std::string root_pub_;
};

// Members of an object as written, in order.
std::vector<std::string> member_order(const std::string& body) {
    // ordered_json keeps members in the order they were read, whereas the plain Json type sorts
    // them by name; only the former can show the order on the wire. Text that is not a JSON object
    // gives an empty list.
    std::vector<std::string> names;
    auto j = nlohmann::ordered_json::parse(body, nullptr, false);
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) names.push_back(it.key());
    }
    return names;
}

// Covers lower-case methods, a trailing slash, a longer path and the wrong method for a known
// path. Each must end in the same 404 body, compared byte for byte.
TEST_F(SigningTest, RoutesMatchMethodAndPathExactly) {
    const std::vector<std::pair<std::string, std::string>> not_found = {
        {"GET", "/sign_envelope"},   {"POST", "/operator_pubkey"}, {"post", "/sign_envelope"},
        {"POST", "/sign_envelope/"}, {"POST", "/sign_envelopes"},  {"GET", "/pinned_host"},
        {"get", "/operator_pubkey"}, {"PUT", "/sign_attestation"},
    };
    for (const auto& [method, path] : not_found) {
        SCOPED_TRACE(method + " " + path);
        auto a = call(method, path, "{}");
        EXPECT_EQ(a.status, 404);
        EXPECT_EQ(a.body, R"({"error":"not found"})");
    }
    // A query is cut off before matching.
    auto q = call("POST", "/sign_envelope?x=1", R"({"project_id":"p1","cmd_type":"t","command":null})");
    // The 409 proves that the route was found, since an unmatched path gives 404. No identity was
    // written in this test, so p1 has no operator.
    EXPECT_EQ(q.status, 409) << q.raw;
    EXPECT_EQ(q.body, R"({"error":"operator_not_enrolled","message":"no operator bootstrapped for project p1"})");
}

TEST_F(SigningTest, PubkeyCreatesTheIdentityOnceAndPinnedHostReadsPins) {
    // No identity file at all: no pin, and the first public-key request makes a software identity.
    auto none = post("/pinned_host", {{"project_id", "p1"}});
    // A missing pin is a normal answer with status 200 and two nulls, not an error.
    EXPECT_EQ(none, Json({{"machine_id", nullptr}, {"machine_pubkey", nullptr}}));

    auto a = call("GET", "/operator_pubkey", "ignored body");
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(member_order(a.body), (std::vector<std::string>{"backend", "pubkey"}));
    const auto first = Json::parse(a.body);
    EXPECT_EQ(first["backend"], "software");
    const auto file = data_dir_ / operator_key::IDENTITY_FILE_NAME;
    ASSERT_TRUE(std::filesystem::exists(file));
    auto stored = operator_key::read_identity_file(data_dir_);
    ASSERT_TRUE(stored) << stored.error();
    // The key that was answered must be the one on disk, otherwise a restart would present a
    // different operator.
    EXPECT_EQ(stored->pubkey_b64, first["pubkey"].get<std::string>());

    // Built once: the answer comes from memory even without the file.
    std::filesystem::remove(file);
    auto again = call("GET", "/operator_pubkey");
    EXPECT_EQ(again.body, a.body);

    // A pin is read afresh on every request.
    auto id = *stored;
    // The file was removed above, so this writes the same identity back with a pin added. The
    // running server must report the pin although it already holds the key in memory.
    id.host_pins["p1"] = identity::HostPin{"m-1", "pk-1"};
    ASSERT_TRUE(operator_key::write_identity_file(data_dir_, id));
    // The body may also be an array with the members by position; here its single element is the
    // project id.
    auto pinned = call("POST", "/pinned_host", R"(["p1"])");
    EXPECT_EQ(pinned.body, R"({"machine_id":"m-1","machine_pubkey":"pk-1"})");
    EXPECT_EQ(post("/pinned_host", {{"project_id", "p2"}}),
              Json({{"machine_id", nullptr}, {"machine_pubkey", nullptr}}));
}

// Checks which machine an envelope is signed for, which key signs it, and which body forms are
// accepted. Both the identity and the pairing are needed, as p1 uses its pin and p2 falls back to
// the pairing.
TEST_F(SigningTest, EnvelopesAreSignedForThePinFirstAndVerifyIndependently) {
    write_identity();
    pair_machine();
    // Top-level members starting with __orvik_ stay out of the command hash. The verifier drops
    // them as well, so both sides hash {"action":"restart","n":3}.
    const Json command = {{"action", "restart"}, {"n", 3}, {"__orvik_route", "left out of the hash"}};

    // p1 is pinned: signed for the pin's machine although this machine is paired.
    auto a = call("POST", "/sign_envelope",
                  Json({{"project_id", "p1"}, {"cmd_type", "restart"}, {"command", command}}).dump());
    ASSERT_EQ(a.status, 200) << a.raw;
    // The members come out in alphabetical order, and session_id is present even though the
    // request gave none; its value is then null.
    EXPECT_EQ(member_order(a.body),
              (std::vector<std::string>{"id", "nonce", "op_id", "session_cert", "session_id", "sig", "ts", "v"}));
    const auto env = Json::parse(a.body);
    EXPECT_EQ(env["op_id"], "op-one");
    EXPECT_TRUE(env["session_id"].is_null());
    // env was parsed into the sorting Json type, so this line checks which members the certificate
    // has, not their order on the wire.
    EXPECT_EQ(member_order(env["session_cert"].dump()),
              (std::vector<std::string>{"exp", "iat", "op_id", "scope", "session_pubkey", "sig", "v"}));
    EXPECT_EQ(verify("envelope", env, command, "restart", "pinned-machine"), "ok");
    // The same envelope checked against the paired machine must fail. This shows that the pin was
    // used and also that the verifier can say no; the next line does the same for the command
    // type.
    EXPECT_EQ(verify("envelope", env, command, "restart", "this-machine"), "bad signature");
    EXPECT_EQ(verify("envelope", env, command, "other", "pinned-machine"), "bad signature");

    // p2 has no pin: this machine's pairing. A step-up is root-signed without a certificate.
    for (const bool step_up : {false, true}) {
        SCOPED_TRACE(step_up);
        const Json body = {
            {"project_id", "p2"}, {"cmd_type", "t"}, {"command", "any"}, {"session_id", "s-9"}, {"step_up", step_up}};
        auto e = post("/sign_envelope", body);
        EXPECT_EQ(e["session_id"], "s-9");
        // Without a certificate the verifier takes the root key as signer, so the "ok" below
        // proves that the step-up was signed by the root key. With one, it first checks the
        // certificate under the root key and then the envelope under the session key.
        EXPECT_EQ(e.contains("session_cert"), !step_up);
        EXPECT_EQ(verify("envelope", e, "any", "t", "this-machine"), "ok");
    }

    // The array form: two strings and the command; an unknown member is skipped.
    auto arr = call("POST", "/sign_envelope", R"(["p2","t",{}])");
    // Three elements are enough: the two left out at the end, session id and step-up, are
    // optional. An array with only the project id is refused, as BadBodiesAre500WithTheReadersText
    // shows.
    ASSERT_EQ(arr.status, 200) << arr.raw;
    EXPECT_EQ(verify("envelope", Json::parse(arr.body), Json::object(), "t", "this-machine"), "ok");
    auto extra =
        post("/sign_envelope",
             {{"project_id", "p2"}, {"cmd_type", "t"}, {"command", nullptr}, {"zzz", 1}, {"session_id", nullptr}});
    // An explicit null for session_id means the same as leaving it out.
    EXPECT_TRUE(extra["session_id"].is_null());
    EXPECT_EQ(verify("envelope", extra, nullptr, "t", "this-machine"), "ok");

    // Attestations carry the caller's machine id.
    for (const bool step_up : {false, true}) {
        auto att = call("POST", "/sign_attestation",
                        Json({{"project_id", "p1"},
                              {"browser_pubkey", "bpk"},
                              {"browser_session_nonce", "nonce-1"},
                              {"machine_id", "callers-machine"},
                              {"step_up", step_up}})
                            .dump());
        ASSERT_EQ(att.status, 200) << att.raw;
        // The expected order is alphabetical, so session_cert belongs between op_id and sig and
        // has to be added before the last three names.
        std::vector<std::string> order = {"browser_pubkey", "browser_session_nonce", "machine_id", "op_id"};
        if (!step_up) order.push_back("session_cert");
        order.insert(order.end(), {"sig", "ts", "v"});
        EXPECT_EQ(member_order(att.body), order);
        const auto j = Json::parse(att.body);
        // Compared separately, because verify() rebuilds an attestation from the machine id inside
        // it and would accept any id that was signed consistently. p1's pin plays no part here.
        EXPECT_EQ(j["machine_id"], "callers-machine");
        EXPECT_EQ(verify("attestation", j), "ok");
    }
}

// The same cause gets a different status on each route: the envelope route has its own error code
// for a missing operator or machine, while the attestation route reports it as a general failure
// with the route's label in front.
TEST_F(SigningTest, NotEnrolledIs409ForEnvelopesAnd500ForAttestations) {
    write_identity();
    const std::string sign_p3 = R"({"project_id":"p3","cmd_type":"t","command":1})";
    auto a = call("POST", "/sign_envelope", sign_p3);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.body, R"({"error":"operator_not_enrolled","message":"no operator bootstrapped for project p3"})");

    auto att = call("POST", "/sign_attestation",
                    R"({"project_id":"p3","browser_pubkey":"b","browser_session_nonce":"n","machine_id":"m"})");
    EXPECT_EQ(att.status, 500);
    EXPECT_EQ(att.body, R"({"error":"sign_attestation: no operator bootstrapped for project p3"})");

    // p2 has an operator but neither a pin nor a machine file.
    auto unpaired = call("POST", "/sign_envelope", R"({"project_id":"p2","cmd_type":"t","command":1})");
    // pair_machine() is left out on purpose. The operator lookup succeeds for p2, the pin lookup
    // finds nothing, and the fallback to the pairing finds no file, so the message names both.
    EXPECT_EQ(unpaired.status, 409);
    EXPECT_EQ(unpaired.body, R"x({"error":"operator_not_enrolled","message":"no pinned host for project p2 and )x"
                             R"x(machine not paired (no machine.json)"})x");
}

// Each malformed body must give a 500 whose text starts with the route and the reading step,
// followed by the reader's own message.
TEST_F(SigningTest, BadBodiesAre500WithTheReadersText) {
    write_identity();
    struct Case {
        std::string path;
        std::string body;
        std::string error;  // the beginning of the error text
    };
    // The identity is valid and p1 has an operator, so only the body can cause these failures.
    // Note that step_up may be left out but not be null, unlike session_id, and that an empty
    // object is reported by its first missing field. Several texts stop before the column number,
    // which keeps the table free of exact offsets.
    const std::vector<Case> cases = {
        {"/sign_envelope", "", "sign_envelope: parse sign_envelope body: EOF while parsing a value at line 1 column 0"},
        {"/sign_envelope", R"({"project_id":"p1","cmd_type":"t","command":1,"step_up":true,"step_up":false})",
         "sign_envelope: parse sign_envelope body: duplicate field `step_up` at line 1 column"},
        {"/sign_envelope", R"({"project_id":"p1","cmd_type":"t","command":1,"step_up":"yes"})",
         "sign_envelope: parse sign_envelope body: invalid type: string"},
        {"/sign_envelope", R"({"project_id":"p1","cmd_type":"t","command":1,"step_up":null})",
         "sign_envelope: parse sign_envelope body: invalid type: null"},
        {"/sign_envelope", R"({"project_id":"p1","command":1})",
         "sign_envelope: parse sign_envelope body: missing field `cmd_type` at line 1 column"},
        {"/sign_envelope", R"(["p1"])",
         "sign_envelope: parse sign_envelope body: invalid length 1, expected struct SignBody with 5 elements"},
        {"/sign_envelope", R"("text")", "sign_envelope: parse sign_envelope body: invalid type: string"},
        {"/sign_envelope", R"({"project_id":"p1","cmd_type":"t","command":1} x)",
         "sign_envelope: parse sign_envelope body: trailing characters at line 1 column"},
        {"/sign_attestation", "{}", "sign_attestation: parse sign_attestation body: missing field `project_id`"},
        {"/pinned_host", "{}", "pinned_host: parse pinned_host body: missing field `project_id` at line 1 column"},
        {"/pinned_host", "[]",
         "pinned_host: parse pinned_host body: invalid length 0, expected struct PinnedHostBody with 1 element"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        auto a = call("POST", c.path, c.body);
        EXPECT_EQ(a.status, 500) << a.raw;
        auto j = Json::parse(a.body, nullptr, false);
        // Fatal, because reading "error" from something that is not an object would throw instead
        // of reporting the raw answer.
        ASSERT_TRUE(j.is_object()) << a.raw;
        EXPECT_TRUE(j["error"].get<std::string>().starts_with(c.error)) << j["error"];
    }
}

// Moves the clock around the end of a session to pin down its limits: a session is used while now
// is less than exp and replaced once now equals exp.
TEST_F(SigningTest, SessionsLastUntilTheirEndAndAreRenewedThen) {
    write_identity();
    pair_machine();
    // Set again although the global starts with this value, since a test that ran earlier in the
    // process may have moved it. It is set before the hook is installed, so the server never sees
    // an older time through it.
    g_now = 1'800'000'000;
    crypto::set_wall_clock(&test_clock);
    // Every call expects status 200 and uses the same command, so the answers differ only through
    // project, step-up and time.
    auto sign = [this](const std::string& project, bool step_up) {
        return post("/sign_envelope",
                    {{"project_id", project}, {"cmd_type", "t"}, {"command", 1}, {"step_up", step_up}});
    };
    const auto first = sign("p1", false);
    const auto cert = first["session_cert"];
    EXPECT_EQ(cert["iat"], 1'800'000'000);
    // A session lasts 18000 seconds, that is five hours from iat.
    EXPECT_EQ(cert["exp"], 1'800'000'000 + 18000);
    EXPECT_EQ(cert["scope"], "operational");

    g_now += 17999;  // one second before the end: the same session
    // The whole certificate is compared, signature included, so it must be the stored one and not
    // a fresh one for the same key.
    EXPECT_EQ(sign("p1", false)["session_cert"], cert);
    // One session serves several operators: p2 gets a certificate of its own, naming op-two, for
    // the same session key and with the same end. Asking late in the session does not extend it.
    const auto other = sign("p2", false)["session_cert"];
    EXPECT_EQ(other["op_id"], "op-two");
    EXPECT_EQ(other["session_pubkey"], cert["session_pubkey"]);
    EXPECT_EQ(other["exp"], cert["exp"]);

    g_now += 1;  // at exp: a new session key
    const auto renewed = sign("p1", false)["session_cert"];
    // The clock now stands at 1'800'018'000, equal to exp, so the old key is no longer used and
    // the new certificate starts at this very second.
    EXPECT_NE(renewed["session_pubkey"], cert["session_pubkey"]);
    EXPECT_EQ(renewed["iat"], g_now.load());
    // Checks that the renewed key and its certificate belong together, not just that they changed.
    // p1 is still signed for its pinned machine.
    EXPECT_EQ(verify("envelope", sign("p1", false), 1, "t", "pinned-machine"), "ok");

    // A step-up signing after the end renews the session too.
    g_now += 18000;
    // The time is now 1'800'036'000, the end of the renewed session. The step-up answer itself has
    // no certificate, so the effect on the session can only be seen in the next ordinary signing.
    EXPECT_FALSE(sign("p1", true).contains("session_cert"));
    const auto after_step_up = sign("p1", false)["session_cert"];
    EXPECT_NE(after_step_up["session_pubkey"], renewed["session_pubkey"]);
    EXPECT_EQ(after_step_up["iat"], g_now.load());
}

// An identity that can be read but not used for signing is a failure of the server, not a missing
// enrolment, so both routes answer 500.
TEST_F(SigningTest, RuntimeFailuresAre500WithTheirLabels) {
    write_identity(/*with_private_key=*/false);
    auto pub = call("GET", "/operator_pubkey");
    EXPECT_EQ(pub.status, 500);
    EXPECT_EQ(pub.body, R"({"error":"operator_pubkey: software operator identity has no private key at rest"})");
    // p1 has an operator and a pin, so neither of the 409 causes applies and the missing private
    // key is what stops the request. The two messages differ only in the route label.
    auto env = call("POST", "/sign_envelope", R"({"project_id":"p1","cmd_type":"t","command":1})");
    EXPECT_EQ(env.status, 500);
    EXPECT_EQ(env.body, R"({"error":"sign_envelope: software operator identity has no private key at rest"})");
}

}  // namespace
}  // namespace orvik::supervisor_server
