// The navigation policy in a real WebKitGTK window served over loopback: a frame on an
// allowed embed host (a cross-origin stand-in) can neither send itself to a service path on
// the application's origin nor open a frame there, and neither can the top frame. A document
// from there would be same-origin with the page and reach its bridge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/gtk_impl.h"
#include "framework/tests/page_server.h"
#include "framework/tests/webview_script.h"
#include "main/policy.h"
#include "tests/support/temp_dir.h"

namespace orvo_desktop {
namespace {

using framework::App;
using framework::WebviewWindow;
using framework::WindowPtr;
using nlohmann::json;

constexpr const char* kTop = "http://localhost:3018";
constexpr const char* kEvil = "http://localhost:3018/api/evil.html";
// The stand-in for an allowed embed host: another origin the test lets frames load from.
constexpr const char* kEmbedOrigin = "http://localhost:3019";

const char* kTopPage = R"html(<!doctype html><html><body>
<script>
  window.reports = {};
  addEventListener('message', (e) => { Object.assign(reports, e.data || {}); });
</script>
<iframe id="embed" src="http://localhost:3019/embed"></iframe>
</body></html>)html";

// The embed: sends itself, or a frame of its own, where the top page asks, and answers a
// ping with what it can read of that frame.
const char* kEmbedPage = R"html(<!doctype html><html><body><script>
  let child = null;
  parent.postMessage({ embed: 'loaded' }, '*');
  addEventListener('message', (e) => {
    const d = e.data || {};
    if (d.navigate) location.href = d.navigate;
    if (d.frameAt) {
      child = document.createElement('iframe');
      child.src = d.frameAt;
      document.body.appendChild(child);
    }
    if (d.ping) {
      let childHref = null;
      if (child) {
        try { childHref = child.contentWindow.location.href; } catch (err) { childHref = 'unreadable'; }
      }
      parent.postMessage({ pong: d.ping, childHref }, '*');
    }
  });
</script></body></html>)html";

// What a service answer under /api could hold: it reports and reaches for the page.
const char* kEvilPage = R"html(<!doctype html><html><body><script>
  try { parent.postMessage({ evil: location.href, bridge: typeof parent.orvoDesktop }, '*'); }
  catch (err) {}
  try { top.postMessage({ evil: location.href }, '*'); } catch (err) {}
</script></body></html>)html";

struct Decisions {
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> seen;  // url, allowed
  bool decided(const std::string& url, bool allowed) {
    std::lock_guard lock(mutex);
    for (const auto& [u, a] : seen)
      if (u == url && a == allowed) return true;
    return false;
  }
};

class PolicyWebkit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("orvo-policy-webkit");
    testing::use_private_home(dir_->path());
    server_ = new testing::PageServer(
        {{"/page", kTopPage}, {"/embed", kEmbedPage}, {"/api/evil.html", kEvilPage}}, {3018, 3019});
    ASSERT_TRUE(server_->ok()) << "ports 3018 and 3019 must be free (run in a network namespace)";
    runtime_ = new framework::Runtime();
    runtime_->start();
    app_ = new App(*runtime_, {"policy_webkit_test"});
    framework::AppConfig config;
    config.product_name = "Test";
    config.identifier = "app.orvo.desktop.policytest";
    auto built = app_->build(std::move(config));
    ASSERT_TRUE(built) << built.error();
  }

  void TearDown() override {
    if (window_ && !window_->destroyed()) {
      (void)window_->close();
      pump_until([&] { return window_->destroyed(); });
    }
    window_.reset();
  }

  static bool pump_until(const std::function<bool()>& done, int seconds = 30) {
    return testing::pump_until(done, seconds);
  }

  // The player windows' policy, with the test's embed origin standing in for an allowed
  // embed host; nothing is ever handed to a browser.
  WindowPtr open() {
    framework::WindowSettings s;
    s.label = "w";
    s.url = std::string(kTop) + "/page";
    s.inner_size = framework::LogicalSize{800, 600};
    auto* decisions = &decisions_;
    s.on_navigation = [decisions](const std::string& url, bool gesture) {
      const SystemOpener none = [](std::string) -> framework::Result<void> { return {}; };
      const bool allowed =
          url.starts_with(std::string(kEmbedOrigin) + "/") || allow_navigation(none, url, gesture);
      std::lock_guard lock(decisions->mutex);
      decisions->seen.emplace_back(url, allowed);
      return allowed;
    };
    auto w = app_->create_window(std::move(s));
    EXPECT_TRUE(w) << (w ? "" : w.error());
    if (!w) return nullptr;
    window_ = w.value();
    EXPECT_TRUE(
        pump_until([&] { return eval(*window_, "return !!reports.embed;") == json(true); }));
    return window_;
  }

  static json eval(WebviewWindow& w, const std::string& body) {
    return testing::run_page_script(w.impl().view, body);
  }

  // Asks the embed to answer; its answer comes from the document that was there all along
  // only if no navigation replaced it.
  json ping(int n) {
    eval(*window_, "document.getElementById('embed').contentWindow.postMessage({ ping: " +
                       std::to_string(n) + " }, '*'); return null;");
    EXPECT_TRUE(pump_until([&] { return eval(*window_, "return reports.pong;") == json(n); }))
        << "the embed's document went away";
    return eval(*window_, "return reports;");
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline testing::PageServer* server_ = nullptr;
  static inline framework::Runtime* runtime_ = nullptr;
  static inline App* app_ = nullptr;
  WindowPtr window_;
  Decisions decisions_;
};

TEST_F(PolicyWebkit, AnAllowedEmbedCannotReachAServicePathOnThePagesOrigin) {
  auto w = open();
  ASSERT_TRUE(w);

  // The embed sends itself there, with no gesture.
  eval(*w, std::string("document.getElementById('embed').contentWindow.postMessage("
                       "{ navigate: '") +
               kEvil + "' }, '*'); return null;");
  ASSERT_TRUE(pump_until([&] { return decisions_.decided(kEvil, false); }));
  json r = ping(1);
  EXPECT_FALSE(r.contains("evil")) << r.dump();
  EXPECT_EQ(eval(*w, "return document.getElementById('embed').contentDocument === null;"),
            json(true))
      << "the embed's frame holds a document of the page's own origin";

  // The embed opens a frame of its own there.
  const std::string second = std::string(kEvil) + "?framed";
  eval(*w, "document.getElementById('embed').contentWindow.postMessage({ frameAt: '" + second +
               "' }, '*'); return null;");
  ASSERT_TRUE(pump_until([&] { return decisions_.decided(second, false); }));
  r = ping(2);
  EXPECT_FALSE(r.contains("evil")) << r.dump();
  // Still the empty document the frame began with, which belongs to the embed's origin.
  EXPECT_EQ(r["childHref"], json("about:blank")) << r.dump();

  // And the top frame itself.
  const std::string third = std::string(kEvil) + "?top";
  eval(*w, "location.href = '" + third + "'; return null;");
  ASSERT_TRUE(pump_until([&] { return decisions_.decided(third, false); }));
  r = ping(3);
  EXPECT_EQ(w->url().value(), std::string(kTop) + "/page");
}

}  // namespace
}  // namespace orvo_desktop
