#pragma once
// The updater's page commands, as bodies for the command dispatcher's table. They sit in
// updater::page because most share their name with the updater operation they answer for.

#include <string>

#include "core/async.hpp"
#include "core/json.hpp"
#include "shell/app_handle.hpp"
#include "shell/invoke.hpp"

namespace orvik::updater::page {

using shell::Answer;

// In place: the current status as its JSON object.
Answer update_status();
// In place: asks a registered download job to stop; null. The status is left to the job.
Answer cancel_update_download();
// In place: the update settings as compact JSON.
Answer get_update_settings(AppHandle app);
// In place: stores the auto-download choice; the new settings, or only the outermost
// message of the write's error.
Answer set_auto_download_updates(AppHandle app, bool enabled);

// Task: whether a newer release is offered, as the compact UpdateInfo object; or the
// check's error text.
async::Task<Answer> check_for_update(AppHandle app);
// Task: starts the download of the offered release; null once the download task runs (or the
// archive is already complete, or a download is already registered), or the error text.
async::Task<Answer> download_update(AppHandle app);

// Task: marks the downloaded release for the next start; its version as a JSON string, or
// the refusal's text.
async::Task<Answer> stage_update(AppHandle app);
// Task: installs the downloaded release and relaunches; null, or the refusal's or the
// install's text.
async::Task<Answer> install_update(AppHandle app);

// The window shell's updater facility (updater.check, .download, .install,
// .download_and_install) runs over the same pipeline: check and install are the commands
// above; these two wait for the download.

// Task: starts the download of the offered release (or joins the one under way) and answers
// once it has ended: null when the archive is downloaded and verified, else the failure's
// detail, or "the update download was cancelled".
async::Task<Answer> download_and_wait(AppHandle app);
// Task: download_and_wait, then install_update.
async::Task<Answer> download_and_install(AppHandle app);

}  // namespace orvik::updater::page
