/*
 * Fails each capture request with one fixed text, reading neither argument.
 */
#include "desktop/thumbnail_capture.hpp"

namespace orvik::thumbnail_capture {

Status capture(const AppHandle&, std::string_view) { return fail("thumbnail capture is only supported on macOS"); }

}  // namespace orvik::thumbnail_capture
