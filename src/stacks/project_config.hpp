#pragma once
// A project's configuration record and its file `config.json` in the project directory:
// identity, generated secrets, the loopback ports of its stack, the object store and the
// bucket names.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "shell/app_handle.hpp"

namespace orvik {

// The project's object store. A record without `storage` reads as minio.
enum class StorageEngine { minio, garage };

std::string_view storage_engine_name(StorageEngine e);

// Members in file order.
struct ProjectConfig {
    std::string project_id;
    std::string name;
    std::string slug;
    std::string zelk_secret_key;
    std::string better_auth_secret;
    std::string db_password;
    std::uint16_t pg_port = 0;
    std::uint16_t host_port = 0;
    std::uint16_t s3_port = 0;
    StorageEngine storage = StorageEngine::minio;
    std::optional<std::uint16_t> garage_rpc_port;
    std::optional<std::string> garage_rpc_secret;
    std::string s3_access_key_id;
    std::string s3_secret_access_key;
    std::string s3_bucket;
    std::string s3_private_bucket;
    std::optional<std::string> secrets_key;
    std::optional<std::string> fork_role;
    std::optional<std::string> fork_parent_id;
    std::uint32_t version = 0;

    // "postgres://<user>:<db_password>@127.0.0.1:<pg_port>/<database>", nothing escaped.
    std::string database_url(std::string_view user, std::string_view database) const;

    bool operator==(const ProjectConfig&) const = default;
};

namespace project_config {

// The record as written to `config.json`: every member, absent optionals as null.
json::Value to_json(const ProjectConfig& c);
// Parses the text of a `config.json`. Errors are the JSON reader's messages.
Result<ProjectConfig> parse(std::string_view text);

// Reads `config.json` of the project. Errors: "invalid project_id", "resolve app_data_dir",
// "read <path>" over the OS error, "parse <path>" over the reader's message, and
// "<path>: project_id `<other>` does not match the project folder `<id>`" for a record
// that names another project (a copied folder).
Result<ProjectConfig> load(const AppHandle& app, std::string_view project_id);

// Stores the record atomically (temporary `config.json.tmp`, 0600, rename), creating the
// project directory first. Saves in this process never overlap; a failed save leaves the
// previous file and no temporary file behind. Errors: those of paths::project_dir,
// "mkdir -p <project dir>" over the OS error, then those of file::write_atomic.
Status save(const AppHandle& app, const ProjectConfig& config);

// A new record with fresh secrets, free loopback ports and the default buckets.
Result<ProjectConfig> build_new(std::string_view project_id, std::string_view name, std::string_view slug,
                                std::string_view zelk_secret_key, std::optional<std::string> fork_role,
                                std::optional<std::string> fork_parent_id);

// Sets a fresh 64-character `secrets_key` when it is absent or empty; true when it did.
bool ensure_secrets_key(ProjectConfig& config);

// The trimmed name, or one of "the project name is empty", "the project name is longer
// than 200 characters", "the project name has control characters".
PageResult<std::string> clean_project_name(std::string_view name);

// n bytes of the OS random source as 2n lowercase hex characters.
std::string random_hex(std::size_t n);
// Equality that does not stop at the first differing byte.
bool ct_eq(std::string_view a, std::string_view b);

// How many fresh ports are drawn before giving up on one that differs from `avoid`, and on
// one free on both loopback addresses.
inline constexpr int kPortDraws = 16;

// A TCP port that was free on 127.0.0.1 and on [::1] when asked (net::loopback_can_listen).
// Errors: "bind ephemeral port" over the OS error; the OS error when the bound address cannot
// be read; "no port free on both loopback addresses" after kPortDraws draws.
Result<std::uint16_t> pick_free_port();

// A fresh port from `pick` that is none of `avoid`; draws at most kPortDraws times.
// Errors: those of `pick`; "no free port apart from the project's other ports".
Result<std::uint16_t> pick_distinct_port(std::span<const std::uint16_t> avoid,
                                         const std::function<Result<std::uint16_t>()>& pick);

// "form-uploads".
std::string default_private_bucket();

}  // namespace project_config
}  // namespace orvik
