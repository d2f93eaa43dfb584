#pragma once
// Helpers for tests that need a display: an Xvfb server of the test program's own, a
// GLib main-context pump with a deadline, a child process whose standard error is read line
// by line, and a check that a PNG picture is not blank.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace orvik::testing {

// An Xvfb server on a free display of its own. It ends with the test program even when that
// is killed; dropping it stops it.
class Xvfb {
public:
    static Result<std::unique_ptr<Xvfb>> start();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":<number>", for DISPLAY.
    const std::string& display() const { return display_; }
    // Ends the server at once (SIGKILL): the display goes away under its clients.
    void kill();

private:
    Xvfb() = default;
    pid_t pid_ = -1;
    std::string display_;
};

// Starts Xvfb on a free display of its own for the test program (whatever DISPLAY says: tests
// run side by side, and a shared screen would show another test's windows), and stops it at
// the end. Register with ::testing::AddGlobalTestEnvironment.
class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
};

// Runs the default GLib main context until `done` is true or the timeout passes; whether
// `done` became true.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// The directory for test artefacts (screenshots) under the build directory.
std::filesystem::path artefact_dir();

struct PictureStats {
    unsigned width = 0;
    unsigned height = 0;
    std::size_t distinct_colours = 0;  // counted up to 4096
};
Result<PictureStats> picture_stats(const std::filesystem::path& png);

// A child process with its standard output and error captured (merged) and read as lines.
class Child {
public:
    // argv[0] is the program; env entries are added to (or replace) the inherited environment.
    static Result<Child> spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {});
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    ~Child();  // SIGKILL and reap when still running

    pid_t pid() const { return pid_; }
    // Reads output until a line contains every needle or the timeout passes; the line.
    std::optional<std::string> wait_for_line(const std::vector<std::string>& needles,
                                             std::chrono::milliseconds timeout);
    const std::vector<std::string>& lines() const { return lines_; }
    // Waits for the process to end (SIGKILL after the timeout); the wait status.
    int wait(std::chrono::milliseconds timeout);
    // Sends SIGTERM, then wait().
    int stop(std::chrono::milliseconds timeout);

private:
    Child(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
    void read_available(std::chrono::milliseconds wait);

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
};

}  // namespace orvik::testing
