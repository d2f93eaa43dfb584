/*
 * Turns commands, session certificates and attestations into exact bytes and signs them with P-256
 * keys. A command body is written as canonical JSON and hashed; the hash goes into a second
 * canonical object, which is prefixed with a domain tag and signed. The signature comes either
 * from the root signer directly or from a session key, whose certificate the root signs once per
 * operator id and the session caches. Signing may run on several threads at once, so the pool of
 * idle signing objects and the certificate cache each have a mutex, held only for the lookup or
 * the store and not while a key signs. Errors from Botan's key and signing calls are caught in the
 * signer and come back as results.
 */
#include "operator_crypto/crypto.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <botan/base64.h>
#include <botan/ber_dec.h>
#include <botan/bigint.h>
#include <botan/data_src.h>
#include <botan/der_enc.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/hash.h>
#include <botan/pem.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <botan/system_rng.h>
#include <botan/x509_key.h>

#include "core/text.hpp"

namespace orvik::crypto {

// ---------------------------------------------------------------------------------------
// Canonical JSON

namespace {

void write_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[u >> 4]);
                    out.push_back(hex[u & 0x0f]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

// The shortest round-trip digits d1 d2 ... and the decimal exponent E (value = d1.d2... x 10^E),
// laid out in fixed notation for E in [-5, 15] and exponent notation otherwise.
void write_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        // Not representable in JSON; such values are never built by this system.
        out += "null";
        return;
    }
    // Both zeros compare equal to 0, so the sign bit tells them apart; "-0.0" and "0.0" are
    // different texts and hash differently.
    if (d == 0) {
        out += std::signbit(d) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    // Without a precision to_chars gives the fewest digits that read back as the same double.
    // Sign, 17 digits, point and exponent fit easily in the 64 bytes, so the result needs no error
    // check.
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-1.2345e-07"
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // from_chars takes a minus sign but refuses a plus, which would leave the exponent at 0.
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

    const auto n = static_cast<int>(digits.size());
    if (exp10 >= -5 && exp10 <= 15) {
        // 0.00012 has digits "12" and exponent -4: "0.", three zeros, then "12".
        if (exp10 < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp10 - 1), '0');
            out += digits;
        } else if (n > exp10 + 1) {
            out.append(digits, 0, static_cast<std::size_t>(exp10 + 1));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(exp10 + 1));
        } else {
            out += digits;
            out.append(static_cast<std::size_t>(exp10 + 1 - n), '0');
            out += ".0";
        }
    } else {
        // The exponent is written with its sign but without padding zeros: 1e+16, 1.5e-7.
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(exp10 < 0 ? '-' : '+');
        out += std::to_string(exp10 < 0 ? -exp10 : exp10);
    }
}

bool is_reserved_member(std::string_view name) { return name.starts_with(RESERVED_MEMBER_PREFIX); }

// Writes values with an explicit stack, so the depth of a body from outside cannot
// exhaust the thread's stack.
template <class Json>
class CanonicalWriter {
public:
    // Appends to the caller's string, which must outlive the writer.
    explicit CanonicalWriter(std::string& out) : out_(out) {}

    // Each turn of the loop closes the innermost container or writes one of its entries.
    // {"b":[1],"a":2} opens a frame with members a and b, writes "a":2, then opens the array as a
    // second frame, writes 1, closes the array and then the object. A scalar root pushes no frame
    // and is finished by open alone.
    void write(const Json& root, bool drop_reserved_top_level) {
        drop_reserved_ = drop_reserved_top_level;
        open(root, true);
        while (!stack_.empty()) {
            Frame& f = stack_.back();
            // Reached at once for an empty container, which gives {} or [].
            if (f.next == f.size()) {
                out_.push_back(f.is_object ? '}' : ']');
                stack_.pop_back();
                continue;
            }
            if (f.next > 0) out_.push_back(',');
            // The index moves on before open is called: open may push a frame and reallocate the
            // stack, after which f no longer refers to anything valid. Do not use f after open.
            const std::size_t i = f.next++;
            if (f.is_object) {
                write_string(out_, *f.members[i].first);
                out_.push_back(':');
                open(*f.members[i].second, false);
            } else {
                open(f.array->at(i), false);
            }
        }
    }

private:
    // One container still being written. The pointers lead into the caller's value, so that value
    // must stay unchanged until write returns. Only one of array and members is in use, as
    // is_object says; next is the entry to write on the following turn.
    struct Frame {
        bool is_object = false;
        const Json* array = nullptr;
        std::vector<std::pair<const std::string*, const Json*>> members;
        std::size_t next = 0;
        std::size_t size() const { return is_object ? members.size() : array->size(); }
    };

