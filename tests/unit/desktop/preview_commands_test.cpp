// The preview gateway rule (a URL read as a browser reads it) and the thumbnail capture
// command, which refuses every other address and is refused by this platform.

#include "desktop/preview_commands.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/command_call.hpp"
#include "support/test_env.hpp"

namespace orvik::commands {
namespace {

// Checks which addresses count as the preview gateway, first on the rule alone and then through
// the thumbnail command. An address passes when it reads as plain HTTP to [::1], with a port other
// than 80 and with no user name or password. The command must apply that check before the
// platform's own refusal, and the two error texts tell which one stopped it.
struct Case {
    std::string url;
    bool accepted;
};

TEST(PreviewGateway, AddressesAsABrowserReadsThem) {
    // Each text is judged after browser-style reading. Tabs and line breaks drop out, so
    // "[::\n1]:51\t73" is [::1]:5173, and backslashes count as slashes. Port 080 is 80, the
    // default for http, and is dropped like a missing one. In ":@" both user name and password are
    // empty, which passes; in "::@" the password is ":", which does not. An @ after the ? belongs
    // to the query.
    const std::vector<Case> cases = {
        // Accepted: plain HTTP to the IPv6 loopback address with a port of its own.
        {"http://[::1]:5173/preview", true},
        {"HTTP://[0:0:0:0:0:0:0:1]:8080", true},
        {"http://[0::1]:65535/a?b#c", true},
        {"http://[::0.0.0.1]:5173/", true},
        {"hTtP://[::1]:1", true},
        {"http://[::1]:5173?x=http://user@host", true},
        {"http://@[::1]:5173/", true},
        {"http://:@[::1]:5173/", true},
        {" \t http://[::1]:5173/ \n", true},
        {"http://[::\n1]:51\t73/", true},
        {"http:\\\\[::1]:5173\\preview", true},
        {"http:[::1]:5173", true},
        {"http:///[::1]:5173", true},
        {"http://[::1]:5173/a b<c>?q=\"x y\"#f g", true},
        // No port that the browser keeps.
        {"http://[::1]/", false},
        {"http://[::1]:80/", false},
        {"http://[::1]:080/", false},
        {"http://[::1]:/", false},
        {"http://[::1]", false},
        // Another scheme or host.
        {"https://[::1]:5173/", false},
        {"ws://[::1]:5173/", false},
        {"http://localhost:5173/", false},
        {"http://127.0.0.1:5173/", false},
        {"http://[::2]:5173/", false},
        {"http://[::]:5173/", false},
        {"http://[::ffff:127.0.0.1]:5173/", false},
        {"http://[::1%25lo]:5173/", false},
        {"http://[::1].example.com:5173/", false},
        // User name or password.
        {"http://user@[::1]:5173/", false},
        {"http://user:pw@[::1]:5173/", false},
        {"http://:pw@[::1]:5173/", false},
        {"http://::@[::1]:5173/", false},
        // Not a URL.
        {"", false},
        {"   ", false},
        {"[::1]:5173", false},
        {"//[::1]:5173/", false},
        {"http://[::1:5173/", false},
        {"http://[::1]:65536/", false},
        {"http://[::1]:51x73/", false},
        {"http://[::1]:5173 /", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_preview_gateway_url(c.url), c.accepted) << c.url;
}

TEST(PreviewGateway, TheCommandRefusesOtherAddressesThenThePlatformRefuses) {
    testing::TempDir tmp;
    AppHandle app = testing::make_app(tmp.path());
    const std::string refusal = "thumbnail capture: not a preview gateway URL";
    for (std::string url :
         {"http://[::1]/", "http://[::1]:80/", "https://[::1]:5173/", "http://localhost:5173/",
          "http://127.0.0.1:5173/", "http://user@[::1]:5173/", "http://:pw@[::1]:5173/", "not a url", ""}) {
        EXPECT_EQ(testing::command(app, "capture_project_thumbnail", {{"previewUrl", url}}), std::unexpected(refusal))
            << url;
    }
    // These pass the address check and so reach the platform's refusal, which holds only where the
    // tests don't run on macOS.
    for (std::string url : {"http://[::1]:5173/preview", "HTTP://[0:0:0:0:0:0:0:1]:8080"}) {
        EXPECT_EQ(testing::command(app, "capture_project_thumbnail", {{"previewUrl", url}}),
                  std::unexpected(std::string("thumbnail capture: thumbnail capture is only supported on macOS")))
            << url;
    }
    // A null fails as an argument of the wrong type, before any address check; the empty string
    // above is text and gets the address refusal.
    EXPECT_EQ(
        testing::command(app, "capture_project_thumbnail", {{"previewUrl", nullptr}}),
        std::unexpected(std::string("command capture_project_thumbnail: argument `previewUrl` must be a string")));
}

}  // namespace
}  // namespace orvik::commands
