// Player and page commands reaching a real page: the queue of commands sent while no player
// window exists, and the quoting of page command texts.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/now_playing.h"
#include "main/tests/bridge_webview.h"

namespace orvo_desktop {
namespace {

using nlohmann::json;
using testing::PageOptions;
using testing::TestWebview;

std::string player_page() { return testing::read_page("player.html"); }

// The application reduced to one "main" window that opens at /library on demand and drains
// the pending commands whenever it finishes loading, as the main window's page-load handler
// does.
class OneWindowHost : public PlayerHost {
 public:
  explicit OneWindowHost(PendingCommands& pending) : pending_(pending) {}
  std::optional<std::string> player_window_label() override {
    if (main_) return "main";
    return std::nullopt;
  }
  void send_page_command(const std::string& label, const std::string& text) override {
    ASSERT_EQ(label, "main");
    orvo_desktop::send_page_command(*main_, text);
  }
  void show_main_window() override {
    ++shown_;
    if (main_) return;
    PageOptions o;
    o.url = "http://localhost:3018/library";
    o.html = player_page();
    o.with_bridge = false;
    o.on_finished = [this](TestWebview& loaded) {
      pending_.drain([&](const std::string& t) { orvo_desktop::send_page_command(loaded, t); });
    };
    main_ = std::make_unique<TestWebview>(o);
  }
  TestWebview* main() { return main_.get(); }
  int shown() const { return shown_; }

 private:
  PendingCommands& pending_;
  std::unique_ptr<TestWebview> main_;
  int shown_ = 0;
};

TEST(PlayerCommandsInAPage, QueuedWhileNoWindowThenDeliveredInOrderAfterLoad) {
  PendingCommands pending;
  NowPlayingStates states;
  OneWindowHost host(pending);
  send_player_command(host, pending, states, "play-pause");
  ASSERT_NE(host.main(), nullptr);
  send_player_command(host, pending, states, "next");
  // The second command finds "main" and goes straight in, behind the drained queue.
  EXPECT_TRUE(pending.snapshot().empty());
  EXPECT_EQ(host.shown(), 1);
  const json received = host.main()->run("await tick(); return window.received;");
  EXPECT_EQ(received, json::parse(R"(["resume","next"])"));
}

TEST(PlayerCommandsInAPage, TextsArriveUnchangedAsTheEventDetail) {
  PageOptions o;
  o.html = player_page();
  o.with_bridge = false;
  TestWebview page(o);
  const std::vector<std::string> texts = {
      "room:abc/de%20f",
      "quote \" and reverse solidus \\ inside",
      "line\nfeed\ttab\rreturn",
      std::string("unit \x1f separator"),
      "caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x8E\xB5",
      "'); window.injected = true; ('",
  };
  for (const auto& t : texts) send_page_command(page, t);
  const json r =
      page.run("await tick(); return { got: window.received, injected: !!window.injected };");
  ASSERT_EQ(r["got"].size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(r["got"][i], texts[i]) << i;
  EXPECT_EQ(r["injected"], false);
}

}  // namespace
}  // namespace orvo_desktop
