#pragma once
// Main-thread internals shared by app.cc and window.cc.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/envelope.h"
#include "framework/window.h"

namespace orvo_desktop::framework {

// What one document may have asked for and not yet had answered: commands and the bytes of
// their messages. Past either, a command is refused at once with kTooManyCommandsText or
// kCommandsTooLargeText, so that a page cannot make the process hold its requests unbounded.
inline constexpr std::size_t kMaxCommandsInFlight = 256;
inline constexpr std::size_t kMaxBytesInFlight = 64u << 20;
inline constexpr const char* kTooManyCommandsText =
    "too many commands of this page are still waiting for an answer";
inline constexpr const char* kCommandsTooLargeText =
    "the commands of this page that are still waiting for an answer are too large";
// How long a load the application asked for may take to start before the scripts it holds
// go to the document that is there.
inline constexpr std::chrono::milliseconds kLoadStartPatience{5000};
// A window whose web process ended loads its page again, at most this often a minute.
inline constexpr std::size_t kRevivalsPerMinute = 3;
// Messages larger than this are read on the runtime, not on the main thread.
inline constexpr std::size_t kMaxMessageReadOnMain = 64u << 10;

// A reply WebKit waits for. Its value must be made in WebKit's own JS context, the one the
// message it answers arrived in: WebKit serialises the value there. WebKit lets go of that
// context when no message has come for a while, which a reply still waiting (a long poll
// above all) outlives, so the reply keeps a reference to it, taken when the message arrived
// and let go once the reply has been answered or dropped. Main thread only.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCValue* message);
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // An unanswered reply is dropped: WebKit answers it with undefined.
  ~PendingReply();
  // Answers with a text; once only, later calls do nothing.
  void answer(const std::string& text);

 private:
  void release();
  WebKitScriptMessageReply* reply_ = nullptr;
  JSCContext* context_ = nullptr;
};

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
  // Any thread: takes a command of `bytes` as waiting for its answer, or gives the text of
  // its refusal when the document already has as much as it may waiting (nullptr: taken).
  const char* admit(std::size_t bytes);
  void settle(std::size_t bytes);  // a command taken by admit has been answered or dropped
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
  std::size_t commands_in_flight_ = 0;
  std::size_t bytes_in_flight_ = 0;
};

class WebkitReply;

// A command message of the current document on its way to the application. Messages are
// handed on in the order they arrived; a large one is read on the runtime meanwhile.
struct IncomingMessage {
  bool read = false;                   // `message` holds the outcome
  std::optional<PageMessage> message;  // nullopt: refused, no answer
  std::shared_ptr<WebkitReply> reply;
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
  std::unique_ptr<PendingReply> pending_poll;
  std::deque<std::shared_ptr<IncomingMessage>> incoming;
  // Scripts for a page that is still to come wait for it, so that what the application sends
  // to a window it has just opened (or navigated) reaches the new page, in order. A load the
  // application asked for holds them until it starts (then until it finishes); a navigation
  // inside the same document loads nothing and holds nothing.
  std::optional<std::string> requested_load;
  std::uint64_t requested_generation = 0;  // which request a pending time-out belongs to
  bool load_in_progress = false;  // from LOAD_STARTED until the document's scripts have run
  std::uint64_t load_generation = 0;
  std::vector<std::string> deferred_scripts;
  // When the page was last loaded again after its web process ended (monotonic µs).
  std::deque<std::int64_t> revivals;
  bool focused = false;
  bool maximized = false;
  bool fullscreen = false;
  GtkCssProvider* css = nullptr;
  // With WindowSettings::menu_bar: the box holding the application's menu bar above the
  // webview, the bar and the accelerators of its entries (all owned by the window).
  GtkWidget* menu_box = nullptr;
  GtkWidget* menu_bar = nullptr;
  GtkAccelGroup* menu_accels = nullptr;

  // Holds scripts for a load the application has just asked for, until it starts; a
  // navigation WebKit keeps inside the document starts none, so after `patience` without
  // a start the scripts go to the document that is there.
  void expect_load(WebviewWindow& self, std::string url, std::chrono::milliseconds patience);
  // The web process ended: the document is gone; its page is loaded again in a new one, at
  // once or once the last minute has seen fewer than kRevivalsPerMinute of these.
  void revive(WebviewWindow& self);
  bool holds_scripts() const { return requested_load.has_value() || load_in_progress; }
  void run_script(const std::string& script);
  void release_deferred_scripts();
  void flush_channels();
  void drop_pending_poll();
  // Hands the command messages that have been read on to the application, in order.
  void dispatch_incoming(WebviewWindow& self);
  // A new document has armed itself: new token, new channels; the previous ones are dead.
  void begin_document(App& app, const std::shared_ptr<WebviewWindow>& window);
  // The document is gone: its channels and token with it.
  void end_document();
};

// A reply to one command message, answered on the main thread from any thread. It counts
// as waiting in its document (`bytes` of message) until answered or dropped.
class WebkitReply final : public Reply {
 public:
  // Main thread.
  WebkitReply(App& app, std::unique_ptr<PendingReply> pending,
              std::shared_ptr<DocumentSink> document, std::size_t bytes);
  ~WebkitReply() override;
  void resolve_json_text(std::string json_text) override;
  void reject(const Json& error) override;

 private:
  void send(std::string envelope);
  void settle();
  App& app_;
  std::shared_ptr<PendingReply> pending_;  // touched on the main thread only
  std::shared_ptr<DocumentSink> document_;
  std::size_t bytes_;
  std::atomic<bool> answered_{false};
  std::atomic<bool> settled_{false};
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
