// The updater's strict base64 decoder on any text: on ASCII text it accepts exactly what
// libsodium's strict decoder accepts (standard alphabet, padding required, nothing skipped)
// and gives the same bytes; it refuses every byte from 0x80 up (which libsodium 1.0.18 reads
// as symbols); what it accepts is canonical: the bytes encode back to the very input. The
// unwrapping of key and signature texts around it (white space trimmed, UTF-8 required)
// gives a value or a message.

#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "updater/minisign.hpp"
#include "updater/update_verify.hpp"

namespace {

// A property that failed names its line before the run stops.
void check(bool ok, std::source_location at = std::source_location::current()) {
    if (ok) return;
    std::fprintf(stderr, "check failed: %s:%u\n", at.file_name(), static_cast<unsigned>(at.line()));
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvik;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = updater::minisign::base64_decode(text);

    std::vector<unsigned char> bin(size / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    const bool sodium_ok = sodium_base642bin(bin.data(), bin.size(), text.data(), text.size(), nullptr, &len, &end,
                                             sodium_base64_VARIANT_ORIGINAL) == 0 &&
                           end == text.data() + text.size();
    const bool ascii =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    check(ascii ? decoded.has_value() == sodium_ok : !decoded);
    if (decoded) {
        check(std::string_view(reinterpret_cast<const char*>(bin.data()), len) == *decoded);
        std::string again(sodium_base64_encoded_len(decoded->size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(again.data(), again.size(), reinterpret_cast<const unsigned char*>(decoded->data()),
                          decoded->size(), sodium_base64_VARIANT_ORIGINAL);
        again.resize(again.size() - 1);  // the terminating NUL
        check(again == text);
    } else {
        const std::string& m = decoded.error();
        check(m.starts_with("Invalid symbol ") || m.starts_with("Invalid last symbol ") ||
              m.starts_with("Invalid input length: ") || m == "Invalid padding");
    }

    const auto unwrapped = updater::decode_text(text, "signature");
    if (!unwrapped) {
        check(unwrapped.error().starts_with("signature is not valid base64: ") ||
              unwrapped.error() == "signature is not UTF-8");
    } else if (decoded) {
        check(*unwrapped == *decoded);  // nothing to trim from canonical base64
    }
    return 0;
}
