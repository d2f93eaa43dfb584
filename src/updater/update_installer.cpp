/*
 * Puts the bytes of a release archive in place of the running copy. detect decides from the
 * environment and dpkg's file list which way applies, and its Target goes to install, which picks
 * the AppImage or the Debian path. Both get their payload from extract, which reads the archive in
 * memory, and both run it through async::run_blocking because unpacking blocks. The archive
 * travels as a shared pointer that each background job copies. Nothing here checks a signature, so
 * the caller must have done that before install.
 */
#include "updater/update_installer.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "config/manifest.hpp"
#include "core/error.hpp"
#include "core/file.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace orvik::updater {

namespace fs = std::filesystem;

namespace {

// Blocking, so install runs it as a background job. Extraction comes first: an archive without an
// image leaves the installed file untouched.
PageResult<void> install_appimage(const fs::path& image, std::string_view archive) {
    auto data = extract(archive, ".AppImage");
    if (!data) return std::unexpected(std::move(data.error()));
    // A link to the image is kept: the file it leads to is replaced.
    std::error_code ec;
    // canonical also fails when the image no longer exists, so an image that was moved or deleted
    // ends here with the OS error.
    const fs::path target = fs::canonical(image, ec);
    if (ec)
        return for_page(
            Error::from_errno_with_code(ec.value()).context(fmt::format("couldn't replace {}", image.string())));
    // The temporary file shares the target's folder because a rename can replace a file atomically
    // only within one file system. The random part keeps two attempts from using the same name.
    const fs::path temp =
        target.parent_path() / fmt::format(".{}.update-{}", target.filename().string(), text::random_hex(8));
    if (auto st = file::write_atomic({target, temp, true, fs::perms(0755)}, *data); !st)
        return std::unexpected(fmt::format("couldn't replace {}: {}", target.string(), os_text(st.error())));
    return {};
}

// The last line of a tool's error output, for the page.
std::string last_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    // Trailing line ends are already gone, so "a\nb\n" gives "b"; a text without a line break
    // stays whole.
    if (auto nl = text.rfind('\n'); nl != std::string::npos) text.erase(0, nl + 1);
    return text;
}

async::Task<PageResult<void>> install_deb(Target target, std::shared_ptr<const std::string> archive) {
    // The job holds its own reference to the archive, so the bytes outlive the switch to the
    // blocking thread.
    auto job = [archive] { return extract(*archive, ".deb"); };
    auto deb = co_await async::run_blocking(std::move(job));
    if (!deb) co_return std::unexpected(std::move(deb.error()));
    // A private folder: nobody else can swap the package between our write and dpkg's read.
    auto dir = file::create_temp_dir("orvik-update-");
    if (!dir)
        co_return std::unexpected(fmt::format("couldn't create a folder for the package: {}", os_text(dir.error())));
    // Removes the folder on every way out, early errors included. As a local of the coroutine it
    // lives across the wait below, so the package stays on disk until dpkg has ended.
    struct Remove {
        fs::path dir;
        ~Remove() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } remove{*dir};
    const fs::path package = *dir / fmt::format("{}.deb", config::kPackageName);
    if (auto st = file::write_file(package, *deb, {fs::perms(0644), true}); !st)
        co_return std::unexpected(fmt::format("couldn't write the package: {}", os_text(st.error())));
    deb->clear();
    process::Command cmd(target.pkexec.string());
    cmd.arg(target.dpkg.string()).arg("-i").arg(package.string());
    cmd.set_stdin(process::Stdio::null()).set_stdout(process::Stdio::piped()).set_stderr(process::Stdio::piped());
    // No limit: the administrator may take as long as they like over the password.
    auto out = co_await process::run(std::move(cmd));
    if (!out)
        co_return std::unexpected(fmt::format("couldn't run {}: {}", target.pkexec.string(), os_text(out.error())));
    // A dismissed password dialog ends up here too, since pkexec then exits with a nonzero status.
    if (!out->status.success()) {
        const std::string why = last_line(out->stderr_text);
        co_return std::unexpected(
            fmt::format("installing the package failed ({}){}{}", out->status.render(), why.empty() ? "" : ": ", why));
    }
    co_return PageResult<void>{};
}

}  // namespace

