// The files whose loss after a power cut would cut the user off from data: each is flushed,
// the file before its rename and then its directory. fsync is interposed for this test
// executable to record what was flushed.

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "operator/operator_key.hpp"
#include "stacks/pair.hpp"
#include "stacks/paths.hpp"
#include "stacks/project_config.hpp"
#include "support/test_env.hpp"

namespace {

std::mutex flushed_mutex;
std::vector<std::string> flushed;  // the paths of the descriptors given to fsync, in order

}  // namespace

extern "C" int fsync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    {
        std::lock_guard lock(flushed_mutex);
        flushed.emplace_back(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    return real(fd);
}

namespace orvik {
namespace {

namespace fs = std::filesystem;

TEST(DurableFiles, FileAndDirectoryAreFlushed) {
    testing::TempDir tmp;
    const AppHandle app = testing::make_app(tmp.path());
    struct Case {
        const char* what;
        std::function<Status()> write;
        std::function<fs::path()> target;
    };
    const Case cases[] = {
        {"config.json",
         [&] {
             auto c = project_config::build_new("p1", "P", "p", "zk", std::nullopt, std::nullopt);
             if (!c) return Status(fail(std::move(c.error())));
             return project_config::save(app, *c);
         },
         [&] { return *paths::project_dir(app, "p1") / "config.json"; }},
        {"machine.json",
         [&] {
             return pair::save_machine_config(app, {"dk", "m-1", "Desk", "https://lumdar.example",
                                                    "2024-01-01T00:00:00Z", std::nullopt, std::nullopt});
         },
         [&] { return *pair::machine_config_path(app); }},
        {"operator_identity.json",
         [&] {
             return operator_key::write_identity_file(tmp.path() / "data",
                                                      identity::IdentityFile::new_software("pem", "pub"));
         },
         [&] { return tmp.path() / "data" / "operator_identity.json"; }},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(flushed_mutex);
            flushed.clear();
        }
        ASSERT_TRUE(c.write()) << c.what;
        const fs::path target = c.target();
        ASSERT_TRUE(fs::exists(target)) << c.what;
        std::lock_guard lock(flushed_mutex);
        // The temporary file beside the target (flushed before its rename), then the directory.
        const auto file = std::find_if(flushed.begin(), flushed.end(), [&](const std::string& p) {
            return fs::path(p).parent_path() == target.parent_path() &&
                   fs::path(p).filename().string().starts_with(target.filename().string());
        });
        ASSERT_NE(file, flushed.end()) << c.what << ": the file was not flushed";
        EXPECT_NE(std::find(file, flushed.end(), target.parent_path().string()), flushed.end())
            << c.what << ": its directory was not flushed after it";
    }
}

}  // namespace
}  // namespace orvik
