/*
 * Turns the updater's operations into answers for the page: a result becomes JSON, with null where
 * there is nothing to tell, and an error passes on its text. Most bodies are one call and a
 * conversion. download_and_wait adds a loop that waits for the download job to end and reads the
 * outcome from the shared status, and download_and_install goes on to the install after that.
 */
#include "updater/update_commands.hpp"

#include "updater/update_check.hpp"
#include "updater/update_install.hpp"
#include "updater/update_settings.hpp"
#include "updater/update_task.hpp"
#include "updater/updater.hpp"

namespace orvik::updater::page {

Answer update_status() { return updater::to_json(updater::status()); }

Answer cancel_update_download() {
    updater::cancel_update_download();
    return json::Value(nullptr);
}

Answer get_update_settings(AppHandle app) { return settings::to_json(settings::get_update_settings(app)); }

Answer set_auto_download_updates(AppHandle app, bool enabled) {
    auto s = settings::set_auto_download_updates(app, enabled);
    if (!s) return std::unexpected(std::move(s.error()));
    return settings::to_json(*s);
}

async::Task<Answer> check_for_update(AppHandle app) {
    auto info = co_await updater::check_for_update(std::move(app));
    if (!info) co_return std::unexpected(std::move(info.error()));
    co_return updater::to_json(*info);
}

async::Task<Answer> download_update(AppHandle app) {
    auto started = co_await updater::download_update(std::move(app));
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return json::Value(nullptr);
}

async::Task<Answer> stage_update(AppHandle app) {
    auto staged = co_await updater::stage_update(std::move(app));
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    co_return json::Value(std::move(*staged));
}

async::Task<Answer> install_update(AppHandle app) {
    auto installed = co_await updater::install_update(std::move(app));
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    co_return json::Value(nullptr);
}

async::Task<Answer> download_and_wait(AppHandle app) {
    auto started = co_await updater::download_update(app);
    if (!started) co_return std::unexpected(std::move(started.error()));
    // A successful start says nothing about the outcome, so that is read from the status once the
    // job has ended. A turn of the loop repeats just when a newer job has taken the slot.
    for (;;) {
        co_await updater::job_ended();
        const updater::UpdateStatus now = updater::status();
        // Installing counts as success too, since install_update sets it after finding the archive
        // complete.
        if (std::holds_alternative<updater::Ready>(now) || std::holds_alternative<updater::Installing>(now))
            co_return json::Value(nullptr);
        if (const auto* failed = std::get_if<updater::Failed>(&now)) co_return std::unexpected(failed->detail);
        if (std::holds_alternative<updater::Downloading>(now) || std::holds_alternative<updater::Verifying>(now)) {
            // Another download was registered after this one ended: its end decides.
            if (*updater::lock(updater::JOB)) continue;
            // With no job left, nothing is expected to move the status on, and waiting again could
            // go on for ever.
            co_return std::unexpected(std::string("the update download ended without a result"));
        }
        // Idle ends up here and is reported as a cancelled download.
        co_return std::unexpected(std::string("the update download was cancelled"));
    }
}

async::Task<Answer> download_and_install(AppHandle app) {
    auto downloaded = co_await download_and_wait(app);
    // A failed or cancelled download is answered as it is, and no install is tried.
    if (!downloaded) co_return downloaded;
    co_return co_await install_update(std::move(app));
}

}  // namespace orvik::updater::page