    // Writes a scalar at once; pushes a frame for an array or object.
    void open(const Json& v, bool top_level) {
        using T = nlohmann::detail::value_t;
        switch (v.type()) {
            case T::null:
            case T::discarded: out_ += "null"; return;
            case T::boolean: out_ += v.template get<bool>() ? "true" : "false"; return;
            // Signed and unsigned integers are read by their own types, so values above the signed
            // 64-bit maximum keep their digits.
            case T::number_integer: out_ += std::to_string(v.template get<std::int64_t>()); return;
            case T::number_unsigned: out_ += std::to_string(v.template get<std::uint64_t>()); return;
            case T::number_float: write_double(out_, v.template get<double>()); return;
            case T::string: write_string(out_, v.template get_ref<const std::string&>()); return;
            case T::binary: {
                // Not a JSON type; written as nlohmann writes it, as an object.
                const auto& bin = v.get_binary();
                out_ += "{\"bytes\":[";
                for (std::size_t i = 0; i < bin.size(); ++i) {
                    if (i > 0) out_.push_back(',');
                    out_ += std::to_string(bin[i]);
                }
                out_ += "],\"subtype\":";
                out_ += bin.has_subtype() ? std::to_string(bin.subtype()) : "null";
                out_.push_back('}');
                return;
            }
            case T::array: {
                out_.push_back('[');
                Frame f;
                f.array = &v;
                stack_.push_back(std::move(f));
                return;
            }
            case T::object: {
                out_.push_back('{');
                Frame f;
                f.is_object = true;
                // Members are collected and sorted because ordered_json iterates in insertion
                // order. With the sort, both JSON types give the same text for the same members.
                f.members.reserve(v.size());
                for (auto it = v.begin(); it != v.end(); ++it) {
                    // Dropped before sorting, so the commas come out right without special care.
                    // Nested members with the same prefix are kept and do count in the hash.
                    if (top_level && drop_reserved_ && is_reserved_member(it.key())) continue;
                    f.members.emplace_back(&it.key(), &it.value());
                }
                // std::string compares as unsigned bytes; a prefix sorts first.
                std::sort(f.members.begin(), f.members.end(),
                          [](const auto& a, const auto& b) { return *a.first < *b.first; });
                stack_.push_back(std::move(f));
                return;
            }
        }
    }

    std::string& out_;
    // Innermost container last; empty before and after write.
    std::vector<Frame> stack_;
    bool drop_reserved_ = false;
};

