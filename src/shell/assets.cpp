/*
 * Finds embedded files by a linear search for the exact key and decompresses them anew on each
 * request, with no cache. Request paths need key_for_path first, because the lookup itself adds no
 * slash. The file table is only viewed, so it must outlive the Assets object.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

namespace orvik::shell {

const EmbeddedFile* Assets::find(std::string_view key) const {
    for (const EmbeddedFile& f : files_)
        if (f.key == key) return &f;
    return nullptr;
}

// An empty optional means no such file; an error inside it means the file exists but failed to
// decompress.
std::optional<Result<std::vector<std::uint8_t>>> Assets::get(std::string_view key) const {
    const EmbeddedFile* f = find(key);
    if (!f) return std::nullopt;
    return with_context(brotli_decompress(f->data, f->size), fmt::format("decompress {}", key));
}

std::string Assets::key_for_path(std::string_view path) {
    if (!path.empty() && path.front() == '/') return std::string(path);
    return "/" + std::string(path);
}

std::string_view Assets::mime_type(std::string_view key) {
    struct Entry {
        std::string_view ext;
        std::string_view mime;
    };
    static constexpr Entry table[] = {
        {".html", "text/html"}, {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},   {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},  {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
        {".woff", "font/woff"}, {".ttf", "font/ttf"},          {".txt", "text/plain"},
    };
    // The comparison is case-sensitive. Table order does not matter, since no extension listed is
    // a suffix of another.
    for (const Entry& e : table)
        if (key.ends_with(e.ext)) return e.mime;
    return "application/octet-stream";
}

Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    std::size_t out_size = size;
    // One extra byte of room would hide a stream longer than announced, so decode into exactly `size`.
    BrotliDecoderResult r = BrotliDecoderDecompress(data.size(), data.data(), &out_size, out.data());
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return fail("corrupt or truncated brotli stream");
    // The decoder replaced the capacity in out_size with the bytes written. A stream of 80 bytes
    // announced as 100 decodes successfully and is caught here.
    if (out_size != size) return fail("brotli stream holds {} bytes, expected {}", out_size, size);
    return out;
}

}  // namespace orvik::shell
