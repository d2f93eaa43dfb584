/*
 * Starts a Node.js script as a child process, reads its first output line to learn the port and
 * returns both; a line of another form makes it throw, and kill_on_drop then ends the child.
 */
#include "support/standin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

namespace orvik::testing {

ListeningStandin start_listening_standin(const std::filesystem::path& script, const std::vector<std::string>& args) {
    process::Command cmd("/usr/bin/node");
    cmd.arg(script.string());
    for (const auto& a : args) cmd.arg(a);
    cmd.set_stdout(process::Stdio::piped()).kill_on_drop();
    auto child = cmd.spawn();
    if (!child) throw std::runtime_error("spawn " + script.string() + ": " + child.error().render());
    // The pipe is made blocking below; otherwise read could fail with EAGAIN before the script has
    // written anything and end the loop early.
    auto out = child->take_stdout();
    ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) & ~O_NONBLOCK);
    std::string line;
    char c = 0;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    std::smatch m;
    if (!std::regex_match(line, m, std::regex("listening (\\d+)"))) {
        throw std::runtime_error(script.string() + ": " + line);
    }
    return ListeningStandin{std::move(*child), static_cast<std::uint16_t>(std::stoi(m[1]))};
}

}  // namespace orvik::testing
