#include "support/test_env.hpp"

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
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path resource_dir() {
    const char* v = std::getenv("ORVIK_TEST_RESOURCE_DIR");
    return v ? fs::path(v) : fs::path(ORVIK_TEST_BUILD_DIR);
}

fs::path source_dir() {
    const char* v = std::getenv("ORVIK_TEST_SOURCE_DIR");
    return v ? fs::path(v) : fs::path(ORVIK_TEST_SOURCE_ROOT);
}

AppHandle make_app(const fs::path& root) {
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    auto service = std::make_shared<shell::PathService>("qel.orvik.desktop", "Orvik");
    service->set_resource_dir(resource_dir());
    return AppHandle(std::move(service));
}

bool process_alive(int pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0) return errno == EPERM;
    // A zombie still answers kill(0); look at its state.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) return line[close + 2] != 'Z';
    return true;
}

}  // namespace orvik::testing