PageResult<std::string> extract(std::string_view archive, std::string_view suffix) {
    // Frees the libarchive handle on every return, after the error text has been copied out of it.
    struct Reader {
        ::archive* a = archive_read_new();
        ~Reader() { archive_read_free(a); }
    } r;
    const auto unreadable = [&] {
        const char* why = archive_error_string(r.a);
        return std::unexpected(fmt::format("the update archive can't be read: {}", why ? why : "unknown error"));
    };
    archive_read_support_filter_gzip(r.a);
    archive_read_support_format_tar(r.a);
    if (archive_read_open_memory(r.a, archive.data(), archive.size()) != ARCHIVE_OK) return unreadable();
    archive_entry* entry = nullptr;
    while (true) {
        const int rc = archive_read_next_header(r.a, &entry);
        if (rc == ARCHIVE_EOF) break;
        // A warning still delivers a usable entry, so only harder failures stop the search.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return unreadable();
        const char* name = archive_entry_pathname(entry);
        // Folders and links are passed over even when their name fits. The next header call skips
        // the data of an entry left unread.
        if (archive_entry_filetype(entry) != AE_IFREG || name == nullptr ||
            !text::ascii_lower(name).ends_with(text::ascii_lower(suffix)))
            continue;
        std::string out;
        // The recorded size only saves reallocations; the loop below reads until the entry ends,
        // whatever the header said.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
            out.reserve(static_cast<std::size_t>(archive_entry_size(entry)));
        std::array<char, std::size_t{1} << 16> buf;
        while (true) {
            const la_ssize_t n = archive_read_data(r.a, buf.data(), buf.size());
            // A read error drops what was gathered so far, so a caller never gets a partial file.
            if (n < 0) return unreadable();
            if (n == 0) break;
            out.append(buf.data(), static_cast<std::size_t>(n));
        }
        return out;
    }
    return std::unexpected(fmt::format("the update archive holds no {} file", suffix));
}

Target detect(const fs::path& dpkg_info_dir) {
    Target t;
    // The AppImage test comes first and wins over a package listing. An empty, relative or stale
    // value falls through to the dpkg test.
    if (const char* image = std::getenv("APPIMAGE"); image && *image && fs::path(image).is_absolute()) {
        std::error_code ec;
        if (fs::is_regular_file(image, ec)) {
            t.kind = Target::Kind::appimage;
            t.image = image;
            return t;
        }
    }
    const auto exe = process::own_executable();
    if (!exe) return t;
    auto list = file::read(dpkg_info_dir / fmt::format("{}.list", config::kPackageName));
    if (!list) return t;
    for (std::size_t start = 0; start < list->size();) {
        std::size_t end = list->find('\n', start);
        if (end == std::string::npos) end = list->size();
        // Compares whole lines, so a listed "/usr/bin/app-helper" doesn't match an executable
        // "/usr/bin/app".
        if (std::string_view(*list).substr(start, end - start) == exe->native()) {
            t.kind = Target::Kind::deb;
            return t;
        }
        start = end + 1;
    }
    return t;
}

std::optional<std::string> package_type() {
    switch (detect().kind) {
        case Target::Kind::appimage: return "appimage";
        case Target::Kind::deb: return "deb";
        case Target::Kind::none: break;
    }
    return std::nullopt;
}

async::Task<PageResult<void>> install(Target target, std::shared_ptr<const std::string> archive) {
    if (target.kind == Target::Kind::appimage) {
        // Copies the path and the shared pointer, so the job refers to nothing in this coroutine's
        // frame.
        auto job = [image = target.image, archive] { return install_appimage(image, *archive); };
        auto done = co_await async::run_blocking(std::move(job));
        co_return done;
    }
    if (target.kind == Target::Kind::deb) {
        auto task = install_deb(std::move(target), std::move(archive));
        auto done = co_await std::move(task);
        co_return done;
    }
    co_return std::unexpected(std::string(kCannotUpdate));
}

}  // namespace orvik::updater
