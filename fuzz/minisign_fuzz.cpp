// The minisign public key and signature parsers on any text, and the checks over what they
// parse: each parser gives a value or one of its messages; a signature that passes against
// the fixed test key is exactly the one that key made (algorithm, key id, signature, trusted
// comment); the streamed check and the one-shot check give the same verdict; the updater's
// unwrapping of base64 texts gives the verdict of the direct check (UTF-8 text only).
//
// Seed inputs (fuzz/corpus/minisign_fuzz/) are the signature and public key files of the
// fixed test key below over the payload below; `minisign_fuzz --write-seeds <dir>` writes them.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "updater/minisign.hpp"
#include "updater/update_verify.hpp"

namespace {

namespace ms = orvik::updater::minisign;

// A property that failed names its line before the run stops.
void check(bool ok, std::source_location at = std::source_location::current()) {
    if (ok) return;
    std::fprintf(stderr, "check failed: %s:%u\n", at.file_name(), static_cast<unsigned>(at.line()));
    std::abort();
}

constexpr std::string_view kPayload = "release archive bytes";
constexpr std::string_view kComment = "timestamp:1700000000\tfile:orvik.tar.gz";

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The fixed test key, its public key file and its signature files over kPayload.
struct Reference {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    ms::KeyId key_id{1, 2, 3, 4, 5, 6, 7, 8};
    std::string key_text;
    std::string prehashed_text;
    std::string legacy_text;

    Reference() {
        check(sodium_init() >= 0);
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
        seed.fill(0x5a);
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
        std::string key_bin = "Ed";
        key_bin.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
        key_bin.append(reinterpret_cast<const char*>(pk.data()), pk.size());
        key_text = "untrusted comment: fuzz test key\n" + base64(key_bin) + "\n";
        prehashed_text = sign(true);
        legacy_text = sign(false);
    }

    std::string sign(bool prehashed) const {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), bytes_of(kPayload).data(), kPayload.size(), nullptr, 0);
        std::array<unsigned char, crypto_sign_BYTES> sig{};
        if (prehashed) {
            crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), sk.data());
        } else {
            crypto_sign_detached(sig.data(), nullptr, bytes_of(kPayload).data(), kPayload.size(), sk.data());
        }
        std::string global_msg(reinterpret_cast<const char*>(sig.data()), sig.size());
        global_msg += kComment;
        std::array<unsigned char, crypto_sign_BYTES> global{};
        crypto_sign_detached(global.data(), nullptr, bytes_of(global_msg).data(), global_msg.size(), sk.data());
        std::string sig_bin = prehashed ? "ED" : "Ed";
        sig_bin.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
        sig_bin.append(reinterpret_cast<const char*>(sig.data()), sig.size());
        return "untrusted comment: signature from fuzz test key\n" + base64(sig_bin) +
               "\ntrusted comment: " + std::string(kComment) + "\n" +
               base64(std::string_view(reinterpret_cast<const char*>(global.data()), global.size())) + "\n";
    }
};

const Reference& reference() {
    static const Reference* r = new Reference();  // lives for the whole run
    return *r;
}

bool known_message(const std::string& m) {
    return m == ms::kInvalidEncoding || m == ms::kUnsupportedAlgorithm || m == ms::kKeyIdMismatch ||
           m == ms::kVerificationFailed;
}

void write_seed(const std::string& dir, const char* name, const std::string& text) {
    std::FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    check(f != nullptr);
    check(std::fwrite(text.data(), 1, text.size(), f) == text.size());
    check(std::fclose(f) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    if (*argc == 3 && std::strcmp((*argv)[1], "--write-seeds") == 0) {
        const Reference& r = reference();
        write_seed((*argv)[2], "key", r.key_text);
        write_seed((*argv)[2], "prehashed", r.prehashed_text);
        write_seed((*argv)[2], "legacy", r.legacy_text);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Reference& ref = reference();
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto key = ms::PublicKey::decode(text); !key) check(known_message(key.error()));

    auto sig = ms::Signature::decode(text);
    ms::PublicKey key;
    key.key_id = ref.key_id;
    std::memcpy(key.key.data(), ref.pk.data(), key.key.size());
    const auto payload = bytes_of(kPayload);
    if (!sig) {
        check(known_message(sig.error()));
    } else {
        const auto whole = ms::verify(key, payload, *sig, true);
        if (!whole) check(known_message(whole.error()));
        if (whole) {
            // Only the key's own signatures pass (Ed25519 as libsodium checks it is not malleable).
            const auto made = ms::Signature::decode(sig->prehashed ? ref.prehashed_text : ref.legacy_text);
            check(made.has_value());
            check(sig->key_id == made->key_id && sig->signature == made->signature &&
                  sig->trusted_comment == made->trusted_comment && sig->global_signature == made->global_signature);
        }
        // The streamed check, the payload in two pieces split where the input's length says.
        if (auto stream = ms::StreamVerifier::start(key, *sig)) {
            check(sig->prehashed);
            const std::size_t cut = size % (payload.size() + 1);
            stream->update(payload.first(cut));
            stream->update(payload.subspan(cut));
            const auto streamed = stream->finish();
            check(streamed.has_value() == whole.has_value());
            if (!streamed) check(streamed.error() == whole.error());
        } else {
            check(stream.error() == ms::StreamVerifier::kLegacyRefused ? !sig->prehashed
                                                                       : stream.error() == ms::kKeyIdMismatch);
        }
        if (!sig->prehashed) check(!ms::verify(key, payload, *sig, false));
    }

    // The same text as the updater receives it: base64 of the file, beside the key's file.
    const auto via_updater = orvik::updater::verify_bytes(payload, base64(text), base64(ref.key_text));
    if (!orvik::text::valid_utf8(text)) {
        check(!via_updater && via_updater.error() == "signature is not UTF-8");
    } else if (sig) {
        const auto direct = ms::verify(key, payload, *sig, true);
        check(via_updater.has_value() == direct.has_value());
    } else {
        check(!via_updater);
    }
    return 0;
}
