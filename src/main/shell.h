#pragma once
// Start-up, the player windows and the application's handlers.
#include <optional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "framework/app.h"
#include "framework/result.h"
#include "manifest/web_bundle.h"

namespace orvo_desktop {

inline constexpr std::string_view kTrustedOrigin = build::kTrustedOrigin;
inline constexpr std::uint16_t kLocalPort = 3018;
inline constexpr std::string_view kDefaultRoute = "/library";
inline constexpr std::string_view kMainUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 "
    "Safari/605.1.15 OrvoDesktop/" ORVO_VERSION_TEXT;

// The start route a command line names, if any (first "--route=" argument only).
std::optional<std::string> route_argument(const std::vector<std::string>& argv);

framework::Result<void> setup_app(framework::App& app, const manifest::WebBundleStore& bundle);
void handle_second_instance(framework::App& app, const std::vector<std::string>& argv,
                            const std::string& cwd);
void handle_run_event(framework::App& app, framework::RunEvent& event);

// Player windows.
framework::Result<framework::WindowPtr> create_player_window(framework::App& app,
                                                             const std::string& label,
                                                             const std::string& route);
framework::WindowPtr player_window(const framework::App& app);
void show_player_window(framework::App& app);
void show_main_window(framework::App& app, const std::optional<std::string>& route);
void handle_page_load(framework::App& app, bool floating, framework::WebviewWindow& webview,
                      framework::PageLoadEvent event);
void handle_window_event(framework::App& app, framework::WebviewWindow& window,
                         const framework::WindowEvent& event);

// Where "floating" opens: its bottom-right corner 24 logical pixels inside the primary
// monitor's bottom-right corner.
framework::LogicalPosition floating_position(const framework::Monitor& monitor);

// The application's origin gate: the window's current URL must have the trusted origin.
framework::Result<void> check_trusted_origin(const framework::WebviewWindow& window);
framework::Result<void> check_trusted_url(const framework::Result<std::string>& url);

// The command handler: true when the name is one of the application's commands.
bool invoke_command(framework::Invocation& invocation);

}  // namespace orvo_desktop
