#pragma once
// Main-thread internals shared by app.cc and window.cc.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/window.h"

namespace orvo_desktop::framework {

// The deliveries of one document's page channels. A new document gets a new sink; the old
// one is dead from then on, so sends to channels of a page that is gone fail.
class DocumentSink final : public ChannelSink, public std::enable_shared_from_this<DocumentSink> {
 public:
  DocumentSink(App& app, std::weak_ptr<WebviewWindow> window)
      : app_(app), window_(std::move(window)) {}
  bool deliver(std::uint32_t id, std::uint64_t index, std::string message_json) override;
  void end(std::uint32_t id, std::uint64_t index) override;
  bool alive() const override;
  std::size_t backlog(std::uint32_t id) const override;
  void kill();
  // Main thread: takes the queued deliveries as one JSON array text, or "" when none.
  std::string take_batch();

 private:
  void push(std::string delivery);
  App& app_;
  std::weak_ptr<WebviewWindow> window_;
  mutable std::mutex mutex_;
  bool alive_ = true;
  bool flush_posted_ = false;
  std::deque<std::string> queue_;
  std::map<std::uint32_t, std::size_t> backlog_;  // queued messages by channel
};

struct WebviewWindow::Impl {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // The current document's secret and channels: both exist only once the document's private
  // script has said hello, and both go when the next document commits.
  std::string token;
  WindowSettings settings;  // policies and initial values
  std::shared_ptr<DocumentSink> sink;
  WebKitScriptMessageReply* pending_poll = nullptr;
  // Scripts for a page that is still to come wait for it, so that what the application sends
  // to a window it has just opened (or navigated) reaches the new page, in order. A load the
  // application asked for holds them until it starts (then until it finishes); a navigation
  // inside the same document loads nothing and holds nothing.
  std::optional<std::string> requested_load;
  bool load_in_progress = false;  // from LOAD_STARTED until the document's scripts have run
  std::uint64_t load_generation = 0;
  std::vector<std::string> deferred_scripts;
  bool focused = false;
  bool maximized = false;
  bool fullscreen = false;
  GtkCssProvider* css = nullptr;
  // With WindowSettings::menu_bar: the box holding the application's menu bar above the
  // webview, the bar and the accelerators of its entries (all owned by the window).
  GtkWidget* menu_box = nullptr;
  GtkWidget* menu_bar = nullptr;
  GtkAccelGroup* menu_accels = nullptr;

  bool holds_scripts() const { return requested_load.has_value() || load_in_progress; }
  void run_script(const std::string& script);
  void release_deferred_scripts();
  void flush_channels();
  void drop_pending_poll();
  // A new document has armed itself: new token, new channels; the previous ones are dead.
  void begin_document(App& app, const std::shared_ptr<WebviewWindow>& window);
  // The document is gone: its channels and token with it.
  void end_document();
};

// A reply to one script message, answered on the main thread.
class WebkitReply final : public Reply {
 public:
  WebkitReply(App& app, WebKitScriptMessageReply* reply);
  ~WebkitReply() override;
  void resolve_json_text(std::string json_text) override;
  void reject(const Json& error) override;

 private:
  void send(std::string envelope);
  App& app_;
  WebKitScriptMessageReply* reply_;
  std::atomic<bool> answered_{false};
};

}  // namespace orvo_desktop::framework

namespace orvo_desktop::framework {
Result<WindowPtr> build_webview_window(App& app, WindowSettings s, void* web_context);
void realize_webview_window(WebviewWindow& w);
// Finishes the current load once the page's document is ready for scripts.
void await_document_ready(WebviewWindow& w);
// Puts the webview into its window, below the application's menu bar when the window's
// settings ask for one (menu_gtk.cc).
void place_webview(App& app, WebviewWindow& w);
}  // namespace orvo_desktop::framework
