/*
 * Checks Ed25519 signatures in the minisign text format, using libsodium. PublicKey::decode and
 * Signature::decode split the text into lines and pass the base64 ones through a strict decoder.
 * The results go to verify() for data held in memory, or to StreamVerifier for data arriving in
 * pieces: start(), then update() for each piece in order, then finish() once. Both routes compare
 * key ids first and succeed only if the signature over the data and the global signature over the
 * trusted comment both hold.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace orvik::updater::minisign {

namespace {

// Cannot clash with a symbol's value, which is 0 to 63.
constexpr std::uint8_t kInvalid = 0xff;

// Built at compile time. "=" is not in the alphabet, so it maps to kInvalid and callers must treat
// padding themselves. The cast to unsigned char keeps an index from going negative where char is
// signed.
constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}
constexpr auto kTable = make_table();

// sodium_init must succeed before other libsodium calls. The process aborts if it fails, since no
// signature could then be checked.
void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) std::abort();
    });
}

// Why `text` is not canonical padded standard base64; nothing when it is. The first fault
// is reported in the order a strict decoder meets them: a stray last byte of an input one
// symbol past a quad, a bad symbol before the final quad, then the final quad's symbols,
// padding and unused bits.
std::optional<std::string> base64_fault(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const std::size_t n = text.size();
    const std::size_t rem = n % 4;
    // "QUJD!" gives symbol 33 at offset 4. A stray "=" is left for the loop over the final quad,
    // which reports it there.
    if (rem == 1 && byte(n - 1) != '=' && kTable[byte(n - 1)] == kInvalid)
        return fmt::format("Invalid symbol {}, offset {}.", byte(n - 1), n - 1);
    // Everything before the final quad, which is held back even when complete because only it may
    // hold padding. Lengths 4, 6 and 8 give a body of 0, 4 and 4.
    std::size_t body = n - rem;
    body = rem == 0 ? (body >= 4 ? body - 4 : 0) : body;
    for (std::size_t i = 0; i < body; ++i)
        if (kTable[byte(i)] == kInvalid) return fmt::format("Invalid symbol {}, offset {}.", byte(i), i);

    std::size_t morsels = 0, padding = 0, first_padding = 0;
    std::array<std::uint8_t, 4> values{};
    unsigned char last_symbol = 0;
    for (std::size_t k = 0; body + k < n; ++k) {
        const unsigned char b = byte(body + k);
        if (b == '=') {
            // One byte already takes two symbols, so padding can stand only in the third or fourth
            // place.
            if (k < 2) return fmt::format("Invalid symbol {}, offset {}.", b, body + k);
            if (padding == 0) first_padding = k;
            ++padding;
            continue;
        }
        // A symbol after padding puts the blame on the first "=": "QQ=A" reports symbol 61 at
        // offset 2.
        if (padding > 0)
            return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>('='), body + first_padding);
        last_symbol = b;
        if (kTable[b] == kInvalid) return fmt::format("Invalid symbol {}, offset {}.", b, body + k);
        values[morsels++] = kTable[b];
    }
    // One lone symbol holds 6 bits, less than a byte: "QUJDR" gives length 5. Empty text passes
    // and decodes to nothing.
    if (n != 0 && morsels < 2) return fmt::format("Invalid input length: {}", body + morsels);
    // Symbols and padding must fill the quad, so "QUI" without its "=" fails here.
    if ((padding + morsels) % 4 != 0) return std::string("Invalid padding");
    if (morsels > 0) {
        std::uint32_t bits = 0;
        // The symbols are packed from the top bit down, at shifts 26, 20, 14 and 8. Bits beyond
        // the last whole byte must be zero, or several texts would decode to the same bytes.
        // "QQ==" is one byte with clear spare bits; in "QR==" the R (17) sets a spare bit, giving
        // last symbol 82 at offset 1.
        for (std::size_t i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(values[i]) << (26 - 6 * i);
        const std::size_t whole_bytes = morsels * 6 / 8;
        const std::uint32_t unused = whole_bytes >= 4 ? 0 : (~std::uint32_t{0} >> (whole_bytes * 8));
        if ((bits & unused) != 0)
            return fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + morsels - 1);
    }
    return std::nullopt;
}

// libsodium's strict decoder (original alphabet, padding required, no characters skipped).
std::optional<std::vector<std::uint8_t>> sodium_decode(std::string_view text) {
    // Three bytes per full quad, plus room for a partial one.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // With an end pointer given, libsodium can succeed having stopped early, so the end must also
    // be the end of the text.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

// Lines split at "\n", a "\r" before it dropped; no empty line after a final line break.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text and are valid only as long as it is.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

std::string_view trim_ascii(std::string_view s) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// libsodium 1.0.18 decodes every byte from 0x80 up as if it were a base64 symbol, so the
// symbols are checked here first and only canonical text reaches its decoder.
PageResult<std::string> base64_decode(std::string_view text) {
    ensure_sodium();
    if (auto fault = base64_fault(text)) return std::unexpected(std::move(*fault));
    auto bytes = sodium_decode(text);
    if (!bytes) return std::unexpected(std::string("Invalid padding"));  // not reached: the check above agrees
    return std::string(bytes->begin(), bytes->end());
}

namespace {

// One inner base64 line of the expected length, as strictly as the outer text.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_line(std::string_view line) {
    auto bytes = base64_decode(trim_ascii(line));
    // Each failure becomes none, so the callers report one encoding error whatever the cause. The
    // exact length lets them copy fields at fixed offsets without further checks.
    if (!bytes || bytes->size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), bytes->data(), N);
    return out;
}

bool ed25519_ok(const std::array<std::uint8_t, 64>& sig, std::span<const std::uint8_t> msg,
                const std::array<std::uint8_t, 32>& key) {
    return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), key.data()) == 0;
}

// The global signature covers the signature and the trusted comment.
bool global_ok(const PublicKey& key, const Signature& sig) {
    // The signed message is the 64 signature bytes followed directly by the comment text, without
    // its "trusted comment: " label.
    std::vector<std::uint8_t> msg(sig.signature.begin(), sig.signature.end());
    msg.insert(msg.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    return ed25519_ok(sig.global_signature, msg, key.key);
}

}  // namespace

PageResult<PublicKey> PublicKey::decode(std::string_view text) {
    ensure_sodium();
    const auto lines = lines_of(text);
    // The first line is a free comment and is not examined; lines after the second are ignored.
    if (lines.size() < 2) return std::unexpected(std::string(kInvalidEncoding));
    // 42 bytes: a 2-byte algorithm tag, an 8-byte key id and a 32-byte Ed25519 key.
    auto bin = decode_line<42>(lines[1]);
    if (!bin) return std::unexpected(std::string(kInvalidEncoding));
    if ((*bin)[0] != 'E' || (*bin)[1] != 'd') return std::unexpected(std::string(kUnsupportedAlgorithm));
    PublicKey k;
    std::memcpy(k.key_id.data(), bin->data() + 2, 8);
    std::memcpy(k.key.data(), bin->data() + 10, 32);
    return k;
}

PageResult<Signature> Signature::decode(std::string_view text) {
    ensure_sodium();
    const auto lines = lines_of(text);
    if (lines.size() < 4) return std::unexpected(std::string(kInvalidEncoding));
    auto bin = decode_line<74>(lines[1]);
    if (!bin) return std::unexpected(std::string(kInvalidEncoding));
    auto global = decode_line<64>(lines[3]);
    if (!global) return std::unexpected(std::string(kInvalidEncoding));
    Signature s;
    // "Ed" signs the data itself and "ED" signs its BLAKE2b hash. The case of the second letter
    // decides which path verify() takes.
    if ((*bin)[0] == 'E' && (*bin)[1] == 'd')
        s.prehashed = false;
    else if ((*bin)[0] == 'E' && (*bin)[1] == 'D')
        s.prehashed = true;
    else
        return std::unexpected(std::string(kUnsupportedAlgorithm));
    constexpr std::string_view prefix = "trusted comment: ";
    if (!lines[2].starts_with(prefix)) return std::unexpected(std::string(kInvalidEncoding));
    // Kept exactly as written, unlike the trimmed base64 lines, because its bytes are covered by
    // the global signature.
    s.trusted_comment = std::string(lines[2].substr(prefix.size()));
    std::memcpy(s.key_id.data(), bin->data() + 2, 8);
    std::memcpy(s.signature.data(), bin->data() + 10, 64);
    s.global_signature = *global;
    return s;
}

PageResult<void> verify(const PublicKey& key, std::span<const std::uint8_t> data, const Signature& sig,
                        bool allow_legacy) {
    ensure_sodium();
    // The id only tells which key was used and proves nothing; comparing it first gives a clearer
    // error than a failed signature would.
    if (key.key_id != sig.key_id) return std::unexpected(std::string(kKeyIdMismatch));
    bool ok = false;
    if (sig.prehashed) {
        // The full 64-byte hash is the signed message; a shorter digest would never verify.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        ok = ed25519_ok(sig.signature, hash, key.key);
    } else {
        // allow_legacy matters only for signatures made over the data itself.
        if (!allow_legacy) return std::unexpected(std::string(kUnsupportedAlgorithm));
        ok = ed25519_ok(sig.signature, data, key.key);
    }
    // Both failures share one error, so the caller cannot tell a changed file from a changed
    // trusted comment.
    if (!ok || !global_ok(key, sig)) return std::unexpected(std::string(kVerificationFailed));
    return {};
}

// Holds copies of the key and signature, so the caller's objects may go away while data is still
// arriving.
struct StreamVerifier::State {
    PublicKey key;
    Signature sig;
    crypto_generichash_state hash;
};

StreamVerifier::StreamVerifier(std::unique_ptr<State> s) : s_(std::move(s)) {}
// These are defaulted after State is complete, which destroying it through the unique_ptr
// requires. A moved-from verifier has no State and must not be used until assigned again.
StreamVerifier::StreamVerifier(StreamVerifier&&) noexcept = default;
StreamVerifier& StreamVerifier::operator=(StreamVerifier&&) noexcept = default;
StreamVerifier::~StreamVerifier() = default;

PageResult<StreamVerifier> StreamVerifier::start(const PublicKey& key, const Signature& sig) {
    ensure_sodium();
    if (key.key_id != sig.key_id) return std::unexpected(std::string(kKeyIdMismatch));
    // A signature over the data itself needs the whole message at once, so it cannot be checked
    // from a running hash.
    if (!sig.prehashed) return std::unexpected(std::string(kLegacyRefused));
    auto s = std::make_unique<State>(State{key, sig, {}});
    // The digest length is fixed here and must equal the one finish() asks for.
    crypto_generichash_init(&s->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
    return StreamVerifier(std::move(s));
}

// Where the data is cut into pieces makes no difference, but their order does. Nothing is judged
// here, so the data stays unverified until finish() succeeds.
void StreamVerifier::update(std::span<const std::uint8_t> bytes) {
    crypto_generichash_update(&s_->hash, bytes.data(), bytes.size());
}

PageResult<void> StreamVerifier::finish() {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    // Ends the running hash, so neither update() nor a second finish() may follow; more data needs
    // a new start().
    crypto_generichash_final(&s_->hash, hash.data(), hash.size());
    if (!ed25519_ok(s_->sig.signature, hash, s_->key.key) || !global_ok(s_->key, s_->sig))
        return std::unexpected(std::string(kVerificationFailed));
    return {};
}

}  // namespace orvik::updater::minisign
