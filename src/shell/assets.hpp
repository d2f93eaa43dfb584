#pragma once
// The embedded front-end files: brotli-compressed contents under keys such as "/index.html",
// decompressed when a page asks for them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace orvik::shell {

struct EmbeddedFile {
    std::string_view key;                // "/index.html"
    std::span<const std::uint8_t> data;  // brotli-compressed
    std::size_t size;                    // size when decompressed
};

class Assets {
public:
    Assets() = default;
    explicit Assets(std::span<const EmbeddedFile> files) : files_(files) {}

    // The file stored under exactly this key, or nothing.
    const EmbeddedFile* find(std::string_view key) const;
    // The decompressed contents of the file under this key; nothing when there is none.
    std::optional<Result<std::vector<std::uint8_t>>> get(std::string_view key) const;

    std::span<const EmbeddedFile> files() const { return files_; }

    // The key a request path maps to: the path with a leading "/" ("index.html" → "/index.html").
    static std::string key_for_path(std::string_view path);
    // The MIME type served for a key, from its extension.
    static std::string_view mime_type(std::string_view key);

private:
    std::span<const EmbeddedFile> files_;
};

// Decompresses a brotli stream whose decompressed size is known.
Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data, std::size_t size);

}  // namespace orvik::shell
