#pragma once
// Release archives for tests: gzip-compressed tar files made with libarchive in memory.

#include <string>
#include <utility>
#include <vector>

namespace orvik::testing {

struct ArchiveFile {
    std::string name;
    std::string data;
    int mode = 0755;
    bool directory = false;  // a folder entry (data unused)
};

// A .tar.gz holding the entries in order.
std::string make_tar_gz(const std::vector<ArchiveFile>& files);

}  // namespace orvik::testing
