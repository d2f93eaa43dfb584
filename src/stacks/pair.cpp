#include "stacks/pair.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>

#include <botan/base64.h>
#include <botan/ed25519.h>
#include <botan/pem.h>
#include <botan/secmem.h>

#include "core/file.hpp"
#include "core/http.hpp"
#include "core/http_status.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/text.hpp"
#include "stacks/paths.hpp"

namespace orvik::pair {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib::pair";
constexpr std::string_view kRedeemPath = "/api/pair/redeem";

// The DER header of id-Ed25519 (1.3.101.112) inside an AlgorithmIdentifier.
constexpr std::uint8_t kEd25519AlgId[] = {0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70};

}  // namespace

// ---------------------------------------------------------------------------------------
// The machine file

Result<MachineConfig> parse_machine_config(std::string_view text) {
    MachineConfig c;
    // The coordinator origin may come under its current or its older name, not both.
    bool url_seen = false;
    auto url_field = [&](std::string_view name) {
        return json::Field{name, false, [&](json::Reader& r) -> Status {
                               if (url_seen) return fail(r.error("duplicate field `lumdar_url`"));
                               url_seen = true;
                               auto s = r.string();
                               if (!s) return fail(std::move(s.error()));
                               c.lumdar_url = std::move(*s);
                               return {};
                           }};
    };
    const json::Field fields[] = {
        json::bind_field("device_key", true, c.device_key),
        json::bind_field("machine_id", true, c.machine_id),
        json::bind_field("machine_name", true, c.machine_name),
        url_field("lumdar_url"),
        json::bind_field("paired_at", true, c.paired_at),
        json::bind_field("signing_key", false, c.signing_key),
        json::bind_field("signing_pubkey_b64", false, c.signing_pubkey_b64),
        url_field("orvikqorlan_url"),
    };
    json::Reader reader(text);
    if (auto s = reader.object("MachineConfig", fields); !s) {
        // The origin is the fourth member: report it missing before `paired_at`.
        const std::string& msg = s.error().root();
        if (!url_seen && msg.starts_with("missing field `paired_at`")) {
            return fail("missing field `lumdar_url`" +
                        msg.substr(std::string_view("missing field `paired_at`").size()));
        }
        return fail(std::move(s.error()));
    }
    if (!url_seen) return fail(reader.error("missing field `lumdar_url`"));
    if (auto s = reader.finish(); !s) return fail(std::move(s.error()));
    return c;
}

std::string render_machine_config(const MachineConfig& c) {
    json::Value v = json::Value::object();
    v["device_key"] = c.device_key;
    v["machine_id"] = c.machine_id;
    v["machine_name"] = c.machine_name;
    v["lumdar_url"] = c.lumdar_url;
    v["paired_at"] = c.paired_at;
    if (c.signing_key) v["signing_key"] = *c.signing_key;
    if (c.signing_pubkey_b64) v["signing_pubkey_b64"] = *c.signing_pubkey_b64;
    return json::pretty(v);
}

Result<fs::path> machine_config_path(const AppHandle& app) {
    auto dir = paths::data_dir(app);
    if (!dir) return fail(std::move(dir.error()));
    return *dir / "machine.json";
}

namespace {

// The damage of the machine file last reported (its path and the error), so that a file that
// stays damaged is reported once and not at every reading (the watchdog reads it every 10 s).
struct ReportedDamage {
    std::mutex mutex;
    std::string path;
    std::string error;
};

ReportedDamage& reported_damage() {
    static ReportedDamage reported;
    return reported;
}

// Logs a machine file that is there but cannot be used, unless that damage was the last one
// reported.
void report_damage(const fs::path& path, const Error& error) {
    const std::string err = error.render();
    {
        ReportedDamage& reported = reported_damage();
        std::lock_guard lock(reported.mutex);
        if (reported.path == path.native() && reported.error == err) return;
        reported.path = path.native();
        reported.error = err;
    }
    log::error(kLogTarget,
               "machine.json is damaged or unreadable; the machine counts as not paired until it is "
               "fixed or removed",
               {{"path", path.string()}, {"err", err}});
}

// The file is fine again (or gone): its next damage is reported.
void forget_damage() {
    ReportedDamage& reported = reported_damage();
    std::lock_guard lock(reported.mutex);
    reported.path.clear();
    reported.error.clear();
}

// The machine file's record; none when it is missing, or there but unreadable or invalid,
// which is logged (kept as it is: it may hold the only copy of the machine's key).
std::optional<MachineConfig> read_machine_file(const AppHandle& app) {
    auto path = machine_config_path(app);
    if (!path) return std::nullopt;
    auto text = file::read_text(*path);
    if (!text) {
        if (file::is_missing(text.error())) {
            forget_damage();
        } else {
            report_damage(*path, text.error());
        }
        return std::nullopt;
    }
    auto c = parse_machine_config(*text);
    text::wipe(*text);
    if (!c) {
        report_damage(*path, c.error());
        return std::nullopt;
    }
    forget_damage();
    return std::move(*c);
}

}  // namespace

