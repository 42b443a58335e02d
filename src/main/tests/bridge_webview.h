#pragma once
// A real WebKitGTK webview for the bridge tests: pages are loaded with a chosen address, the
// bridge is injected at document start behind a fake of the framework's page-side `ipc`
// that records every command and lets the test play channel deliveries.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_settings.h"

typedef struct _WebKitWebView WebKitWebView;

namespace orvo_desktop::testing {

// Makes sure a display exists (starting a private Xvfb when none is set), isolates HOME and
// the XDG directories and initialises GTK. Call once per process before any webview.
void ensure_gtk();

// Spins the GTK main loop until `done` or a generous safety limit; false when it ran out.
bool pump_until(const std::function<bool()>& done);

struct PageOptions {
  std::string url = "http://localhost:3018/library";
  std::string html;  // empty: the shared test page
  std::string user_agent = "Mozilla/5.0 (X11; Linux x86_64) OrvoDesktop/" ORVO_VERSION_TEXT;
  bool with_bridge = true;  // inject the fake ipc and the bridge
  std::string init_script;  // behind the fake ipc in place of the bridge, when not empty
  // Loads beyond the page's own that may go ahead (frames of other origins); all others
  // are denied and recorded.
  std::function<bool(const std::string& url)> allow_load;
  std::function<void(class TestWebview&)> on_finished;  // after each finished load
};

class TestWebview {
 public:
  explicit TestWebview(PageOptions options);
  ~TestWebview();
  TestWebview(const TestWebview&) = delete;
  TestWebview& operator=(const TestWebview&) = delete;

  // Runs `body` as an async function in the page (the fake's hook is `T`, `tick()` waits
  // one task) and gives back its JSON-able result. Fails the test on a script error.
  nlohmann::json run(const std::string& body);
  // Fire and forget, like the framework's evaluate_script.
  void evaluate_script(std::string script);

  // Navigation requests the webview asked about beyond the initial load (all denied).
  const std::vector<std::string>& navigations() const { return navigations_; }
  int loads_finished() const { return loads_finished_; }

 private:
  friend struct WebviewSignals;
  PageOptions options_;
  WebKitWebView* view_ = nullptr;
  void* window_ = nullptr;
  std::vector<std::string> navigations_;
  int loads_finished_ = 0;
};

// A page of tests/pages; test_page_html() is bridge.html.
std::string read_page(const std::string& name);
std::string test_page_html();

}  // namespace orvo_desktop::testing
