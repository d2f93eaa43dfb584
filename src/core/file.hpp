#pragma once
// Files: the one place that writes, reads and creates them.
//
// Writes never follow a symbolic link at the path they create, and a failed write removes the
// file it was writing; a failed atomic write leaves the target as it was.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace orvik::file {

// Options of an atomic write.
struct AtomicWrite {
    std::filesystem::path target;
    std::filesystem::path temp;                                  // beside the target
    bool sync = false;                                           // flush the file and its directory
    std::filesystem::perms mode = std::filesystem::perms(0600);  // the file's permissions
};

// Writes `contents` to the temporary file (created 0600, or truncated), sets it to `mode`,
// renames it over the target. Errors: "write <temp>" over the OS error, the OS error of
// the chmod, "rename <temp> → <target>" over the OS error. On any failure the temporary
// file is removed and the target is untouched.
Status write_atomic(const AtomicWrite& w, std::string_view contents);

// How write_file creates its file.
struct Create {
    std::filesystem::perms mode = std::filesystem::perms(0666);  // as reduced by the creation mask
    // Fail when the path exists; a file created here is removed again when the write fails.
    bool exclusive = false;
};

// Creates (or truncates) the file and writes all of `contents`. Error: the OS error.
Status write_file(const std::filesystem::path& p, std::string_view contents, Create how = {});
Status write_file(const std::filesystem::path& p, std::span<const std::uint8_t> contents, Create how = {});

// How AppendFile opens its file.
struct Append {
    bool create = true;     // create a missing file (with `mode`, as reduced by the creation mask)
    bool truncate = false;  // empty it first
    std::filesystem::perms mode = std::filesystem::perms(0666);
};

// A file written at its end through one close-on-exec descriptor, closed with the object: a
// download's part file, a child's log.
class AppendFile {
public:
    AppendFile() = default;
    AppendFile(AppendFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    AppendFile& operator=(AppendFile&& o) noexcept;
    ~AppendFile();

    // Error: the OS error (no context).
    static Result<AppendFile> open(const std::filesystem::path& p, Append how = {});
    // Writes all of `bytes`. Error: the OS error.
    Status write(std::string_view bytes);
    // Flushes what was written to the disk. Error: the OS error.
    Status sync();
    // Hands the descriptor over (to a child's standard stream, say); the object is closed after.
    int release() { return std::exchange(fd_, -1); }
    void close();
    bool is_open() const { return fd_ >= 0; }

private:
    explicit AppendFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The whole file. Error: the OS error.
Result<std::string> read(const std::filesystem::path& p);
// The whole file as UTF-8 text. Errors: the OS error; "stream did not contain valid UTF-8".
Result<std::string> read_text(const std::filesystem::path& p);
// read_text for a file that holds a secret: the bytes are read straight into the result,
// sized from the file's length beforehand, so no other buffer holds them; a buffer the file
// outgrew while being read, and the bytes read before a failure, are wiped before they are
// released. The caller wipes the result (text::wipe) when done with it.
Result<std::string> read_secret_text(const std::filesystem::path& p);

// Reads the file from the start into `buffer`, handing each run of bytes read to `piece`
// (one read() per piece, no read retried), until the end of the file. Error: the OS error of
// the open or of the failed read.
Status read_pieces(const std::filesystem::path& p, std::span<std::uint8_t> buffer,
                   const std::function<void(std::span<const std::uint8_t>)>& piece);

// Whether a failed read or stat says the file is not there: no such file (ENOENT), a
// parent that is not a directory (ENOTDIR) or a link that resolves to nothing (ELOOP).
// Any other failure (too many open files, permission, I/O) leaves open whether the file
// exists, and must not be taken for its absence.
bool is_missing(const Error& e);
bool is_missing_errno(int err);

// The length of the file (following links). Error: the OS error.
Result<std::uint64_t> length(const std::filesystem::path& p);

// The bytes this process may still write on the file system that holds `p` (a file or a
// folder): the space free to users other than the superuser. Error: the OS error.
Result<std::uint64_t> free_space(const std::filesystem::path& p);

// Removes the file; never a directory (EISDIR). Error: the OS error.
Status remove_file(const std::filesystem::path& p);

// Renames `from` to `to` (same file system), replacing a file at `to`. Error: the OS error.
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `dir` and its missing parents; an existing directory is fine. Error: the OS error,
// under `context` when one is given (each caller names the context its error reads with).
Status create_dirs(const std::filesystem::path& dir, std::string_view context = {});

// Creates `dir` with permissions 0700 (its missing parents with the default ones), or accepts
// an existing one only when it is a real directory (not a link) owned by this user, whose
// permissions are then set to 0700. Meant for predictable names where someone else may have
// planted a directory first. Errors: "create <parent>" over the OS error;
// the OS error; "<dir> is not a directory";
// "<dir> belongs to another user (uid N)".
Status create_private_dir(const std::filesystem::path& dir);

// A new folder with permissions 0700 and an unpredictable name starting with `prefix`, in the
// system's temporary folder. The caller removes it. Error: the OS error.
Result<std::filesystem::path> create_temp_dir(std::string_view prefix);

}  // namespace orvik::file
