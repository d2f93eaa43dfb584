#pragma once
// Shared helpers for tests: a fresh temporary directory, and an application handle whose
// data directory lies inside it and whose resource directory is the build's.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "shell/app_handle.hpp"

namespace orvik::testing {

// A fresh directory removed (with its contents) when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The development resource directory assembled by the build (ORVIK_TEST_RESOURCE_DIR).
std::filesystem::path resource_dir();
// The source tree (ORVIK_TEST_SOURCE_DIR).
std::filesystem::path source_dir();
// The tests' build of the program (tests/e2e/programs/program.cpp), named orvik-desktop in
// a development build directory of its own: the shipped program with the test variables
// ORVIK_PID_FILE and ORVIK_QORLAN_READY_LIMIT_MS, which the shipped one never reads.
std::filesystem::path test_program();

// An application handle: data under <root>/data/qel.orvik.desktop, cache under
// <root>/cache/qel.orvik.desktop (through XDG_DATA_HOME / XDG_CACHE_HOME, set for the
// process), resources from resource_dir().
AppHandle make_app(const std::filesystem::path& root);

// An application handle whose resource directory is `root` (data and cache as the process
// has them), holding nothing but a link to the build's node program: for tests of a
// missing bundle, which may add files to it.
AppHandle make_app_with_only_node(const std::filesystem::path& root);

// A fixture whose tests each get a fresh temporary directory and an application handle
// made in it (make_app).
class AppTest : public ::testing::Test {
protected:
    TempDir tmp_;
    AppHandle app_ = make_app(tmp_.path());
};

// Whether a process with this pid exists (and is not a zombie of ours).
bool process_alive(int pid);

}  // namespace orvik::testing
