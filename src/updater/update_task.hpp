#pragma once
// The download command (`download_update`) and its background task: one registered job at a
// time, the retry loop over the resumable transfer, the signature check on the blocking
// pool, the rename to the archive; every step is reported through the update status.

#include <expected>
#include <memory>
#include <string>

#include "core/async.hpp"
#include "shell/app_handle.hpp"
#include "updater/update_cache.hpp"
#include "updater/update_check.hpp"
#include "updater/update_transfer.hpp"
#include "updater/updater.hpp"

namespace orvik::updater {

// The retry loop's values (30 s per head and piece, pauses from 1 s up to 15 s, six retries
// in a row); tests shorten the pauses.
RetryPolicy& download_policy();

// The command: answers once the task is spawned (nothing when it was started, the archive
// was already complete, or a job is already registered), or the error text.
async::Task<PageResult<void>> download_update(AppHandle app);

// Spawns the download task detached; the task empties the job slot when it ends.
void start_download(AppHandle app, Release release, CacheFiles paths, std::string key, std::shared_ptr<Cancel> cancel);

// The task's work: transfer, verification, rename. Reports only through the status.
async::Task<void> run_download(AppHandle app, Release release, CacheFiles paths, std::string key,
                               std::shared_ptr<Cancel> cancel);

}  // namespace orvik::updater
