#pragma once
// The page's thumbnail capture command and the preview gateway rule it checks first.

#include <string>
#include <string_view>

#include "desktop/commands.hpp"

namespace orvik::commands {

// Whether the text is an address on this machine's preview gateway: read as a browser reads
// a URL (the WHATWG URL standard, no base), its scheme is http, its host is the IPv6
// loopback address ([::1], however written), it has a port other than http's default, and
// no user name or password. Path, query and fragment are not looked at.
bool is_preview_gateway_url(std::string_view text);

// Refuses an address that is not on the preview gateway, then asks the platform to capture
// the page; on this platform that always fails.
async::Task<Answer> capture_project_thumbnail(std::string preview_url, AppHandle app);

}  // namespace orvik::commands
