/*
 * Finds the release key in the configuration and checks an archive, in memory or on disk, against
 * its signature. Both checks first call key_and_signature, which passes each text through
 * decode_text before minisign parses it. The archive's bytes are looked at only once both have
 * parsed. The first failure ends the work and comes back as text.
 */
#include "updater/update_verify.hpp"

#include <vector>

#include "core/file.hpp"
#include "core/text.hpp"
#include "shell/app_context.hpp"

namespace orvik::updater {

// A null context, a missing entry and a value of the wrong type all fall through to the one error
// at the end; no default key is substituted.
PageResult<std::string> release_pubkey(const AppHandle& app) {
    const shell::AppContext* ctx = app.context();
    if (ctx) {
        const json::Value& plugins = ctx->config.plugins;
        auto updater = plugins.find("updater");
        if (updater != plugins.end() && updater->is_object()) {
            auto key = updater->find("pubkey");
            if (key != updater->end() && key->is_string()) return key->get<std::string>();
        }
    }
    return std::unexpected(std::string("the updater public key is missing from the app config"));
}

namespace {

// The code point starting at `s[i]` and its length; a malformed sequence counts as one
// non-space byte.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {0xfffd, 1};
    // The shift leaves the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for lengths 2, 3 and
    // 4. For e3 80 80, 0xe3 & 0x0f gives 3, and two rounds of six bits make it 0x3000, the
    // ideographic space.
    char32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xc0) != 0x80) return {0xfffd, 1};
        cp = (cp << 6) | (b(i + k) & 0x3f);
    }
    return {cp, len};
}

// The replacement value 0xfffd is not in this list, so a malformed byte ends the trimming on
// either side.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// White space (Unicode's White_Space property) removed from both ends.
std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [cp, len] = code_point_at(s, begin);
        if (!is_white_space(cp)) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;  // back to the first byte of the last code point
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && end - start < 4) --start;
        auto [cp, len] = code_point_at(s, start);
        // The code point must end exactly at `end`. In "x", space, 0x80 the walk back lands on the
        // space, whose length 1 stops short of the stray byte, so nothing is cut.
        if (start + len != end || !is_white_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace

PageResult<std::string> decode_text(std::string_view text, std::string_view what) {
    auto bytes = minisign::base64_decode(trim_white_space(text));
    if (!bytes) return std::unexpected(fmt::format("{} is not valid base64: {}", what, bytes.error()));
    if (!text::valid_utf8(*bytes)) return std::unexpected(fmt::format("{} is not UTF-8", what));
    return std::move(*bytes);
}

// When both texts are bad, the error names the public key, since the signature is not looked at
// before the key has parsed.
Expected<std::pair<minisign::PublicKey, minisign::Signature>, std::string> key_and_signature(std::string_view signature,
                                                                                             std::string_view pubkey) {
    auto key_text = decode_text(pubkey, "public key");
    if (!key_text) return std::unexpected(std::move(key_text.error()));
    auto key = minisign::PublicKey::decode(*key_text);
    if (!key) return std::unexpected(fmt::format("public key: {}", key.error()));
    auto sig_text = decode_text(signature, "signature");
    if (!sig_text) return std::unexpected(std::move(sig_text.error()));
    auto sig = minisign::Signature::decode(*sig_text);
    if (!sig) return std::unexpected(fmt::format("signature: {}", sig.error()));
    return std::pair{std::move(*key), std::move(*sig)};
}

PageResult<void> verify_bytes(std::span<const std::uint8_t> bytes, std::string_view signature,
                              std::string_view pubkey) {
    auto parsed = key_and_signature(signature, pubkey);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return minisign::verify(parsed->first, bytes, parsed->second, true);
}

PageResult<void> verify_file(const std::filesystem::path& path, std::string_view signature, std::string_view pubkey) {
    auto parsed = key_and_signature(signature, pubkey);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const auto& [key, sig] = *parsed;
    auto stream = minisign::StreamVerifier::start(key, sig);
    if (!stream) {
        // A legacy signature covers the file's bytes themselves rather than their hash, so it
        // cannot be checked piece by piece. Only this refusal leads to the whole read, which needs
        // memory for the entire archive; other errors are final.
        if (stream.error() != minisign::StreamVerifier::kLegacyRefused)
            return std::unexpected(std::move(stream.error()));
        auto whole = file::read(path);
        if (!whole) return std::unexpected(os_text(whole.error()));
        return minisign::verify(key, text::bytes_of(*whole), sig, true);
    }
    std::vector<std::uint8_t> buffer(kVerifyPiece);
    auto read = file::read_pieces(path, buffer, [&](std::span<const std::uint8_t> piece) { stream->update(piece); });
    // A failed read has to return before finish(), or a partly hashed file would be reported as a
    // signature mismatch instead of a disk error.
    if (!read) return std::unexpected(os_text(read.error()));
    return stream->finish();
}

}  // namespace orvik::updater
