/*
 * Gives tests temporary directories, application handles with chosen resource directories, and a
 * check whether a process still runs. make_app and make_app_with_only_node both go through
 * app_with_resources, but the first sets the XDG variables for the whole process while the second
 * leaves them alone. The resource and source directories come from environment variables, with
 * paths fixed at build time as the fallback.
 */
#include "support/test_env.hpp"
#include "shell/testing.hpp"

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>

namespace orvik::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "orvik-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
    // the real path.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path resource_dir() {
    const char* v = std::getenv("ORVIK_TEST_RESOURCE_DIR");
    return v ? fs::path(v) : fs::path(ORVIK_TEST_BUILD_DIR);
}

fs::path test_program() { return resource_dir() / "test-program" / "orvik-desktop"; }

fs::path source_dir() {
    const char* v = std::getenv("ORVIK_TEST_SOURCE_DIR");
    return v ? fs::path(v) : fs::path(ORVIK_TEST_SOURCE_ROOT);
}

namespace {

AppHandle app_with_resources(const fs::path& resources) {
    auto service = std::make_shared<shell::PathService>("qel.orvik.desktop", "Orvik");
    orvik::shell::PathServiceSeams::set_resource_dir(*service, resources);
    return AppHandle(std::move(service));
}

}  // namespace

AppHandle make_app(const fs::path& root) {
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    return app_with_resources(resource_dir());
}

AppHandle make_app_with_only_node(const fs::path& root) {
    const fs::path node = "resources/runtime/node-linux-x64/bin/node";
    fs::create_directories((root / node).parent_path());
    fs::create_symlink(resource_dir() / node, root / node);
    return app_with_resources(root);
}

bool process_alive(int pid) {
    // kill takes 0 and negative numbers as process groups, or as every process it may signal for
    // -1.
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0) return errno == EPERM;
    // A zombie still answers kill(0); look at its state.
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::ifstream stat(proc / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    // In "17 (node) Z 1" the state stands two characters after the last parenthesis.
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z') return true;
    // The main thread of a multi-threaded process turns zombie before its other threads have
    // ended; the process is gone (and can be waited for) only when it is the last one.
    std::error_code ec;
    std::size_t threads = 0;
    for (fs::directory_iterator it(proc / "task", ec), end; !ec && it != end; it.increment(ec)) ++threads;
    // A zombie main thread with two others still running lists 3 tasks and counts as alive; a
    // single task left means the process is gone.
    return threads > 1;
}

}  // namespace orvik::testing
