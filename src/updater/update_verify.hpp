#pragma once
// Release archives checked against their minisign signature with the release-signing key of
// the application configuration. Key and signature arrive as base64 of the whole minisign
// file texts; every failure is one line of text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "shell/app_handle.hpp"
#include "updater/minisign.hpp"

namespace orvik::updater {

// The configuration's `plugins.updater.pubkey` when it is a JSON string; else "the updater
// public key is missing from the app config".
PageResult<std::string> release_pubkey(const AppHandle& app);

// Reading unit of verify_file.
inline constexpr std::size_t kVerifyPiece = std::size_t{1} << 20;

// White space trimmed from both ends, canonical base64 decoded, UTF-8 required. `what` names
// the input in the messages ("public key", "signature").
PageResult<std::string> decode_text(std::string_view text, std::string_view what);
// Both texts unwrapped and parsed, the key first.
Expected<std::pair<minisign::PublicKey, minisign::Signature>, std::string> key_and_signature(std::string_view signature,
                                                                                             std::string_view pubkey);
// A file checked in one pass of 1 MiB reads (a legacy signature: read whole). Blocking.
PageResult<void> verify_file(const std::filesystem::path& file, std::string_view signature, std::string_view pubkey);
// Bytes in memory. Blocking.
PageResult<void> verify_bytes(std::span<const std::uint8_t> bytes, std::string_view signature, std::string_view pubkey);

}  // namespace orvik::updater
