/*
 * Wraps POSIX descriptor calls to read, write, create and rename files, and turns a failing errno
 * into an error result instead of an exception. Writers share one loop that finishes partial
 * writes, and whole-file replacement goes through a temporary file and a rename. Most functions
 * hold their descriptor in a scoped owner, so early returns close it, while AppendFile keeps one
 * open across calls. Reads come as a whole string, as checked UTF-8, as text whose discarded
 * buffers are wiped, or piece by piece through the caller's buffer.
 */
#include "core/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/process.hpp"
#include "core/text.hpp"

namespace orvik::file {

namespace fs = std::filesystem;

namespace {

// Writes all bytes to fd. Returns 0 or the errno of the failed write.
int write_all(int fd, std::string_view contents) {
    std::size_t done = 0;
    while (done < contents.size()) {
        // One call may accept only part of the data. With 10 bytes and a first result of 4, the
        // next call starts at offset 4 and asks for the remaining 6.
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
    // Without this check, assigning an object to itself would close the descriptor it is meant to
    // keep.
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

AppendFile::~AppendFile() { close(); }

Result<AppendFile> AppendFile::open(const fs::path& p, Append how) {
    // With O_APPEND the kernel moves to the current end before each write, so no offset is tracked
    // here. The mode matters only when O_CREAT makes a new file.
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | (how.create ? O_CREAT : 0) | (how.truncate ? O_TRUNC : 0);
    const int fd = ::open(p.c_str(), flags, static_cast<mode_t>(how.mode));
    if (fd < 0) return fail_errno(errno);
    return AppendFile(fd);
}

Status AppendFile::write(std::string_view bytes) {
    // After an error, the bytes accepted before it stay in the file, so a caller that repeats the
    // whole call can duplicate them.
    if (const int err = write_all(fd_, bytes); err != 0) return fail_errno(err);
    return {};
}

Status AppendFile::sync() {
    if (::fsync(fd_) != 0) return fail_errno(errno);
    return {};
}

void AppendFile::close() {
    if (fd_ >= 0) ::close(fd_);
    // The reset to -1 makes a second close, or the destructor after an explicit close, do nothing.
    fd_ = -1;
}

Status write_atomic(const AtomicWrite& w, std::string_view contents) {
    const std::string temp = w.temp.string();
    // The file starts as 0600 and gets its final mode only after the contents are in. O_NOFOLLOW
    // makes the open fail if the temporary path is a symbolic link.
    process::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(Error::from_errno(errno).context(fmt::format("write {}", temp)));
    // Callers build the Error argument from errno before this body runs, so the close and unlink
    // here cannot change the reported cause.
    auto cleanup = [&](Error e) {
        fd.reset();
        ::unlink(temp.c_str());
        return fail(std::move(e));
    };
    if (const int err = write_all(fd.get(), contents))
        return cleanup(Error::from_errno(err).context(fmt::format("write {}", temp)));
    // A temporary file left by an earlier run may have had other permission bits.
    if (::fchmod(fd.get(), static_cast<mode_t>(w.mode)) != 0) return cleanup(Error::from_errno(errno));
    // The data must reach the disk before the rename, or a crash could leave the target name on
    // incomplete contents.
    if (w.sync && ::fsync(fd.get()) != 0)
        return cleanup(Error::from_errno(errno).context(fmt::format("write {}", temp)));
    // close can report a delayed write error, so it is checked before the target is replaced.
    // Releasing the descriptor first keeps cleanup from closing it again.
    if (::close(fd.release()) != 0) return cleanup(Error::from_errno(errno).context(fmt::format("write {}", temp)));
    const std::string target = w.target.string();
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        return cleanup(Error::from_errno(errno).context(fmt::format("rename {} \u2192 {}", temp, target)));
    }
    if (w.sync) {
        // The rename is an entry in the directory, which needs its own flush. A bare target such
        // as "a.txt" has an empty parent, hence ".". The new file is already in place, so the
        // outcome here does not alter the returned status.
        fs::path dir = w.target.parent_path();
        if (dir.empty()) dir = ".";
        if (process::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd) ::fsync(dfd.get());
    }
    return {};
}

Status write_file(const fs::path& p, std::string_view contents, Create how) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    flags |= how.exclusive ? O_EXCL : O_TRUNC;
    process::UniqueFd fd(::open(p.c_str(), flags, static_cast<mode_t>(how.mode)));
    if (!fd) return fail_errno(errno);
    if (const int err = write_all(fd.get(), contents)) {
        fd.reset();
        // Only O_EXCL proves that this call created the file. Otherwise the path may have existed
        // before, so it is left in place, truncated or partly written.
        if (how.exclusive) ::unlink(p.c_str());
        return fail_errno(err);
    }
    if (::close(fd.release()) != 0) {
        // unlink may overwrite errno, so the close error is saved first.
        const int err = errno;
        if (how.exclusive) ::unlink(p.c_str());
        return fail_errno(err);
    }
    return {};
}

Status write_file(const fs::path& p, std::span<const std::uint8_t> contents, Create how) {
    return write_file(p, std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()), how);
}

Result<std::string> read(const fs::path& p) {
    process::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail_errno(errno);
    std::string out;
    std::array<char, 65536> buf;
    while (true) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        if (n == 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
}

Result<std::string> read_text(const fs::path& p) {
    auto out = read(p);
    if (out && !text::valid_utf8(*out)) return fail("stream did not contain valid UTF-8");
    return out;
}

Result<std::string> read_secret_text(const fs::path& p) {
    process::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail_errno(errno);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
    // One byte more than the file's length: a read that fills it means the file grew.
    std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t filled = 0;
    while (true) {
        // For a 100-byte file the buffer holds 101, and the last read asks for 1 byte and gets 0.
        // If that byte does arrive, the buffer grows to 202. Growing by hand allows the old copy
        // to be wiped, and a full buffer would otherwise request 0 bytes and look like end of
        // file.
        if (filled == out.size()) {
            std::string bigger(out.size() * 2, '\0');
            std::memcpy(bigger.data(), out.data(), filled);
            text::wipe(out);
            out.swap(bigger);
        }
        const ssize_t n = ::read(fd.get(), out.data() + filled, out.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            text::wipe(out);
            return fail_errno(err);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    out.resize(filled);
    if (!text::valid_utf8(out)) {
        text::wipe(out);
        return fail("stream did not contain valid UTF-8");
    }
    return out;
}

Status read_pieces(const fs::path& p, std::span<std::uint8_t> buffer,
                   const std::function<void(std::span<const std::uint8_t>)>& piece) {
    process::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail_errno(errno);
    while (true) {
        // The buffer must not be empty, since a zero-length read returns 0 and ends the loop as if
        // the file had ended. Each piece is overwritten by the next read, so the callback must
        // copy what it wants to keep.
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) return fail_errno(errno);
        if (n == 0) return {};
        piece(buffer.first(static_cast<std::size_t>(n)));
    }
}

bool is_missing_errno(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

bool is_missing(const Error& e) { return is_missing_errno(e.os_error()); }

Result<std::uint64_t> length(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return fail_errno(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::uint64_t> free_space(const fs::path& p) {
    struct statvfs st{};
    if (::statvfs(p.c_str(), &st) != 0) return fail_errno(errno);
    // f_bavail counts units of f_frsize bytes: 1000 units of 4096 give 4096000. Both are widened
    // before multiplying.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

Status remove_file(const fs::path& p) {
    if (::unlink(p.c_str()) != 0) return fail_errno(errno);
    return {};
}

Status rename_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno(errno);
    return {};
}

Status create_dirs(const fs::path& dir, std::string_view context) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) return {};
    Error e = Error::from_errno(ec.value());
    if (context.empty()) return fail(std::move(e));
    return fail(std::move(e).context(std::string(context)));
}

Status create_private_dir(const fs::path& dir) {
    if (dir.has_parent_path()) {
        const fs::path parent = dir.parent_path();
        if (auto st = create_dirs(parent, fmt::format("create {}", parent.string())); !st) return st;
    }
    // An existing entry is accepted for now, whatever it is; the checks below decide whether it
    // can be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno(errno);
    // Check what is there now through a descriptor, so a swap after the check cannot matter.
    process::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOTDIR || errno == ELOOP) return fail("{} is not a directory", dir.string());
        return fail_errno(errno);
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
    if (st.st_uid != ::geteuid()) return fail("{} belongs to another user (uid {})", dir.string(), st.st_uid);
    // The mask includes the setuid, setgid and sticky bits, so 02700 is also reset to 0700. This
    // also repairs a new directory whose mode the creation mask reduced.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return fail_errno(errno);
    return {};
}

Result<fs::path> create_temp_dir(std::string_view prefix) {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return fail_errno(ec.value());
    // mkdtemp replaces the six X characters in place, so the name must be a writable string, and
    // it holds the real path afterwards.
    std::string name = (base / fmt::format("{}XXXXXX", prefix)).string();
    if (::mkdtemp(name.data()) == nullptr) return fail_errno(errno);
    return fs::path(name);
}

}  // namespace orvik::file
