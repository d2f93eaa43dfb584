#include "support/display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include <glib.h>
#include <png.h>

#include "support/test_env.hpp"

extern char** environ;

namespace orvik::testing {

namespace {

using Clock = std::chrono::steady_clock;

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

Result<std::unique_ptr<Xvfb>> Xvfb::start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno(errno);
    std::string fd_text = std::to_string(fds[1]);
    std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", fd_text, "-screen", "0",
                                     "1600x1000x24",  "-nolisten",  "tcp",   "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) {
        const int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return fail_errno(err);
    }
    const pid_t parent = ::getpid();
    // fork, not posix_spawn: the server must end with this program even when it is killed
    // (a test's own re-executed child, or ctest's time limit), and must not hold the test's
    // output open, or ctest would wait for it. Only async-signal-safe calls in the child.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
        ::fcntl(fds[1], F_SETFD, 0);  // the one descriptor Xvfb reports its display on
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    const int fork_errno = errno;
    ::close(devnull);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return fail(Error::from_errno(fork_errno).context("start Xvfb"));
    }
    std::unique_ptr<Xvfb> server(new Xvfb);
    server->pid_ = pid;
    std::string number;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
        if (!wait_readable(fds[0], std::chrono::milliseconds(500))) continue;
        char buf[32];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) return fail("Xvfb did not report its display");
    number.erase(number.find('\n'));
    server->display_ = ":" + number;
    return server;
}

Xvfb::~Xvfb() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

void Xvfb::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

namespace {
// The test program's one Xvfb: test files of one executable may each register the
// environment, and only the first registration starts a server.
std::unique_ptr<Xvfb> g_xvfb;
}  // namespace

void XvfbEnvironment::SetUp() {
    if (g_xvfb) return;
    auto server = Xvfb::start();
    ASSERT_TRUE(server) << server.error().render();
    g_xvfb = std::move(*server);
    ::setenv("DISPLAY", g_xvfb->display().c_str(), 1);
}

void XvfbEnvironment::TearDown() { g_xvfb.reset(); }

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // A periodic source wakes the blocking iteration so the deadline is seen.
    guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    auto deadline = Clock::now() + timeout;
    bool ok = done();
    while (!ok && Clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        ok = done();
    }
    g_source_remove(tick);
    return ok;
}

std::filesystem::path artefact_dir() {
    std::filesystem::path dir = resource_dir() / "test-artefacts";
    std::filesystem::create_directories(dir);
    return dir;
}

Result<PictureStats> picture_stats(const std::filesystem::path& png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, png.c_str())) return fail("read {}: {}", png.string(), image.message);
    image.format = PNG_FORMAT_RGBA;
    std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        std::string msg = image.message;
        png_image_free(&image);
        return fail("decode {}: {}", png.string(), msg);
    }
    PictureStats stats{image.width, image.height, 0};
    std::set<std::uint32_t> colours;
    for (std::size_t i = 0; i + 3 < pixels.size() && colours.size() < 4096; i += 4) {
        colours.insert(static_cast<std::uint32_t>(pixels[i]) << 24 | static_cast<std::uint32_t>(pixels[i + 1]) << 16 |
                       static_cast<std::uint32_t>(pixels[i + 2]) << 8 | pixels[i + 3]);
    }
    stats.distinct_colours = colours.size();
    return stats;
}

Result<Child> Child::spawn(std::vector<std::string> argv_in, const std::map<std::string, std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno(errno);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        if (!env.contains(name)) env_strings.push_back(entry);
    }
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& a : argv_in) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return fail(Error::from_errno(rc).context(fmt::format("spawn {}", argv_in[0])));
    }
    return Child(pid, fds[0]);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), fd_(std::exchange(other.fd_, -1)), partial_(std::move(other.partial_)),
      lines_(std::move(other.lines_)) {}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (fd_ >= 0) ::close(fd_);
}

void Child::read_available(std::chrono::milliseconds wait) {
    if (fd_ < 0 || !wait_readable(fd_, wait)) return;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    partial_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
    }
}

std::optional<std::string> Child::wait_for_line(const std::vector<std::string>& needles,
                                                std::chrono::milliseconds timeout) {
    auto matches = [&](const std::string& line) {
        return std::all_of(needles.begin(), needles.end(),
                           [&](const std::string& n) { return line.find(n) != std::string::npos; });
    };
    std::size_t seen = 0;
    auto deadline = Clock::now() + timeout;
    while (true) {
        for (; seen < lines_.size(); ++seen)
            if (matches(lines_[seen])) return lines_[seen];
        if (fd_ < 0 || Clock::now() >= deadline) return std::nullopt;
        read_available(std::chrono::milliseconds(200));
    }
}

int Child::stop(std::chrono::milliseconds timeout) {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return wait(timeout);
}

int Child::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    int status = 0;
    auto deadline = Clock::now() + timeout;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        read_available(std::chrono::milliseconds(50));
    }
    pid_ = -1;
    return status;
}

}  // namespace orvik::testing
