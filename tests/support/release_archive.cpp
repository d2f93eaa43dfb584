/*
 * Packs a list of entries into a gzip-compressed tar held in a string, with libarchive writing
 * through a callback instead of to a file. Any entry that cannot be written throws, so a caller
 * never gets a partial archive.
 */
#include "support/release_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <string>

namespace orvik::testing {

std::string make_tar_gz(const std::vector<ArchiveFile>& files) {
    std::string out;
    ::archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // A last block of 1 byte means no padding after the compressed data.
    archive_write_set_bytes_in_last_block(a, 1);
    const auto write_cb = [](::archive*, void* client, const void* data, std::size_t n) -> la_ssize_t {
        // `client` is the `out` passed to archive_write_open2; returning n reports the whole block
        // as taken.
        static_cast<std::string*>(client)->append(static_cast<const char*>(data), n);
        return static_cast<la_ssize_t>(n);
    };
    if (archive_write_open2(a, &out, nullptr, write_cb, nullptr, nullptr) != ARCHIVE_OK) {
        const std::string why = archive_error_string(a) ? archive_error_string(a) : "open failed";
        archive_write_free(a);
        throw std::runtime_error(why);
    }
    for (const auto& f : files) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, f.name.c_str());
        // The tar header carries the size, so it must be set before the header is written and
        // match the data that follows.
        archive_entry_set_size(e, f.directory ? 0 : static_cast<la_int64_t>(f.data.size()));
        archive_entry_set_filetype(e, f.directory ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e, static_cast<mode_t>(f.mode));
        const bool written = archive_write_header(a, e) == ARCHIVE_OK &&
                             (f.directory || archive_write_data(a, f.data.data(), f.data.size()) ==
                                                 static_cast<la_ssize_t>(f.data.size()));
        archive_entry_free(e);
        if (!written) {
            // The message belongs to the archive, so it is copied before the free.
            const std::string why = archive_error_string(a) ? archive_error_string(a) : "write failed";
            archive_write_free(a);
            throw std::runtime_error(why);
        }
    }
    // Closing pushes the tar's end and the gzip trailer through write_cb; `out` is complete only
    // after it.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

}  // namespace orvik::testing
