#pragma once
// Standard HTTP reason phrases (the IANA status code registry), for texts that show a
// status the way people read it: "404 Not Found".

#include <string>
#include <string_view>

namespace orvik::http {

// The standard reason phrase of a status code; empty when the code has none.
std::string_view canonical_reason(int status);

// The code as three digits, a blank and its reason phrase ("502 Bad Gateway"), or
// "<unknown status code>" in place of the phrase for a code without one.
std::string status_text(int status);

}  // namespace orvik::http