std::optional<MachineConfig> machine_config_without_key(const AppHandle& app) {
    auto c = read_machine_file(app);
    if (!c) return std::nullopt;
    // The private key is not handed out: it is read from the file where it is used.
    if (c->signing_key) text::wipe(*c->signing_key);
    c->signing_key.reset();
    return c;
}

std::optional<MachineConfig> load_machine_config(const AppHandle& app) { return read_machine_file(app); }

Status save_machine_config(const AppHandle& app, const MachineConfig& c) {
    auto path = machine_config_path(app);
    if (!path) return fail(std::move(path.error()));
    if (auto st = file::create_dirs(path->parent_path(), "create data_dir for machine.json"); !st) return st;
    // Written beside the target and renamed over it: a failed write leaves the previous
    // pairing whole, and the file is 0600 from its creation on. Flushed with its directory:
    // after a power cut the file is the old pairing or the new one, never empty.
    file::AtomicWrite w{*path, path->parent_path() / ("machine.json.tmp." + text::random_hex(6)), true};
    if (auto s = file::write_atomic(w, render_machine_config(c)); !s) {
        return fail(std::move(s.error()).context("write machine.json"));
    }
    ::chmod(path->c_str(), 0600);  // best effort; the file was created 0600 already
    return {};
}

// ---------------------------------------------------------------------------------------
// Keys

std::vector<std::uint8_t> ed25519_pkcs8_v2_der(std::span<const std::uint8_t, 32> seed,
                                               std::span<const std::uint8_t, 32> public_key) {
    // OneAsymmetricKey ::= SEQUENCE {
    //   version INTEGER (1),
    //   privateKeyAlgorithm AlgorithmIdentifier (id-Ed25519, no parameters),
    //   privateKey OCTET STRING (containing CurvePrivateKey ::= OCTET STRING, the seed),
    //   publicKey [1] IMPLICIT BIT STRING (no unused bits) }
    std::vector<std::uint8_t> der;
    der.reserve(83);
    der.insert(der.end(), {0x30, 0x51, 0x02, 0x01, 0x01});
    der.insert(der.end(), std::begin(kEd25519AlgId), std::end(kEd25519AlgId));
    der.insert(der.end(), {0x04, 0x22, 0x04, 0x20});
    der.insert(der.end(), seed.begin(), seed.end());
    der.insert(der.end(), {0x81, 0x21, 0x00});
    der.insert(der.end(), public_key.begin(), public_key.end());
    return der;
}

std::array<std::uint8_t, 44> ed25519_spki_der(std::span<const std::uint8_t, 32> public_key) {
    // SubjectPublicKeyInfo ::= SEQUENCE { AlgorithmIdentifier (id-Ed25519), BIT STRING key }
    std::array<std::uint8_t, 44> der{0x30, 0x2a};
    std::copy(std::begin(kEd25519AlgId), std::end(kEd25519AlgId), der.begin() + 2);
    der[9] = 0x03;
    der[10] = 0x21;
    der[11] = 0x00;
    std::copy(public_key.begin(), public_key.end(), der.begin() + 12);
    return der;
}

Result<SigningKeypair> signing_keypair_from_seed(std::span<const std::uint8_t, 32> seed) {
    Botan::secure_vector<std::uint8_t> public_key;
    try {
        Botan::Ed25519_PrivateKey key(Botan::secure_vector<std::uint8_t>(seed.begin(), seed.end()));
        const auto& pub = key.get_public_key();
        public_key.assign(pub.begin(), pub.end());
    } catch (const std::exception& e) {
        return fail("derive ed25519 public key: {}", e.what());
    }
    if (public_key.size() != 32) return fail("derive ed25519 public key: unexpected length {}", public_key.size());
    std::span<const std::uint8_t, 32> pub(public_key.data(), 32);

    SigningKeypair out;
    {
        // Kept in memory that is wiped when released.
        auto der = ed25519_pkcs8_v2_der(seed, pub);
        Botan::secure_vector<std::uint8_t> secure(der.begin(), der.end());
        std::fill(der.begin(), der.end(), std::uint8_t{0});
        try {
            out.signing_key = Botan::PEM_Code::encode(secure, "PRIVATE KEY", 64);
        } catch (const std::exception& e) {
            return fail("encode pkcs8: {}", e.what());
        }
    }
    try {
        auto spki = ed25519_spki_der(pub);
        out.signing_pubkey_b64 = Botan::base64_encode(spki.data(), spki.size());
    } catch (const std::exception& e) {
        return fail("encode spki: {}", e.what());
    }
    return out;
}