template <class Json>
std::string canonical_text(const Json& value, bool drop_reserved) {
    std::string out;
    CanonicalWriter<Json>(out).write(value, drop_reserved);
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    auto hash = Botan::HashFunction::create_or_throw("SHA-256");
    hash->update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    const auto digest = hash->final();
    return text::hex_lower(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

}  // namespace

// Reserved members are kept here; only the command hash leaves them out.
std::string canonicalize(const nlohmann::ordered_json& value) { return canonical_text(value, false); }
std::string canonicalize(const nlohmann::json& value) { return canonical_text(value, false); }

// {"a":1,"__orvik_x":2} hashes the same as {"a":1}, so a transport may add or change such a
// top-level member without breaking the signature.
std::string compute_cmd_hash(const nlohmann::ordered_json& body) { return sha256_hex(canonical_text(body, true)); }
std::string compute_cmd_hash(const nlohmann::json& body) { return sha256_hex(canonical_text(body, true)); }

std::string command_signed_bytes(std::string_view op_id, std::string_view cmd_type, std::string_view cmd_hash,
                                 std::string_view machine_id, std::string_view id, std::uint64_t ts,
                                 std::string_view nonce, const std::optional<std::string>& session_id) {
    // The order of this list does not matter, since canonicalize sorts the members, but the types
    // do: v as a double would be written 1.0 and change every signature. session_id is present
    // even when absent in the call, as null.
    nlohmann::ordered_json obj = {
        {"v", 1},
        {"op_id", op_id},
        {"cmd_type", cmd_type},
        {"cmd_hash", cmd_hash},
        {"machine_id", machine_id},
        {"id", id},
        {"ts", ts},
        {"nonce", nonce},
        {"session_id", session_id ? nlohmann::ordered_json(*session_id) : nlohmann::ordered_json(nullptr)},
    };
    // The tag stands before the JSON and not in it, so the signed bytes of one kind of message
    // cannot pass for those of another.
    std::string out(COMMAND_TAG);
    out += canonicalize(obj);
    return out;
}

std::string random_hex() { return text::random_hex(16); }

namespace {
// Atomic because a test may install a clock while other threads read the time.
std::atomic<WallClock> g_wall_clock{nullptr};
}

void set_wall_clock(WallClock clock) { g_wall_clock.store(clock); }

std::uint64_t now_secs() {
    // Loaded once, so the pointer tested is the pointer called even if the clock is replaced in
    // between.
    const WallClock clock = g_wall_clock.load();
    return text::unix_seconds(clock ? clock() : std::chrono::system_clock::now());
}

// ---------------------------------------------------------------------------------------
// Key stores

std::string_view to_text(BackendKind kind) { return BACKEND_KIND_TEXTS[static_cast<std::size_t>(kind)]; }

// The index found is the enumerator's value, and to_text indexes the same table the other way. A
// new enumerator needs its text at the same position.
std::optional<BackendKind> backend_kind_from_text(std::string_view text) {
    for (std::size_t i = 0; i < BACKEND_KIND_TEXTS.size(); ++i)
        if (BACKEND_KIND_TEXTS[i] == text) return static_cast<BackendKind>(i);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Software signer

namespace {

// Built on first use, which the language makes safe across threads, and shared from then on.
const Botan::EC_Group& p256() {
    static const Botan::EC_Group group("secp256r1");
    return group;
}

// The width of a P-256 secret, both when drawn at random and when exported.
constexpr std::size_t kScalarBytes = 32;
// Limits what is kept, not how many threads may sign: a ninth simultaneous call makes its own
// signer, and one that finds the pool full on return is dropped.
constexpr std::size_t kMaxIdleSigners = 8;

// PEM (RFC 7468) with 64-character lines, each ended by a line feed. Built without
// intermediate copies of the key outside locked-down memory.
std::string pem_encode(const Botan::secure_vector<std::uint8_t>& der, std::string_view label) {
    Botan::secure_vector<char> b64(Botan::base64_encode_max_output(der.size()));
    std::size_t consumed = 0;
    const std::size_t produced = Botan::base64_encode(b64.data(), der.data(), der.size(), consumed, true);
    const std::string begin = "-----BEGIN " + std::string(label) + "-----\n";
    const std::string end = "-----END " + std::string(label) + "-----\n";
    std::string out;
    // Reserving the full size up front keeps the string from growing, which would leave copies of
    // the key text in freed memory. 138 bytes of DER give 184 characters in lines of 64, 64 and
    // 56; 184 / 64 + 1 = 3 covers their line feeds. An exact multiple of 64 leaves one byte spare.
    out.reserve(begin.size() + produced + produced / 64 + 1 + end.size());
    out += begin;
    for (std::size_t i = 0; i < produced; i += 64) {
        out.append(b64.data() + i, std::min<std::size_t>(64, produced - i));
        out.push_back('\n');
    }
    out += end;
    return out;
}

}  // namespace

// Held through a pointer, so moving a SoftwareSigner leaves the key and its pooled signers at the
// same address, and the mutex need not move. A moved-from signer has no Impl and must not be used
// for signing or export.
struct SoftwareSigner::Impl {
    explicit Impl(const Botan::BigInt& secret) : key(Botan::system_rng(), p256(), secret) {}

    Botan::ECDSA_PrivateKey key;
    // Signing objects are not thread-safe and costly to set up; idle ones are kept for reuse.
    std::mutex idle_mutex;
    // Declared after the key, so the signers made from it are destroyed before it. Guarded by
    // idle_mutex.
    std::vector<std::unique_ptr<Botan::PK_Signer>> idle;
};

// The constructor, moves and destructor are defined here because the header only declares Impl,
// and unique_ptr needs the full type to delete it.
SoftwareSigner::SoftwareSigner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SoftwareSigner::SoftwareSigner(SoftwareSigner&&) noexcept = default;
SoftwareSigner& SoftwareSigner::operator=(SoftwareSigner&&) noexcept = default;
// Botan keeps the secret scalar in memory that is overwritten when released.
SoftwareSigner::~SoftwareSigner() = default;

// Draws 32 random bytes until they form a number from 1 to n - 1. Drawing again, instead of
// reducing modulo n, keeps every secret equally likely; n lies so close to 2^256 that a second
// draw is very rare.
SoftwareSigner SoftwareSigner::generate() {
    const Botan::BigInt& n = p256().get_order();
    Botan::secure_vector<std::uint8_t> bytes(kScalarBytes);
    for (;;) {
        text::random_bytes(std::span<std::uint8_t>(bytes.data(), bytes.size()));
        Botan::BigInt x(bytes.data(), bytes.size());
        if (x.is_zero() || x >= n) continue;
        return SoftwareSigner(std::make_unique<Impl>(x));
    }
}

// Botan throws on a wrong label, bad base64 or malformed DER; the catch turns these into the same
// kind of error as the explicit refusals.
Result<SoftwareSigner> SoftwareSigner::from_pkcs8_pem(std::string_view pem) {
    auto refuse = [](std::string_view reason) { return fail("decode operator pkcs8: {}", reason); };
    try {
        Botan::DataSource_Memory pem_source(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size());
        const Botan::secure_vector<std::uint8_t> der = Botan::PEM_Code::decode_check_label(pem_source, "PRIVATE KEY");
        Botan::DataSource_Memory der_source(der);
        std::unique_ptr<Botan::Private_Key> loaded = Botan::PKCS8::load_key(der_source);
        const auto* ec = dynamic_cast<const Botan::ECDSA_PrivateKey*>(loaded.get());
        if (ec == nullptr) return refuse("not an EC key of the P-256 curve (algorithm " + loaded->algo_name() + ")");
        // The curve is settled before the scalar is compared with the order of P-256, which means
        // nothing for a key on another curve.
        if (ec->domain() != p256()) return refuse("EC key is not on the P-256 curve");
        const Botan::BigInt& x = ec->private_value();
        if (x.is_zero() || x.is_negative() || x >= p256().get_order()) return refuse("private scalar out of range");
        // The public key is always derived from the secret; one stored beside it must agree.
        auto impl = std::make_unique<Impl>(x);
        if (impl->key.public_point() != ec->public_point())
            return refuse("stored public key does not belong to the private key");
        return SoftwareSigner(std::move(impl));
    } catch (const std::exception& e) {
        return refuse(e.what());
    }
}

// Builds the DER by hand in two layers, so the output has one fixed shape: the inner ECPrivateKey
// is wrapped as an octet string in the outer PKCS#8 structure.
Result<std::string> SoftwareSigner::to_pkcs8_pem() const {
    try {
        const Botan::ECDSA_PrivateKey& key = impl_->key;
        // RFC 5915 ECPrivateKey: the secret always as 32 bytes, the public key, no parameters.
        const Botan::secure_vector<std::uint8_t> secret = Botan::BigInt::encode_1363(key.private_value(), kScalarBytes);
        const std::vector<std::uint8_t> point = key.public_point().encode(Botan::PointGFp::UNCOMPRESSED);
        // The leading 1 is the version of ECPrivateKey and the explicit tag 1 marks the public
        // key. The curve is left out here because the algorithm identifier of the outer structure
        // names it.
        const Botan::secure_vector<std::uint8_t> ec_private_key = Botan::DER_Encoder()
                                                                      .start_cons(Botan::SEQUENCE)
                                                                      .encode(static_cast<std::size_t>(1))
                                                                      .encode(secret, Botan::OCTET_STRING)
                                                                      .start_explicit(1)
                                                                      .encode(point, Botan::BIT_STRING)
                                                                      .end_explicit()
                                                                      .end_cons()
                                                                      .get_contents();
        // The leading 0 is the PKCS#8 version, which belongs to the form without a public key
        // field of its own.
        const Botan::secure_vector<std::uint8_t> der = Botan::DER_Encoder()
                                                           .start_cons(Botan::SEQUENCE)
                                                           .encode(static_cast<std::size_t>(0))
                                                           .encode(key.algorithm_identifier())
                                                           .encode(ec_private_key, Botan::OCTET_STRING)
                                                           .end_cons()
                                                           .get_contents();
        return pem_encode(der, "PRIVATE KEY");
    } catch (const std::exception& e) {
        return fail("encode operator pkcs8: {}", e.what());
    }
}

Result<std::string> SoftwareSigner::pubkey_b64() const {
    try {
        return Botan::base64_encode(Botan::X509::BER_encode(impl_->key));
    } catch (const std::exception& e) {
        return fail("encode operator spki: {}", e.what());
    }
}

// Borrows a signing object from the idle pool or makes one, signs without the lock, and puts it
// back, so several threads can sign with one key at the same time.
Result<std::string> SoftwareSigner::sign(std::string_view message) const {
    try {
        std::unique_ptr<Botan::PK_Signer> signer;
        {
            std::lock_guard lock(impl_->idle_mutex);
            if (!impl_->idle.empty()) {
                signer = std::move(impl_->idle.back());
                impl_->idle.pop_back();
            }
        }
        // EMSA1 over SHA-256 with the RFC 6979 nonce; r and s as 32 bytes each.
        if (!signer)
            signer =
                std::make_unique<Botan::PK_Signer>(impl_->key, Botan::system_rng(), "EMSA1(SHA-256)", Botan::IEEE_1363);
        // If this throws, the signer is destroyed with the local pointer and does not go back to
        // the pool in an unknown state.
        const std::vector<std::uint8_t> sig = signer->sign_message(
            reinterpret_cast<const std::uint8_t*>(message.data()), message.size(), Botan::system_rng());
        {
            std::lock_guard lock(impl_->idle_mutex);
            if (impl_->idle.size() < kMaxIdleSigners) impl_->idle.push_back(std::move(signer));
        }
        // 64 signature bytes become 128 hex characters.
        return text::hex_lower(std::span<const std::uint8_t>(sig.data(), sig.size()));
    } catch (const std::exception& e) {
        return fail("sign: {}", e.what());
    }
}

namespace {
// The first `count` characters (code points) of a text.
std::string_view prefix_chars(std::string_view s, std::size_t count) {
    // Each round steps over one lead byte and the continuation bytes (10xxxxxx) after it, so a
    // multi-byte character is never split: C3 A9 counts as one. A shorter text is returned whole.
    std::size_t i = 0;
    for (std::size_t chars = 0; i < s.size() && chars < count; ++chars) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s.substr(0, i);
}
}  // namespace

Status ensure_pubkey_matches(std::string_view actual, const std::optional<std::string>& expected) {
    // No expected key means there is nothing to compare with, which counts as a match.
    if (!expected || *expected == actual) return {};
    return fail(
        "hardware key mismatch: the keystore returned a different key than the enrolled one "
        "(expected {}\u2026, got {}\u2026) \u2014 likely an orphan from an interrupted upgrade",
        prefix_chars(*expected, 12), prefix_chars(actual, 12));
}

// ---------------------------------------------------------------------------------------
// Sessions

struct OperatorSession::CertCache {
    std::mutex mutex;
    // Keyed by operator id. std::less<> allows a lookup by string_view without building a string.
    std::map<std::string, SessionCert, std::less<>> certs;
};

OperatorSession::OperatorSession(std::string session_pubkey, SoftwareSigner key, std::uint64_t iat)
    : session_pubkey_(std::move(session_pubkey)), key_(std::move(key)), iat_(iat), exp_(iat + SESSION_LIFETIME_SECS),
      cache_(std::make_unique<CertCache>()) {}

OperatorSession::OperatorSession(OperatorSession&&) noexcept = default;
OperatorSession& OperatorSession::operator=(OperatorSession&&) noexcept = default;
OperatorSession::~OperatorSession() = default;

// The clock is read once, before the key is made, and that reading becomes iat and through it exp
// for every certificate of the session.
Result<OperatorSession> unlock() {
    const std::uint64_t now = now_secs();
    SoftwareSigner key = SoftwareSigner::generate();
    auto pubkey = key.pubkey_b64();
    if (!pubkey) return fail(std::move(pubkey.error()));
    return OperatorSession(std::move(*pubkey), std::move(key), now);
}

// Looks in the cache, else has the root sign a new certificate and stores it. The times are those
// of the session, not of the call: with iat 1000, a certificate first asked for at 5000 still
// carries exp 19000.
Result<SessionCert> OperatorSession::cert_for(std::string_view op_id, const OperatorSigner& root) const {
    {
        std::lock_guard lock(cache_->mutex);
        if (auto it = cache_->certs.find(op_id); it != cache_->certs.end()) return it->second;
    }
    // The root key signs without the cache lock held; a racing caller may sign too, and
    // the certificate stored first is the one everybody gets.
    SessionCert cert;
    cert.op_id = std::string(op_id);
    cert.session_pubkey = session_pubkey_;
    cert.scope = "operational";
    cert.iat = iat_;
    cert.exp = exp_;
    // Everything in the certificate but the signature itself is signed. v is a literal here while
    // the JSON form writes cert.v, so the two must change together.
    const nlohmann::ordered_json obj = {
        {"v", 1},          {"op_id", cert.op_id}, {"session_pubkey", cert.session_pubkey}, {"scope", cert.scope},
        {"iat", cert.iat}, {"exp", cert.exp},
    };
    std::string signed_bytes(SESSION_CERT_TAG);
    signed_bytes += canonicalize(obj);
    auto sig = root.sign(signed_bytes);
    if (!sig) return fail(std::move(sig.error()));
    cert.sig = std::move(*sig);

    std::lock_guard lock(cache_->mutex);
    // try_emplace leaves an existing entry alone, so a caller that lost the race drops its own
    // certificate and returns the stored one. The copy is made before the lock is released.
    auto [it, inserted] = cache_->certs.try_emplace(cert.op_id, std::move(cert));
    return it->second;
}

// ---------------------------------------------------------------------------------------
// Signing

namespace {

// The body enters the signature only through its hash; the other fields are signed as they stand.
// Both the root and the session path build their bytes here.
std::string command_bytes(const CommandToSign& c, std::string_view id, std::uint64_t ts, std::string_view nonce) {
    return command_signed_bytes(c.op_id, c.cmd_type, compute_cmd_hash(c.command), c.machine_id, id, ts, nonce,
                                c.session_id);
}

// cmd_type, machine_id and the command hash are signed but not carried in the envelope, so a
// verifier must have them from elsewhere.
OperatorEnvelope make_envelope(const CommandToSign& c, std::string id, std::uint64_t ts, std::string nonce,
                               std::string sig, std::optional<SessionCert> cert) {
    OperatorEnvelope env;
    env.op_id = c.op_id;
    env.id = std::move(id);
    env.ts = ts;
    env.session_id = c.session_id;
    env.nonce = std::move(nonce);
    env.sig = std::move(sig);
    env.session_cert = std::move(cert);
    return env;
}

}  // namespace

Result<OperatorEnvelope> sign_root_at(const OperatorSigner& root, const CommandToSign& command, std::uint64_t ts,
                                      std::string id, std::string nonce) {
    // The bytes are built from id and nonce before these are moved into the envelope, so the
    // envelope names exactly the values that were signed.
    auto sig = root.sign(command_bytes(command, id, ts, nonce));
    if (!sig) return fail(std::move(sig.error()));
    return make_envelope(command, std::move(id), ts, std::move(nonce), std::move(*sig), std::nullopt);
}

Result<OperatorEnvelope> sign_command(const OperatorSigner& root, const OperatorSession& session,
                                      const CommandToSign& command) {
    const std::uint64_t ts = now_secs();
    std::string id = random_hex();
    std::string nonce = random_hex();
    // A step-up command never touches the session: the root signs and the envelope has no
    // certificate.
    if (command.step_up) return sign_root_at(root, command, ts, std::move(id), std::move(nonce));

    // The root is asked to sign at most when the certificate for this operator id is not cached
    // yet; later commands need only the session key.
    const std::string bytes = command_bytes(command, id, ts, nonce);
    // The certificate comes first: nothing is signed with the session key without it.
    auto cert = session.cert_for(command.op_id, root);
    if (!cert) return fail(std::move(cert.error()));
    auto sig = session.key().sign(bytes);
    if (!sig) return fail(std::move(sig.error()));
    return make_envelope(command, std::move(id), ts, std::move(nonce), std::move(*sig), std::move(*cert));
}

Result<OperatorEnvelope> sign_command_root(const OperatorSigner& root, const CommandToSign& command) {
    const std::uint64_t ts = now_secs();
    std::string id = random_hex();
    std::string nonce = random_hex();
    return sign_root_at(root, command, ts, std::move(id), std::move(nonce));
}

Result<ClientAttestation> sign_attestation(const OperatorSigner& root, const OperatorSession& session,
                                           const AttestationToSign& request) {
    ClientAttestation att;
    att.op_id = request.op_id;
    att.browser_pubkey = request.browser_pubkey;
    att.browser_session_nonce = request.browser_session_nonce;
    att.machine_id = request.machine_id;
    att.ts = now_secs();
    // Built from the fields of att, not of the request, so what is signed is what is returned,
    // including the one reading of the clock. The literal v must match the default in
    // ClientAttestation.
    const nlohmann::ordered_json obj = {
        {"v", 1},
        {"op_id", att.op_id},
        {"browser_pubkey", att.browser_pubkey},
        {"browser_session_nonce", att.browser_session_nonce},
        {"machine_id", att.machine_id},
        {"ts", att.ts},
    };
    std::string bytes(CLIENT_ATTEST_TAG);
    bytes += canonicalize(obj);

    // Root-signed attestations leave session_cert empty, which tells them from session-signed
    // ones.
    if (request.step_up) {
        auto sig = root.sign(bytes);
        if (!sig) return fail(std::move(sig.error()));
        att.sig = std::move(*sig);
        return att;
    }
    // As in sign_command, a failure to get the certificate ends the call before the session key
    // signs.
    auto cert = session.cert_for(request.op_id, root);
    if (!cert) return fail(std::move(cert.error()));
    auto sig = session.key().sign(bytes);
    if (!sig) return fail(std::move(sig.error()));
    att.sig = std::move(*sig);
    att.session_cert = std::move(*cert);
    return att;
}

// ---------------------------------------------------------------------------------------
// JSON forms

nlohmann::ordered_json to_json_value(const SessionCert& c) {
    // ordered_json keeps the order of insertion, so the byte order of the names rests on the order
    // written here; a new member must go in its sorted place.
    return {
        {"exp", c.exp}, {"iat", c.iat}, {"op_id", c.op_id}, {"scope", c.scope}, {"session_pubkey", c.session_pubkey},
        {"sig", c.sig}, {"v", c.v},
    };
}

nlohmann::ordered_json to_json_value(const OperatorEnvelope& e) {
    nlohmann::ordered_json j;
    j["id"] = e.id;
    j["nonce"] = e.nonce;
    j["op_id"] = e.op_id;
    // A missing certificate leaves the member out, whereas a missing session_id on the next line
    // is written as null.
    if (e.session_cert) j["session_cert"] = to_json_value(*e.session_cert);
    j["session_id"] = e.session_id ? nlohmann::ordered_json(*e.session_id) : nlohmann::ordered_json(nullptr);
    j["sig"] = e.sig;
    j["ts"] = e.ts;
    j["v"] = e.v;
    return j;
}

nlohmann::ordered_json to_json_value(const ClientAttestation& a) {
    nlohmann::ordered_json j;
    j["browser_pubkey"] = a.browser_pubkey;
    j["browser_session_nonce"] = a.browser_session_nonce;
    j["machine_id"] = a.machine_id;
    j["op_id"] = a.op_id;
    if (a.session_cert) j["session_cert"] = to_json_value(*a.session_cert);
    j["sig"] = a.sig;
    j["ts"] = a.ts;
    j["v"] = a.v;
    return j;
}

}  // namespace orvik::crypto
