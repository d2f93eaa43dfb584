/*
 * Turns a project's record into JSON text and back and keeps it in `config.json` of the project's
 * directory. Loading goes from directory to text to parsed record and then checks the id against
 * the folder; saving renders the record first and writes it under a process-wide lock. A new
 * record is built in memory from random secrets and four drawn ports, so it reaches the disk when
 * a caller passes it to save. Writer and parser list the field names separately, so a renamed or
 * added field has to change in both.
 */
#include "stacks/project_config.hpp"

#include <algorithm>
#include <vector>

#include <array>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/file.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/text.hpp"
#include "stacks/paths.hpp"

namespace orvik {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib::project_config";
// Indexed by the enumerator's value: minio is 0 and garage is 1. Both the writer and the parser
// rely on that match, so a new engine needs its name at the same position as in the enum.
constexpr std::array<std::string_view, 2> kStorageNames = {"minio", "garage"};
// Counted in decoded characters, not bytes. The error text in clean_project_name spells the number
// out, so the two change together.
constexpr std::size_t kMaxNameChars = 200;

// Every save of a `config.json` in this process goes through this lock: saves share the
// temporary name `config.json.tmp`, so two at once could rename each other's half-written
// file or fail on a temporary the other one already renamed.
std::mutex& save_mutex() {
    // A local static is constructed on first use, and the language makes that thread-safe, so a
    // save from another file's static initialiser would also find it ready.
    static std::mutex m;
    return m;
}

}  // namespace

// There is no range check: a value outside the enum would read past the two names.
std::string_view storage_engine_name(StorageEngine e) { return kStorageNames[static_cast<std::size_t>(e)]; }

// A password from build_new is 32 hex characters, which mean nothing special in a URL. A user or
// database name with characters such as `/` or `@` would change how the URL is read.
std::string ProjectConfig::database_url(std::string_view user, std::string_view database) const {
    return fmt::format("postgres://{}:{}@127.0.0.1:{}/{}", user, db_password, pg_port, database);
}

