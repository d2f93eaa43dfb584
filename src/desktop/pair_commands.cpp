#include "desktop/pair_commands.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "control_server/supervisor_server.hpp"
#include "core/text.hpp"
#include "stacks/pair.hpp"

namespace orvik::pair_commands {

namespace fs = std::filesystem;

async::Task<Answer> redeem_pair(std::string code, std::string machine_name, std::optional<std::string> lumdar_url,
                                AppHandle app) {
    const std::string_view trimmed_code = text::trim_white_space(code);
    if (trimmed_code.empty() || trimmed_code.size() > kMaxCodeBytes)
        co_return std::unexpected(std::string("code required"));
    const std::string_view trimmed_name = text::trim_white_space(machine_name);
    if (trimmed_name.empty() || trimmed_name.size() > kMaxMachineNameBytes)
        co_return std::unexpected(std::string("machine_name required (1..100)"));
    std::string origin;
    if (lumdar_url) origin = std::string(text::trim_white_space(*lumdar_url));
    if (origin.empty()) origin = pair::default_coordinator_origin();

    auto done = co_await pair::redeem_flow(std::move(app), std::string(trimmed_code), std::string(trimmed_name),
                                           std::move(origin));
    if (!done) co_return for_page(done.error());
    co_return done->to_value();
}

namespace {

// Makes the supervisor's agent follow the machine file, under its lock; then the state event.
async::Task<Result<bool>> follow_pairing(const AppHandle& app, const state::SharedSupervisor& sup,
                                         const state::SharedStartupError& rt,
                                         const commands::SharedServerAccess& sup_url) {
    Result<bool> held;
    {
        auto guard = co_await sup->lock();
        held = co_await guard->ensure_ferrowick(app, sup_url->url, sup_url->token);
    }
    if (held) co_await state::emit(app, rt, sup);
    co_return held;
}

}  // namespace

async::Task<Answer> unpair_machine(AppHandle app, state::SharedSupervisor sup, state::SharedStartupError rt,
                                   commands::SharedServerAccess sup_url) {
    auto path = pair::machine_config_path(app);
    if (!path) co_return for_page(path.error());
    std::error_code ec;
    if (fs::exists(fs::symlink_status(*path, ec))) {
        if (!fs::remove(*path, ec) && ec) {
            co_return for_page(Error::from_errno_with_code(ec.value()).context("remove machine.json"));
        }
    }
    auto held = co_await follow_pairing(app, sup, rt, sup_url);
    if (!held) co_return for_page(held.error());
    co_return nullptr;
}

async::Task<Answer> refresh_ferrowick(AppHandle app, state::SharedSupervisor sup, state::SharedStartupError rt,
                                      commands::SharedServerAccess sup_url) {
    auto held = co_await follow_pairing(app, sup, rt, sup_url);
    if (!held) co_return for_page(held.error());
    co_return *held;
}

}  // namespace orvik::pair_commands
