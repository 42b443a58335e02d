#pragma once
// Where the player windows may go, and how outside addresses reach the system browser.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace orvo_desktop {

// Hands a URL text to the desktop's default handler; fails with a text.
using SystemOpener = std::function<framework::Result<void>(std::string url)>;
// The trusted-origin gate of the calling window, run before anything else of a command.
using OriginGate = std::function<framework::Result<void>()>;

// An absolute URL after parsing and normalising it the way browsers do.
struct ParsedUrl {
  std::string scheme;               // lower case, without ":"
  std::optional<std::string> host;  // lower case, ASCII; none for URLs without authority
  std::string href;                 // the normalised URL text
  std::string path;                 // the normalised path, without query or fragment
  std::string origin;               // "scheme://host[:port]", or "null" without tuple origin
};
std::optional<ParsedUrl> parse_url(std::string_view text);

// Whether a host is one of the outside media, advertising and captcha hosts whose https pages
// and frames may load inside a player window (the host itself or any subdomain of it).
bool is_allowed_embed_host(std::string_view host);

// The navigation policy of both player windows: true lets the webview load `url`. Outside
// web addresses are stopped; those that follow a user gesture are handed to the opener (its
// failure is dropped). No frame, the top one included, may go to the paths the local server
// hands on to the service: a document from there would share the page's origin, and so its
// bridge, while holding whatever the service (or anyone who can make it answer) sent.
bool allow_navigation(const SystemOpener& opener, std::string_view url, bool user_gesture);

// The new-window policy: a page never gets a new window; web addresses go to the opener.
void handle_new_window(const SystemOpener& opener, std::string_view url);

// The `open_external` command: outside web and mail links, opened by the system.
framework::CommandResult open_external(const OriginGate& check_origin, const SystemOpener& opener,
                                       std::string_view url);

// Share links of popup menus: https only.
framework::Result<void> open_https_link(const OriginGate& check_origin, const SystemOpener& opener,
                                        std::string_view url);

// The `accessibility` command: asks the opener for the accessibility-privacy settings pane.
framework::CommandResult accessibility(const OriginGate& check_origin, const SystemOpener& opener);
// The address `accessibility` hands to the opener.
inline constexpr std::string_view kAccessibilitySettingsUrl =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// The desktop's default URL handler, launched directly (no shell is involved).
SystemOpener system_opener();

}  // namespace orvo_desktop