namespace project_config {

std::string default_private_bucket() { return "form-uploads"; }

std::string random_hex(std::size_t n) { return text::random_hex(n); }

bool ct_eq(std::string_view a, std::string_view b) { return text::ct_eq(a, b); }

json::Value to_json(const ProjectConfig& c) {
    json::Value v = json::Value::object();
    v["project_id"] = c.project_id;
    v["name"] = c.name;
    v["slug"] = c.slug;
    v["zelk_secret_key"] = c.zelk_secret_key;
    v["better_auth_secret"] = c.better_auth_secret;
    v["db_password"] = c.db_password;
    v["pg_port"] = c.pg_port;
    v["host_port"] = c.host_port;
    v["s3_port"] = c.s3_port;
    // Stored by name, so the file does not depend on the enum's numbering.
    v["storage"] = std::string(storage_engine_name(c.storage));
    v["garage_rpc_port"] = json::optional_value(c.garage_rpc_port);
    v["garage_rpc_secret"] = json::optional_value(c.garage_rpc_secret);
    v["s3_access_key_id"] = c.s3_access_key_id;
    v["s3_secret_access_key"] = c.s3_secret_access_key;
    v["s3_bucket"] = c.s3_bucket;
    v["s3_private_bucket"] = c.s3_private_bucket;
    v["secrets_key"] = json::optional_value(c.secrets_key);
    v["fork_role"] = json::optional_value(c.fork_role);
    v["fork_parent_id"] = json::optional_value(c.fork_parent_id);
    v["version"] = c.version;
    return v;
}

Result<ProjectConfig> parse(std::string_view text) {
    ProjectConfig c;
    // Set before reading because optional fields that are absent leave their member as it is. This
    // value is therefore what an older record without the field ends up with.
    c.storage = StorageEngine::minio;
    c.s3_private_bucket = default_private_bucket();
    // The bindings refer to the members of `c`, so `c` has to stay in place until parse_record is
    // done. The flag tells whether a missing field is an error.
    const json::Field fields[] = {
        json::bind_field("project_id", true, c.project_id),
        json::bind_field("name", true, c.name),
        json::bind_field("slug", true, c.slug),
        json::bind_field("zelk_secret_key", true, c.zelk_secret_key),
        json::bind_field("better_auth_secret", true, c.better_auth_secret),
        json::bind_field("db_password", true, c.db_password),
        json::bind_field("pg_port", true, c.pg_port),
        json::bind_field("host_port", true, c.host_port),
        json::bind_field("s3_port", true, c.s3_port),
        {"storage", false,
         [&c](json::Reader& r) -> Status {
             // Gives the position of the matched name: "garage" is at 1, which casts to
             // StorageEngine::garage. An unknown name is an error and does not fall back to minio.
             auto v = r.variant("StorageEngine", kStorageNames);
             if (!v) return fail(std::move(v.error()));
             c.storage = static_cast<StorageEngine>(*v);
             return {};
         }},
        json::bind_field("garage_rpc_port", false, c.garage_rpc_port),
        json::bind_field("garage_rpc_secret", false, c.garage_rpc_secret),
        json::bind_field("s3_access_key_id", true, c.s3_access_key_id),
        json::bind_field("s3_secret_access_key", true, c.s3_secret_access_key),
        json::bind_field("s3_bucket", true, c.s3_bucket),
        json::bind_field("s3_private_bucket", false, c.s3_private_bucket),
        json::bind_field("secrets_key", false, c.secrets_key),
        json::bind_field("fork_role", false, c.fork_role),
        json::bind_field("fork_parent_id", false, c.fork_parent_id),
        json::bind_field("version", true, c.version),
    };
    // On an error the partly filled record is dropped, so a caller gets a complete record or none.
    if (auto st = json::parse_record(text, "ProjectConfig", fields); !st) return fail(std::move(st.error()));
    return c;
}

Result<ProjectConfig> load(const AppHandle& app, std::string_view project_id) {
    auto dir = paths::project_dir(app, project_id);
    if (!dir) return fail(std::move(dir.error()));
    const fs::path path = *dir / "config.json";
    auto text = file::read_text(path);
    // The OS error is kept under the context: the index's backfill asks for its code to tell an
    // unreadable file from a damaged one.
    if (!text) return fail(std::move(text.error()).context(fmt::format("read {}", path.string())));
    auto config = parse(*text);
    if (!config) return fail(std::move(config.error()).context(fmt::format("parse {}", path.string())));
    // A copied project folder still names the original: acting on it would run, rewrite,
    // rename or delete the other project's data.
    if (config->project_id != project_id)
        return fail("{}: project_id `{}` does not match the project folder `{}`", path.string(), config->project_id,
                    project_id);
    return config;
}

// The directory comes from the record's own project_id, so changing that member redirects the save
// to another project's folder. The lock covers one save, not a caller's load, change and save: the
// record saved last replaces the whole file.
Status save(const AppHandle& app, const ProjectConfig& config) {
    auto dir = paths::project_dir(app, config.project_id);
    if (!dir) return fail(std::move(dir.error()));
    // Rendered before the lock is taken, so other saves wait for file work alone.
    const std::string text = json::pretty(to_json(config));
    {
        std::lock_guard lock(save_mutex());
        if (auto st = file::create_dirs(*dir, fmt::format("mkdir -p {}", dir->string())); !st) return st;
        // Flushed with its directory: the secrets and ports must survive a power cut.
        if (auto st = file::write_atomic({*dir / "config.json", *dir / "config.json.tmp", true}, text); !st)
            return fail(std::move(st.error()));
    }
    log::info(kLogTarget, "project config saved", {{"project_id", config.project_id}});
    return {};
}

Result<std::uint16_t> pick_free_port() {
    // The system hands out a port free on 127.0.0.1; another program may hold it on [::1],
    // where "localhost" reaches that program first. Such a port is drawn again.
    for (int draw = 0; draw < kPortDraws; ++draw) {
        auto port = net::pick_free_port();
        // A failed draw leaves through this same return, at once; the loop repeats only for a port
        // that is unusable on one of the loopback addresses.
        if (!port || net::loopback_can_listen(*port)) return port;
    }
    return fail("no port free on both loopback addresses");
}

// A port found in `avoid` uses up one draw, while an error from `pick` ends the search. With
// `avoid` {5000, 5001} and picks 5000, 5001, 5002, the third draw returns 5002. With
// pick_free_port as `pick`, the two loops together make at most 16 × 16 = 256 system draws.
Result<std::uint16_t> pick_distinct_port(std::span<const std::uint16_t> avoid,
                                         const std::function<Result<std::uint16_t>()>& pick) {
    for (int draw = 0; draw < kPortDraws; ++draw) {
        auto port = pick();
        if (!port) return fail(std::move(port.error()));
        if (std::find(avoid.begin(), avoid.end(), *port) == avoid.end()) return port;
    }
    return fail("no free port apart from the project's other ports");
}

Result<ProjectConfig> build_new(std::string_view project_id, std::string_view name, std::string_view slug,
                                std::string_view zelk_secret_key, std::optional<std::string> fork_role,
                                std::optional<std::string> fork_parent_id) {
    ProjectConfig c;
    // The argument counts bytes, so this secret has 64 characters and the password below has 32.
    c.better_auth_secret = random_hex(32);
    c.db_password = random_hex(16);
    // The ports are free when drawn and differ from one another: two equal ports would make
    // one of the servers find its port taken at every start.
    std::vector<std::uint16_t> drawn;
    // The first draw has nothing to avoid and the fourth avoids three ports. Nothing reserves a
    // port after its draw, which is why the supervisor tests them again before it starts the
    // servers.
    for (int i = 0; i < 4; ++i) {
        auto p = pick_distinct_port(drawn, [] { return pick_free_port(); });
        if (!p) return fail(std::move(p.error()));
        drawn.push_back(*p);
    }
    c.pg_port = drawn[0];
    c.host_port = drawn[1];
    c.s3_port = drawn[2];
    c.garage_rpc_port = drawn[3];
    c.garage_rpc_secret = random_hex(32);
    // Two letters and 12 random bytes in hex: 26 characters.
    c.s3_access_key_id = "GK" + random_hex(12);
    c.s3_secret_access_key = random_hex(32);
    c.s3_bucket = "media";
    c.s3_private_bucket = default_private_bucket();
    c.secrets_key = random_hex(32);
    c.project_id = project_id;
    c.name = name;
    c.slug = slug;
    c.zelk_secret_key = zelk_secret_key;
    c.fork_role = std::move(fork_role);
    c.fork_parent_id = std::move(fork_parent_id);
    // Has to be set here, since the member's default is minio and the supervisor refuses to start
    // such a project.
    c.storage = StorageEngine::garage;
    c.version = 1;
    return c;
}

// Changes the record in memory only. On true the caller has to save it, or the next load would
// lack the key and a different one would be made. A key that is present is kept whatever its
// length.
bool ensure_secrets_key(ProjectConfig& config) {
    if (config.secrets_key && !config.secrets_key->empty()) return false;
    config.secrets_key = random_hex(32);
    return true;
}

PageResult<std::string> clean_project_name(std::string_view name) {
    const std::string_view trimmed = text::trim_white_space(name);
    if (trimmed.empty()) return std::unexpected("the project name is empty");
    std::size_t chars = 0;
    bool control = false;
    // next_scalar moves `pos` past the character it decodes, which is what ends the loop. A
    // two-byte letter such as é therefore counts once.
    for (std::size_t pos = 0; pos < trimmed.size();) {
        const char32_t c = text::next_scalar(trimmed, pos);
        ++chars;
        // Covers the controls below the space, DEL and the range 0x80 to 0x9F. White space at the
        // ends is already trimmed, but a tab inside a name (0x09) is caught here.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) control = true;
    }
    // Tested ahead of the control flag, so a name with both problems reports its length.
    if (chars > kMaxNameChars) return std::unexpected("the project name is longer than 200 characters");
    if (control) return std::unexpected("the project name has control characters");
    // Copied because `trimmed` is a view into the caller's text.
    return std::string(trimmed);
}

}  // namespace project_config
}  // namespace orvik
