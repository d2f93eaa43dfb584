#pragma once
// The platform step of the page's thumbnail capture: a picture of a project's preview page.
// Only macOS has the facility; on this platform every capture fails.

#include <string_view>

#include "core/error.hpp"
#include "shell/app_handle.hpp"

namespace orvik::thumbnail_capture {

// Captures the page at `preview_url` (an accepted preview gateway address); here always the
// platform's refusal "thumbnail capture is only supported on macOS".
Status capture(const AppHandle& app, std::string_view preview_url);

}  // namespace orvik::thumbnail_capture