Result<SigningKeypair> generate_signing_keypair() {
    Botan::secure_vector<std::uint8_t> seed(32);
    text::random_bytes(seed);
    return signing_keypair_from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

std::string now_iso() { return text::now_iso(); }

// ---------------------------------------------------------------------------------------
// Outcome

PairCompleted PairCompleted::paired(std::string machine_id, std::string machine_name) {
    PairCompleted p;
    p.outcome = Outcome::paired;
    p.machine_id = std::move(machine_id);
    p.machine_name = std::move(machine_name);
    return p;
}

PairCompleted PairCompleted::failed(std::string message) {
    PairCompleted p;
    p.outcome = Outcome::failed;
    p.message = std::move(message);
    return p;
}

json::Value PairCompleted::to_value() const {
    json::Value v = json::Value::object();
    if (outcome == Outcome::paired) {
        v["outcome"] = "paired";
        v["machine_id"] = machine_id;
        v["machine_name"] = machine_name;
    } else {
        v["outcome"] = "failed";
        v["message"] = message;
    }
    return v;
}

std::string PairCompleted::to_json() const { return json::compact(to_value()); }

void emit_completed(const AppHandle& app, const PairCompleted& event) {
    if (auto s = app.emit("pair_completed", event.to_value()); !s) {
        log::warn(kLogTarget, "emit pair_completed failed", {{"err", s.error().render()}});
    }
}

// ---------------------------------------------------------------------------------------
// The coordinator's answer

Result<RedeemAnswer> interpret_redeem_answer(int status, std::string_view body) {
    if (status < 200 || status > 299) {
        std::optional<std::string> error;
        const json::Field fields[] = {json::bind_field("error", false, error)};
        if (json::parse_object(body, "RedeemErr", fields) && error) return PairCompleted::failed(std::move(*error));
        return PairCompleted::failed(fmt::format("redeem failed with HTTP {}", http::status_text(status)));
    }
    RedeemAccepted ok;
    const json::Field fields[] = {
        json::bind_field("machine_id", true, ok.machine_id),
        json::bind_field("device_key", true, ok.device_key),
    };
    if (auto s = json::parse_object(body, "RedeemOk", fields); !s) {
        return fail("parse redeem response: {}", s.error().render());
    }
    return ok;
}

std::string default_coordinator_origin() { return ORVIK_DEFAULT_COORDINATOR_ORIGIN; }

// ---------------------------------------------------------------------------------------
// The flow

namespace {

// The coordinator is reached over https, or over plain http only on this machine.
Status check_origin(const std::string& url) {
    const auto parts = net::parse_url(url);
    if (!parts || parts->host.empty()) return fail("invalid URL");
    if (parts->scheme == "https") return {};
    if (parts->scheme != "http") return fail("unsupported URL scheme for the coordinator");
    if (!net::is_loopback_host(parts->host))
        return fail("the coordinator must be reached over https (plain http only on this machine)");
    return {};
}

}  // namespace

async::Task<Result<PairCompleted>> redeem_flow(AppHandle app, std::string code, std::string machine_name,
                                               std::string origin, RedeemOptions options) {
    auto keys = generate_signing_keypair();
    if (!keys) co_return fail(std::move(keys.error()).context("generate signing keypair"));

    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    const std::string base = origin;

    // One client for this one request.
    std::optional<http::Client> client;
    try {
        client.emplace();
    } catch (const std::exception& e) {
        co_return fail(Error(e.what()).context("build http client"));
    }

    json::Value body = json::Value::object();
    body["code"] = code;
    body["machine_pubkey"] = keys->signing_pubkey_b64;

    http::Request request;
    request.method = "POST";
    request.url = base + std::string(kRedeemPath);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json::compact(body);
    request.total_timeout = options.timeout;
    request.max_redirects = 0;  // a redirect answer is a refusal like any other non-2xx

    if (auto s = check_origin(request.url); !s) co_return fail(std::move(s.error()).context("POST /api/pair/redeem"));

    // The body is collected up to a bound; beyond it, reading stops and the body counts as
    // unreadable (empty), like one that was cut off or timed out.
    auto response = co_await http::send_capped(*client, std::move(request), options.max_body_bytes);
    if (!response.status) {
        if (response.sent) co_return fail(Error("no response head").context("POST /api/pair/redeem"));
        co_return fail(std::move(response.sent.error()).context("POST /api/pair/redeem"));
    }
    const int status = *response.status;
    const std::string text = response.body ? text::utf8_lossy(*response.body) : std::string();

    auto answer = interpret_redeem_answer(status, text);
    if (!answer) co_return fail(std::move(answer.error()));
    if (auto* refused = std::get_if<PairCompleted>(&*answer)) {
        log::info(kLogTarget, "pair redeem rejected", {{"status", http::status_text(status)}});
        emit_completed(app, *refused);
        co_return std::move(*refused);
    }
    auto& accepted = std::get<RedeemAccepted>(*answer);

    MachineConfig config{
        .device_key = std::move(accepted.device_key),
        .machine_id = std::move(accepted.machine_id),
        .machine_name = machine_name,
        .lumdar_url = base,
        .paired_at = now_iso(),
        .signing_key = std::move(keys->signing_key),
        .signing_pubkey_b64 = std::move(keys->signing_pubkey_b64),
    };
    if (auto s = save_machine_config(app, config); !s) co_return fail(std::move(s.error()));

    log::info(kLogTarget, "machine paired via device-flow; machine.json written", {{"machine_id", config.machine_id}});
    auto done = PairCompleted::paired(config.machine_id, std::move(machine_name));
    emit_completed(app, done);
    co_return done;
}

}  // namespace orvik::pair
