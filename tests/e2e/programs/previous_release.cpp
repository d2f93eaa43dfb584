// The program as an older release of itself, for the end-to-end test of an update: the same
// program, with a version that orders just before this one, whose update service is the
// release-server stand-in on this machine's loopback interface. Only the tests build it, and
// only with the development release key; whatever it installs is verified with that key like
// any download of the program. It takes the test variables of run_options.hpp as the tests'
// build of this version does.
//
//   orvik-desktop-previous <port of the release-server stand-in on 127.0.0.1>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "config/manifest.hpp"
#include "desktop/frame.hpp"
#include "e2e/programs/run_options.hpp"
#include "shell/semver.hpp"

namespace {

using namespace orvik;

std::uint16_t release_server_port = 0;  // set once, before the context is built

shell::AppContext previous_release() {
    shell::AppContext ctx = run::inner();
    // A pre-release of this version orders before it, so this version is the update.
    ctx.config.version = std::string(config::kVersion) + "-previous";
    auto version = shell::Version::parse(ctx.config.version);
    if (!version) {
        std::fprintf(stderr, "invalid version %s: %s\n", ctx.config.version.c_str(), version.error().render().c_str());
        std::exit(101);
    }
    ctx.package.version = *version;
    ctx.config.plugins["updater"]["endpoints"] =
        json::Value::array({config::updater_endpoint(fmt::format("http://127.0.0.1:{}", release_server_port))});
    return ctx;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view arg = argc == 2 ? argv[1] : "";
    auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), release_server_port);
    if (arg.empty() || ec != std::errc() || end != arg.data() + arg.size() || release_server_port == 0) {
        std::fprintf(stderr, "usage: %s <port of the release server on 127.0.0.1>\n", argc > 0 ? argv[0] : "");
        return 2;
    }
    desktop::run(previous_release, testing::run_options_from_environment());
}
