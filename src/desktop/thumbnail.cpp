/*
 * Refuses every capture with a fixed error; both arguments are ignored.
 */
#include "desktop/thumbnail.hpp"

namespace orvik::thumbnail {

Status capture(const AppHandle&, std::string_view) {
    return fail("thumbnail capture is only supported on macOS");
}

}  // namespace orvik::thumbnail
