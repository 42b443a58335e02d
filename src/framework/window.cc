/*
 * Runs one webview window: it builds the GTK window and its WebKit view, carries out operations
 * asked for from different threads, and passes messages between the page and the application. Each
 * document has its own token and DocumentSink, set up when its private script says hello and
 * dropped when another document is committed, the web process ends or the window is destroyed.
 * Commands from the page wait in one queue, are admitted against limits and dispatched in order of
 * arrival, and their answers go back through WebkitReply on the main thread. Channel messages
 * gather in the sink until the page has a poll open, which then takes them as one batch. Scripts
 * sent while a load is expected or running are held and released when it finishes, is refused or
 * does not start in time. build_webview_window must come before realize_webview_window, which
 * starts the first load.
 */
#include "framework/window.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdio>

#include <boost/asio/post.hpp>

#include "framework/envelope.h"
#include "framework/gtk_impl.h"
#include "framework/guarded.h"
#include "framework/url.h"
#include "page_script_text.h"
#include "private_script_text.h"

namespace orvo_desktop::framework {
namespace {

// Gives 16 random bytes as 32 hex digits, high half first, so that a byte 0x3f becomes "3f". The
// digits need no escaping, which lets the hello answer put the token between plain quotes.
std::string random_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal. The count grows
    // only by what arrived, and the loop asks for the rest.
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The text goes in as it stands, so it must already be valid JSON: `[1]` gives
// `{"ok":true,"value":[1]}`, while a bare word would make the whole envelope unreadable to the
// page.
std::string envelope_ok(std::string_view json_text) {
  std::string out = "{\"ok\":true,\"value\":";
  out += json_text;
  out += '}';
  return out;
}

}  // namespace

// ---------------------------------------------------------------- channels

bool DocumentSink::alive() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

// Ends the sink for good: what is queued is dropped and push ignores what comes later. Holders of
// the old sink can keep calling it, because a new document gets a new sink and not this one again.
void DocumentSink::kill() {
  std::lock_guard lock(mutex_);
  alive_ = false;
  queue_.clear();
  backlog_.clear();
}

// How many messages of this channel wait for the page to fetch them; an id with nothing waiting
// gives 0. Ends of channels are not counted.
std::size_t DocumentSink::backlog(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = backlog_.find(id);
  return it == backlog_.end() ? 0 : it->second;
}

// Queues one delivery and sees to it that a flush is on its way to the main thread. A single
// posted flush serves whatever is pushed before it runs, so a burst of messages costs one task and
// reaches the page as one batch.
void DocumentSink::push(std::string delivery) {
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    if (!alive_) return;
    queue_.push_back(std::move(delivery));
    if (!flush_posted_) flush_posted_ = post = true;
  }
  if (!post) return;
  // The task holds the sink itself but the window only weakly, so a waiting flush does not keep a
  // closed window alive.
  app_.post_main([self = shared_from_this()] {
    {
      std::lock_guard lock(self->mutex_);
      // Lowered before the flush and not after it: a push that comes while the batch is being
      // taken then posts a flush of its own, and its message is not left behind.
      self->flush_posted_ = false;
    }
    // The window may have moved on to another document by now. Comparing the sinks keeps a late
    // flush of the old one from acting on the new one's poll.
    if (auto w = self->window_.lock(); w && w->impl_ && w->impl_->sink == self)
      w->impl_->flush_channels();
  });
}

// False tells the sender that the document is gone. The message is spliced in as JSON text: id 3,
// index 0 and message `{"a":1}` give `{"id":3,"index":0,"message":{"a":1}}`.
bool DocumentSink::deliver(std::uint32_t id, std::uint64_t index, std::string message_json) {
  if (!alive()) return false;
  {
    std::lock_guard lock(mutex_);
    ++backlog_[id];
  }
  push("{\"id\":" + std::to_string(id) + ",\"index\":" + std::to_string(index) +
       ",\"message\":" + message_json + "}");
  return true;
}

// The end travels in the same queue as the messages, so the page receives it after those pushed
// before it.
void DocumentSink::end(std::uint32_t id, std::uint64_t index) {
  push("{\"id\":" + std::to_string(id) + ",\"index\":" + std::to_string(index) + ",\"end\":true}");
}

// Joins the queue into one JSON array and empties it, the backlog counts included. Since the
// messages are gone from here afterwards, it is called only with a poll at hand to carry them. An
// empty queue gives empty text, not "[]", which flush_channels reads as nothing to send.
std::string DocumentSink::take_batch() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return {};
  std::string out = "[";
  for (std::size_t i = 0; i < queue_.size(); ++i) {
    if (i) out += ',';
    out += queue_[i];
  }
  out += ']';
  queue_.clear();
  backlog_.clear();
  return out;
}

// Takes a place for a command of this size, or gives the text of the refusal; null means admitted.
// Each admission must be matched by one settle with the same byte count.
const char* DocumentSink::admit(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (commands_in_flight_ >= kMaxCommandsInFlight) return kTooManyCommandsText;
  // Written as a subtraction because adding a huge size to the bytes in flight could wrap around.
  // The total never passes the limit, so the difference cannot go below zero. With a limit of 100
  // and 60 in flight, 40 more pass and 41 do not.
  if (bytes > kMaxBytesInFlight - bytes_in_flight_) return kCommandsTooLargeText;
  ++commands_in_flight_;
  bytes_in_flight_ += bytes;
  return nullptr;
}

// Gives back the place taken by admit. Both counts stop at zero: they are unsigned, and going
// below would wrap to a huge number and block later commands.
void DocumentSink::settle(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (commands_in_flight_) --commands_in_flight_;
  bytes_in_flight_ -= std::min(bytes, bytes_in_flight_);
}

// ---------------------------------------------------------------- replies

namespace {

// Answers a reply at once, in the context of the message it answers.
void return_text(WebKitScriptMessageReply* reply, JSCValue* message, const std::string& text) {
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(message), text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// Invalid UTF-8 in the text is replaced and not thrown on, so that a refusal can always be
// written.
std::string envelope_error(const std::string& text) {
  Json env = {{"ok", false}, {"error", text}};
  return env.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// Takes its own references to the reply and to the JavaScript context, so the answer can be given
// long after the message handler has returned. The context is needed again then, to create the
// answer's string in.
PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCValue* message)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}

PendingReply::~PendingReply() { release(); }

// Answers once: the references are let go right after, and a second call finds no reply and does
// nothing.
void PendingReply::answer(const std::string& text) {
  if (!reply_) return;
  JSCValue* v = jsc_value_new_string(context_, text.c_str());
  webkit_script_message_reply_return_value(reply_, v);
  g_object_unref(v);
  release();
}

// May be called again after an answer, as the destructor does, because each pointer is cleared
// once its reference is gone.
void PendingReply::release() {
  // The reply first: WebKit may still use the context while it lets go of the reply.
  if (reply_) webkit_script_message_reply_unref(reply_);
  reply_ = nullptr;
  if (context_) g_object_unref(context_);
  context_ = nullptr;
}

// Sends the queued messages as the answer to the page's open poll. The poll is checked first,
// since take_batch empties the queue and without a poll the messages would be lost. With nothing
// queued the poll stays open for the next push; once answered it is used up, and the page has to
// poll again.
void WebviewWindow::Impl::flush_channels() {
  if (!pending_poll || !sink) return;
  std::string batch = sink->take_batch();
  if (batch.empty()) return;
  pending_poll->answer(envelope_ok(batch));
  drop_pending_poll();
}

void WebviewWindow::Impl::drop_pending_poll() { pending_poll.reset(); }

// Starts a document with a fresh token and an empty sink. The previous document is ended first, so
// its open poll, queued commands and channels cannot carry over even when no load event came
// between the two.
void WebviewWindow::Impl::begin_document(App& app, const std::shared_ptr<WebviewWindow>& w) {
  end_document();
  token = random_token();
  auto next = std::make_shared<DocumentSink>(app, w);
  std::lock_guard lock(w->mutex_);
  sink = std::move(next);
}

// Drops what belonged to the document: the open poll goes unanswered, commands still in line are
// forgotten, and the sink is killed before it is let go, because commands already dispatched may
// hold it and go on sending. Can be called with no document open.
void WebviewWindow::Impl::end_document() {
  drop_pending_poll();
  incoming.clear();
  token.clear();
  if (sink) sink->kill();
  sink = nullptr;
}

void WebviewWindow::Impl::run_script(const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Notes that the application has asked for a load, so that scripts sent from now on wait for its
// page. If no load starts within the given patience, a timer lifts the wait and runs them in the
// page that is there.
void WebviewWindow::Impl::expect_load(WebviewWindow& self, std::string url,
                                      std::chrono::milliseconds patience) {
  requested_load = std::move(url);
  struct Wait {
    std::weak_ptr<WebviewWindow> window;
    std::uint64_t generation;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(patience.count()),
      +[](gpointer data) -> gboolean {
        guarded("a load that did not start", [data] {
          auto* wait = static_cast<Wait*>(data);
          auto w = wait->window.lock();
          if (!w || w->destroyed()) return;
          auto& impl = w->impl();
          // The load has started or been refused, or a newer request has taken its place. In the
          // last case the newer request has its own timer, and this one must not cut that short.
          if (!impl.requested_load || impl.requested_generation != wait->generation) return;
          impl.requested_load.reset();
          impl.release_deferred_scripts();
        });
        // The timer fires once. GLib then calls the last function given to it, which frees the
        // Wait, also when the body stopped early or threw.
        return G_SOURCE_REMOVE;
      },
      new Wait{self.weak_from_this(), ++requested_generation},
      +[](gpointer data) { delete static_cast<Wait*>(data); });
}

// Brings the page back after its web process ended, with a limit on how often: up to
// kRevivalsPerMinute go ahead at once, later ones are put off so that a page which keeps crashing
// does not reload in a tight loop.
void WebviewWindow::Impl::revive(WebviewWindow& self) {
  end_document();
  load_in_progress = false;
  // A readiness answer still under way for the lost page now carries an old number, and
  // finish_load ignores it.
  ++load_generation;
  constexpr std::int64_t minute = 60 * G_USEC_PER_SEC;
  const std::int64_t now = g_get_monotonic_time();
  while (!revivals.empty() && now - revivals.front() >= minute) revivals.pop_front();
  // The list holds the times revivals are set for, which may lie ahead. Past the limit, the new
  // one goes a minute after the one that many places back. With a limit of 3 and revivals at 0, 10
  // and 20 s, one asked for at 30 s is set for 60 s, and the next for 70 s.
  const std::int64_t at = revivals.size() < kRevivalsPerMinute
                              ? now
                              : revivals[revivals.size() - kRevivalsPerMinute] + minute;
  revivals.push_back(at);
  // A view that has not shown a page yet has no URI, and the window's first URL is loaded instead.
  const char* uri = webkit_web_view_get_uri(view);
  std::string url = uri && *uri ? uri : settings.url;
  // Scripts sent meanwhile wait for the page that comes back; a navigation asked for before
  // then takes its place.
  requested_load = url;
  struct Wait {
    std::weak_ptr<WebviewWindow> window;
    std::string url;
    std::uint64_t generation;
  };
  // Times are in microseconds and GLib wants milliseconds. A revival due now gets a delay of 0 and
  // still goes through the main loop, not from inside the termination signal.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>((at - now) / 1000),
      +[](gpointer data) -> gboolean {
        guarded("loading a page again", [data] {
          auto* wait = static_cast<Wait*>(data);
          auto w = wait->window.lock();
          if (!w || w->destroyed()) return;
          auto& impl = w->impl();
          // A navigation asked for during the delay has raised the number, and reloading the old
          // page would undo it.
          if (impl.requested_generation != wait->generation) return;
          impl.expect_load(*w, wait->url, kLoadStartPatience);
          webkit_web_view_load_uri(impl.view, wait->url.c_str());
        });
        return G_SOURCE_REMOVE;
      },
      new Wait{self.weak_from_this(), std::move(url), ++requested_generation},
      +[](gpointer data) { delete static_cast<Wait*>(data); });
}

// Runs the held scripts in the order they were sent, unless there is still a reason to hold them
// or the view is gone. The list is moved out before the first one runs, so the loop works on its
// own copy.
void WebviewWindow::Impl::release_deferred_scripts() {
  if (holds_scripts() || !view) return;
  auto scripts = std::move(deferred_scripts);
  deferred_scripts.clear();
  for (const auto& script : scripts) run_script(script);
}

WebkitReply::WebkitReply(App& app, std::unique_ptr<PendingReply> pending,
                         std::shared_ptr<DocumentSink> document, std::size_t bytes)
    : app_(app), pending_(std::move(pending)), document_(std::move(document)), bytes_(bytes) {}

// Covers a command dropped without an answer too: its place among the commands in flight is given
// back here, and the reply is released unanswered.
WebkitReply::~WebkitReply() {
  settle();
  // The last reference goes on the main thread, with WebKit's context.
  app_.post_main([pending = std::move(pending_)]() mutable { pending.reset(); });
}

// send and the destructor both come here, perhaps on different threads. The exchange lets just the
// first through, so the command's bytes are subtracted once.
void WebkitReply::settle() {
  if (!settled_.exchange(true) && document_) document_->settle(bytes_);
}

// Can be called from any thread; the first answer wins and later ones are ignored. The command
// stops counting as in flight here, before the main thread has handed the answer to WebKit.
void WebkitReply::send(std::string envelope) {
  if (answered_.exchange(true)) return;
  settle();
  app_.post_main([pending = pending_, envelope = std::move(envelope)]() mutable {
    pending->answer(envelope);
    pending.reset();
  });
}

void WebkitReply::resolve_json_text(std::string json_text) { send(envelope_ok(json_text)); }

void WebkitReply::reject(const Json& error) {
  Json env = {{"ok", false}, {"error", error}};
  send(env.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The strict dump throws on text that is not valid UTF-8. The page then gets an error with the
// reason, not a value that was silently altered.
void Reply::resolve(const Json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    reject(std::string("the result could not be written as JSON: ") + e.what());
    return;
  }
  resolve_json_text(std::move(text));
}

void Reply::answer(const CommandResult& result) {
  if (result.ok())
    resolve(result.value());
  else
    reject(result.error());
}

// Unlike resolve, this replaces invalid UTF-8 and still sends the value. ordered_json keeps the
// keys in the order they were inserted.
void Reply::answer(const Result<nlohmann::ordered_json>& result) {
  if (!result.ok()) {
    reject(result.error());
    return;
  }
  resolve_json_text(
      result.value().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// ---------------------------------------------------------------- window object

WebviewWindow::WebviewWindow(App& app, std::string label)
    : app_(app), label_(std::move(label)), impl_(std::make_unique<Impl>()) {}

WebviewWindow::~WebviewWindow() = default;

// The last URL the signal handlers recorded, copied under the lock, so that asking needs no call
// into WebKit.
Result<std::string> WebviewWindow::url() const {
  std::lock_guard lock(mutex_);
  if (destroyed_) return fail("the webview of window " + label_ + " is gone");
  return url_;
}

bool WebviewWindow::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

// Success means the operation was accepted, not that it worked: it may run later, and it is
// dropped if the window is destroyed before its turn.
Result<void> WebviewWindow::post(std::function<void(Impl&)> op) {
  if (destroyed()) return fail("window " + label_ + " is gone");
  // Operations run in the order they were asked for, whichever thread asked: one asked on
  // the main thread runs at once unless operations from other threads are still queued
  // before it.
  bool schedule = false;
  {
    std::lock_guard lock(ops_mutex_);
    ops_.push_back(std::move(op));
    if (!ops_posted_) schedule = ops_posted_ = true;
  }
  if (app_.on_main_thread()) {
    run_operations();
  } else if (schedule) {
    app_.post_main([self = shared_from_this()] { self->run_operations(); });
  }
  return {};
}

// Runs queued operations one after another until none is left; main thread only. The lock is held
// just to take one out, so an operation can post another while it runs.
void WebviewWindow::run_operations() {
  // An operation that asks for another (a destroy whose handlers act on the window) leaves
  // it to this loop, behind itself.
  if (running_operations_) return;
  running_operations_ = true;
  while (true) {
    std::function<void(Impl&)> op;
    {
      std::lock_guard lock(ops_mutex_);
      if (ops_.empty()) {
        // Cleared under the same lock that found the queue empty. A thread that adds an operation
        // right after sees false and posts a new run; cleared later, its operation could sit in
        // the queue with nobody coming for it.
        ops_posted_ = false;
        break;
      }
      op = std::move(ops_.front());
      ops_.pop_front();
    }
    // Checked before each operation, because the one before may have closed the window. What
    // remains is taken out and dropped, so operations can use the window and the view without
    // checking for null.
    if (destroyed() || !impl_->window) continue;
    try {
      op(*impl_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Orvo: an operation on window %s failed: %s\n", label_.c_str(),
                   e.what());
    }
  }
  running_operations_ = false;
}

// Scripts sent after this wait for the new page. A move to a fragment of the current page starts
// no load, so expecting one would hold scripts back until the patience ran out.
Result<void> WebviewWindow::navigate(std::string url) {
  return post([this, url = std::move(url)](Impl& i) {
    const char* current = webkit_web_view_get_uri(i.view);
    if (!same_document_navigation(current ? current : "", url))
      i.expect_load(*this, url, kLoadStartPatience);
    webkit_web_view_load_uri(i.view, url.c_str());
  });
}
Result<void> WebviewWindow::show() {
  return post([](Impl& i) { gtk_widget_show_all(GTK_WIDGET(i.window)); });
}
Result<void> WebviewWindow::hide() {
  return post([](Impl& i) { gtk_widget_hide(GTK_WIDGET(i.window)); });
}
// Presenting raises the window and asks for focus; the second call puts the keyboard in the page
// and not in another widget of the window.
Result<void> WebviewWindow::set_focus() {
  return post([](Impl& i) {
    gtk_window_present(i.window);
    gtk_widget_grab_focus(GTK_WIDGET(i.view));
  });
}
Result<void> WebviewWindow::unminimize() {
  return post([](Impl& i) { gtk_window_deiconify(i.window); });
}
Result<void> WebviewWindow::minimize() {
  return post([](Impl& i) { gtk_window_iconify(i.window); });
}
Result<void> WebviewWindow::maximize() {
  return post([](Impl& i) { gtk_window_maximize(i.window); });
}
Result<void> WebviewWindow::unmaximize() {
  return post([](Impl& i) { gtk_window_unmaximize(i.window); });
}
Result<void> WebviewWindow::set_fullscreen(bool on) {
  return post([on](Impl& i) {
    if (on)
      gtk_window_fullscreen(i.window);
    else
      gtk_window_unfullscreen(i.window);
  });
}
// The colour is set twice: on the view, where it shows behind the page, and on the window, where
// it shows before the view has drawn. Channels run from 0 to 255 and WebKit takes 0 to 1, so 51
// becomes 0.2.
Result<void> WebviewWindow::set_background(Rgba c) {
  return post([c](Impl& i) {
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(i.view, &rgba);
    char css[160];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.3f); }", c.r, c.g,
                  c.b, c.a / 255.0);
    // The provider is added to the window once and later colours replace its text, so providers do
    // not pile up. The window's destroy handler releases it.
    if (!i.css) {
      i.css = gtk_css_provider_new();
      gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(i.window)),
                                     GTK_STYLE_PROVIDER(i.css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_css_provider_load_from_data(i.css, css, -1, nullptr);
  });
}
namespace {
// The only size the window manager lets the window have.
void fix_window_size(GtkWindow* window, int width, int height) {
  GdkGeometry geo{};
  geo.min_width = geo.max_width = width;
  geo.min_height = geo.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &geo,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}
}  // namespace

// Fractions are cut off, 800.9 becoming 800. A window the user cannot resize has equal smallest
// and largest sizes, and GTK keeps a resize within them, so they have to move to the new size
// first.
Result<void> WebviewWindow::set_size(LogicalSize size) {
  return post([size](Impl& i) {
    const int w = static_cast<int>(size.width), h = static_cast<int>(size.height);
    if (!i.settings.resizable) fix_window_size(i.window, w, h);
    gtk_window_resize(i.window, w, h);
  });
}
Result<void> WebviewWindow::set_position(LogicalPosition p) {
  return post(
      [p](Impl& i) { gtk_window_move(i.window, static_cast<int>(p.x), static_cast<int>(p.y)); });
}
Result<void> WebviewWindow::set_always_on_top(bool on) {
  return post([on](Impl& i) { gtk_window_set_keep_above(i.window, on ? TRUE : FALSE); });
}
// A script sent during a load would run in the page about to go away, so it waits in the list and
// release_deferred_scripts runs it later. Nothing comes back from the script, neither a result nor
// an error.
Result<void> WebviewWindow::evaluate_script(std::string script) {
  return post([script = std::move(script)](Impl& i) {
    if (i.holds_scripts())
      i.deferred_scripts.push_back(std::move(script));
    else
      i.run_script(script);
  });
}
// Destroying the GTK window sets off its "destroy" handler, which does the rest: it ends the
// document, clears the pointers and tells the application.
Result<void> WebviewWindow::close() {
  return post([](Impl& i) { gtk_widget_destroy(GTK_WIDGET(i.window)); });
}

bool WebviewWindow::is_visible() const {
  return !destroyed() && impl_->window && gtk_widget_get_visible(GTK_WIDGET(impl_->window));
}
// These three give the state last reported by the window's signals. A maximize just asked for
// therefore does not show until the window manager has carried it out.
bool WebviewWindow::is_maximized() const { return !destroyed() && impl_->maximized; }
bool WebviewWindow::is_fullscreen() const { return !destroyed() && impl_->fullscreen; }
bool WebviewWindow::is_focused() const { return !destroyed() && impl_->focused; }

// nullopt once the window is destroyed. Position and size are GTK's latest, which can trail behind
// a move or resize asked for a moment ago.
std::optional<WindowGeometry> WebviewWindow::geometry() const {
  if (destroyed() || !impl_->window) return std::nullopt;
  WindowGeometry g;
  gtk_window_get_position(impl_->window, &g.x, &g.y);
  gtk_window_get_size(impl_->window, &g.width, &g.height);
  return g;
}

// ---------------------------------------------------------------- building

namespace {

// What the signal handlers get as their data. The reference is weak, so that connected signals do
// not keep the window object alive.
struct SignalCtx {
  std::weak_ptr<WebviewWindow> window;
};

WebviewWindow* live(gpointer data) {
  auto* ctx = static_cast<SignalCtx*>(data);
  auto w = ctx->window.lock();
  return w.get();
}

// Runs the body of a callback from C: an exception must not unwind into GLib, which would
// end the process. It is reported and the callback gives `fallback`.
template <class R, class F>
R guard(const char* where, R fallback, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Orvo: %s failed: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "Orvo: %s failed\n", where);
  }
  return fallback;
}
// For callbacks without a result: the other overload needs a value to return, so this one gives it
// a 0 that nobody reads.
template <class F>
void guard(const char* where, F&& body) noexcept {
  guard(where, 0, [&] {
    body();
    return 0;
  });
}

// The search goes on after the inserted text, so a replacement that contains `from` is not
// replaced again: "a" to "aa" turns "aba" into "aabaa" and stops. `from` must not be empty, as an
// empty text is found at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

constexpr const char* kPrivateWorld = "orvo-private";

// A byte limit of 4000 would give the script 1000 units: at three bytes each they take up to 3000,
// and the last 1000 are left for escapes.
std::string fill_in(std::string script) {
  // Counted in UTF-16 units, each at most three bytes once posted, with room for escapes.
  return replace_all(std::move(script), "@MAX@", std::to_string(kMaxPageMessageBytes / 4));
}

// Adds a script that runs in the top frame only, before any of the page's own. A null world means
// the page's own world, where page scripts share its globals. The manager keeps its own reference,
// so ours is given up at the end.
void add_top_frame_script(WebKitUserContentManager* content, const std::string& source,
                          const char* world) {
  WebKitUserScript* us =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, us);
  webkit_user_script_unref(us);
}

// WebKit reports a load finished once the document is parsed, which can be before the
// page's deferred and module scripts have run, so that a script sent then would find none
// of the page's listeners. The load counts as finished once the document's
// DOMContentLoaded has passed; asked in the private world, where no page script can
// intercept the events.
constexpr const char* kDocumentReadyProbe = R"js(
  const nav = performance.getEntriesByType('navigation')[0];
  if (document.readyState !== 'complete' && !(nav && nav.domContentLoadedEventEnd > 0)) {
    await new Promise((resolve) => {
      document.addEventListener('DOMContentLoaded', resolve, { once: true });
      window.addEventListener('load', resolve, { once: true });
    });
  }
  return true;
)js";

// Carried through the asynchronous probe. The generation says which load was asked about, as
// another may have begun by the time the answer comes.
struct ReadyWait {
  std::weak_ptr<WebviewWindow> window;
  std::uint64_t generation;
};

}  // namespace

// Ends the load with this number once its document is ready. An answer for an earlier load, or a
// second one for the same load, is ignored. The application hears of the finished load before the
// held scripts run, and if its handler asks for another load, they go on waiting for that one.
void WebviewWindow::finish_load(std::uint64_t generation) {
  auto& impl = *impl_;
  if (!impl.view || !impl.load_in_progress || impl.load_generation != generation) return;
  impl.load_in_progress = false;
  if (impl.settings.on_page_load) impl.settings.on_page_load(*this, PageLoadEvent::Finished);
  impl.release_deferred_scripts();
}

// Asks the page in the private world whether its DOMContentLoaded has passed; the probe waits
// inside the page if not, so the main thread is not held up. finish_load follows from the
// callback.
void await_document_ready(WebviewWindow& w) {
  auto& impl = w.impl();
  auto* wait = new ReadyWait{w.weak_from_this(), impl.load_generation};
  webkit_web_view_call_async_javascript_function(
      impl.view, kDocumentReadyProbe, -1, nullptr, kPrivateWorld, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        // Takes ownership before anything else, so the wait is freed even if the body throws.
        std::unique_ptr<ReadyWait> wait(static_cast<ReadyWait*>(data));
        guard("a page's readiness", [&] {
          // An error (the document went, scripts cannot run) finishes the load all the same.
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), res, &error);
          if (error) g_error_free(error);
          if (v) g_object_unref(v);
          if (auto w = wait->window.lock()) w->finish_load(wait->generation);
        });
      },
      wait);
}

// Hands commands over in the order the page sent them, stopping at the first not yet read. If a
// large command A is still being read when a small B arrives, B waits and both go once A is ready.
void WebviewWindow::Impl::dispatch_incoming(WebviewWindow& self) {
  while (!incoming.empty() && incoming.front()->read) {
    auto in = std::move(incoming.front());
    // Taken off the queue before it is dispatched, so that a call coming back in here starts at
    // the next message.
    incoming.pop_front();
    // Anything but a command (a poll padded out to this size) is refused with no answer.
    if (!in->message || in->message->kind != PageMessage::Kind::Invoke) continue;
    Invocation inv;
    inv.name = std::move(in->message->name);
    inv.args_text = std::move(in->message->args_text);
    inv.args = std::move(in->message->args);
    inv.window = self.shared_from_this();
    // end_document empties the queue, so a message still in it came from the document this sink
    // belongs to.
    inv.document = sink;
    inv.reply = std::move(in->reply);
    self.app().dispatch_command(std::move(inv));
  }
}

namespace {

// A command is taken as waiting in its document, or refused at once with the reason.
std::shared_ptr<IncomingMessage> admit_command(WebviewWindow& self, JSCValue* value,
                                               WebKitScriptMessageReply* reply, std::size_t bytes) {
  // Null means the caller has nothing left to do: either no document is open, and the message goes
  // unanswered, or the limits refused it, and the refusal has been sent.
  auto& impl = self.impl();
  if (!impl.sink) return nullptr;
  if (const char* refusal = impl.sink->admit(bytes)) {
    return_text(reply, value, envelope_error(refusal));
    return nullptr;
  }
  auto in = std::make_shared<IncomingMessage>();
  // The reply carries the sink and the size just admitted, so it gives back exactly that much when
  // it is answered or dropped.
  in->reply = std::make_shared<WebkitReply>(
      self.app(), std::make_unique<PendingReply>(reply, value), impl.sink, bytes);
  return in;
}

// Sorts a message from the private script. FALSE refuses it; TRUE means it was taken, even if a
// command was then turned down by the limits. Small messages are read right here, large ones on
// the runtime, so that parsing them does not freeze the window.
gboolean take_page_message(WebviewWindow& self, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto& impl = self.impl();
  std::shared_ptr<char> raw(jsc_value_to_string(value), g_free);
  if (!raw) return FALSE;
  const std::string_view text(raw.get());
  if (text.size() > kMaxMessageReadOnMain) {
    // Only a command is this large. The token and the size are checked here, before anything
    // of it is read; reading it is left to the runtime, and it waits in line meanwhile.
    if (text.size() > kMaxPageMessageBytes || !carries_page_token(text, impl.token)) return FALSE;
    auto in = admit_command(self, value, reply, text.size());
    if (!in) return TRUE;
    // In line before the reading starts, so the command keeps its place ahead of those that arrive
    // meanwhile.
    impl.incoming.push_back(in);
    App& app = self.app();
    // The task takes its own copy of the token, because the main thread can replace it at any
    // moment, and a shared hold on the text, which has to outlast this handler.
    boost::asio::post(app.executor(), [&app, raw = std::move(raw), token = impl.token, in,
                                       window = self.weak_from_this()]() mutable {
      guarded("reading a page message", [&] {
        std::optional<PageMessage> msg = read_page_message(raw.get(), token);
        // Frees the raw text here, so a large message is not held twice while its parsed form
        // waits for the main thread.
        raw.reset();
        app.post_main([msg = std::move(msg), in = std::move(in), window]() mutable {
          in->message = std::move(msg);
          in->read = true;
          // If the document ended during the reading, the message is no longer in the queue:
          // marking it read has no effect, and its reply is released unanswered with the last
          // reference to it.
          if (auto w = window.lock(); w && !w->destroyed()) w->impl().dispatch_incoming(*w);
        });
      });
    });
    return TRUE;
  }
  // The token and the size are checked before anything of the message is read; a refused
  // message gets no answer.
  std::optional<PageMessage> msg = read_page_message(text, impl.token);
  if (!msg) return FALSE;
  switch (msg->kind) {
    case PageMessage::Kind::Hello:
      // The page learns its new token from this answer. What came in under the previous one is
      // dropped by begin_document.
      impl.begin_document(self.app(), self.shared_from_this());
      return_text(reply, value, envelope_ok("\"" + impl.token + "\""));
      return TRUE;
    case PageMessage::Kind::Poll:
      // The poll stays open until there is something to send. A newer poll takes the place of an
      // older one, which is released unanswered. Messages queued before the page asked go out at
      // once through the flush.
      impl.pending_poll = std::make_unique<PendingReply>(reply, value);
      impl.flush_channels();
      return TRUE;
    case PageMessage::Kind::Invoke:
      break;
  }
  auto in = admit_command(self, value, reply, text.size());
  if (!in) return TRUE;
  in->message = std::move(msg);
  in->read = true;
  // Even a command that is ready goes through the queue, or it would overtake a larger one still
  // being read.
  impl.incoming.push_back(std::move(in));
  impl.dispatch_incoming(self);
  return TRUE;
}

}  // namespace

// Builds the window with its scripts, settings and signal handlers, but shows and loads nothing.
// The handlers have to be connected before the first load, or its start and commit would go unseen
// and the document would be set up wrongly. Main thread only, as GTK requires.
Result<WindowPtr> build_webview_window(App& app, WindowSettings s, void* web_context) {
  auto* context = static_cast<WebKitWebContext*>(web_context);
  WindowPtr w(new WebviewWindow(app, s.label));
  auto& impl = *w->impl_;
  impl.settings = s;

  impl.content = webkit_user_content_manager_new();
  // The handler exists only in the private world: in the page's world and in every frame
  // there is nothing to post to.
  add_top_frame_script(impl.content, fill_in(std::string(kPrivateScript)), kPrivateWorld);
  std::string page = fill_in(std::string(kPageScript));
  // Filled in after @MAX@, so the application's own script goes in exactly as given. The
  // placeholder must be in the page script: replace throws when the search finds nothing.
  page.replace(page.find("@INIT@"), 6, s.init_script);
  add_top_frame_script(impl.content, page, nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(impl.content, "orvo",
                                                                         kPrivateWorld);

  WebKitSettings* ws = webkit_settings_new();
  // With no user agent given, WebKit's own stays.
  if (!s.user_agent.empty()) webkit_settings_set_user_agent(ws, s.user_agent.c_str());
  webkit_settings_set_enable_developer_extras(ws, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);
  // A page brought back from the back-forward cache would run no document-start script and
  // so could not arm itself again; going back loads it anew.
  webkit_settings_set_enable_page_cache(ws, FALSE);

  // Made through g_object_new because the web context and the content manager can be set only at
  // construction.
  impl.view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", impl.content, "settings", ws, nullptr));
  // The view holds its own reference to the settings. The one to the content manager is kept in
  // impl until the window is destroyed.
  g_object_unref(ws);
  impl.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  place_webview(app, *w);
  if (!s.title.empty()) gtk_window_set_title(impl.window, s.title.c_str());
  if (s.inner_size)
    gtk_window_set_default_size(impl.window, static_cast<int>(s.inner_size->width),
                                static_cast<int>(s.inner_size->height));
  if (s.min_inner_size) {
    GdkGeometry geo{};
    geo.min_width = static_cast<int>(s.min_inner_size->width);
    geo.min_height = static_cast<int>(s.min_inner_size->height);
    gtk_window_set_geometry_hints(impl.window, nullptr, &geo, GDK_HINT_MIN_SIZE);
  }
  if (s.position)
    gtk_window_move(impl.window, static_cast<int>(s.position->x), static_cast<int>(s.position->y));
  gtk_window_set_decorated(impl.window, s.decorations);
  gtk_window_set_keep_above(impl.window, s.always_on_top);
  if (s.visible_on_all_workspaces) gtk_window_stick(impl.window);
  // A window the user cannot resize is one whose smallest and largest sizes are the same (the
  // window manager offers no resizing then); it stays resizable to GTK. A window GTK holds
  // unresizable takes its content's natural size, and a webview's is the size it already
  // has, so the window could never shrink to a smaller size asked for.
  if (!s.resizable && s.inner_size)
    fix_window_size(impl.window, static_cast<int>(s.inner_size->width),
                    static_cast<int>(s.inner_size->height));
  else
    gtk_window_set_resizable(impl.window, s.resizable);
  gtk_window_set_deletable(impl.window, s.closable);
  gtk_window_set_skip_taskbar_hint(impl.window, s.skip_taskbar);
  gtk_window_set_skip_pager_hint(impl.window, s.skip_taskbar);
  if (s.transparent) {
    // Without a compositor's RGBA visual the window stays opaque; it still works.
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(impl.window));
    // The visual must be set before the window is realized, since a window that already exists on
    // the screen keeps the one it was made with.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(GTK_WIDGET(impl.window), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(impl.window), TRUE);
  }
  // The window stays of the normal type (a utility window may not go fullscreen) and tells
  // the window manager which functions it offers. They are listed one by one, not as "all
  // but": not every window manager reads the exceptions. Some window managers maximize or
  // iconify whatever the list says (openbox does both on a pager's request); the window then
  // undoes what it does not offer.
  if (!s.maximizable || !s.minimizable || !s.closable) {
    // The bits travel to both handlers inside the data pointer itself, so there is nothing to
    // free. A window that can be resized and closed but not maximized or minimized gives 4 + 2 +
    // 32 = 38.
    const unsigned offered = GDK_FUNC_MOVE | (s.resizable ? unsigned{GDK_FUNC_RESIZE} : 0u) |
                             (s.maximizable ? unsigned{GDK_FUNC_MAXIMIZE} : 0u) |
                             (s.minimizable ? unsigned{GDK_FUNC_MINIMIZE} : 0u) |
                             (s.closable ? unsigned{GDK_FUNC_CLOSE} : 0u);
    // The functions belong to the underlying GDK window, which does not exist until the widget is
    // realized.
    g_signal_connect(impl.window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                       guard("the window's functions", [&] {
                         if (GdkWindow* gdk = gtk_widget_get_window(widget))
                           gdk_window_set_functions(
                               gdk, static_cast<GdkWMFunction>(GPOINTER_TO_UINT(data)));
                       });
                     }),
                     GUINT_TO_POINTER(offered));
    g_signal_connect(
        impl.window, "window-state-event",
        G_CALLBACK(+[](GtkWidget* widget, GdkEventWindowState* e, gpointer data) -> gboolean {
          guard("a refused window state", [&] {
            const unsigned offered = GPOINTER_TO_UINT(data);
            // Only the states that have just been switched on. Leaving the maximized state changes
            // that bit too, but to off, so undoing it here does not call for another undo.
            const auto gained = e->changed_mask & e->new_window_state;
            if ((gained & GDK_WINDOW_STATE_MAXIMIZED) && !(offered & GDK_FUNC_MAXIMIZE))
              gtk_window_unmaximize(GTK_WINDOW(widget));
            if ((gained & GDK_WINDOW_STATE_ICONIFIED) && !(offered & GDK_FUNC_MINIMIZE))
              gtk_window_deiconify(GTK_WINDOW(widget));
          });
          // FALSE lets the event go on to the handler connected further down, which records the
          // state.
          return FALSE;
        }),
        GUINT_TO_POINTER(offered));
  }
  gtk_window_set_focus_on_map(impl.window, s.focused);
  gtk_window_set_accept_focus(impl.window, TRUE);
  {
    // Gives url() an answer before the first load has been committed.
    std::lock_guard lock(w->mutex_);
    w->url_ = s.url;
  }

  // One context serves all the handlers that need the window. The first connection owns it and
  // frees it with its closure, so the others must not be given destroy_ctx as well: it would be
  // deleted twice.
  auto* ctx = new SignalCtx{w};
  auto destroy_ctx = [](gpointer data, GClosure*) { delete static_cast<SignalCtx*>(data); };

  g_signal_connect_data(impl.content, "script-message-with-reply-received::orvo",
                        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                       WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                          return guard("a page message", FALSE, [&]() -> gboolean {
                            WebviewWindow* self = live(data);
                            // Nothing but a string is accepted, so an object posted from the page
                            // is never turned into text.
                            if (!self || !jsc_value_is_string(value)) return FALSE;
                            return take_page_message(*self, value, reply);
                          });
                        }),
                        ctx, destroy_ctx, G_CONNECT_DEFAULT);

  g_signal_connect(
      impl.view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                     gpointer data) -> gboolean {
        return guard("a navigation decision", FALSE, [&]() -> gboolean {
          WebviewWindow* self = live(data);
          if (!self) return FALSE;
          auto& impl = *self->impl_;
          auto& st = impl.settings;
          // Other decisions, such as what to do with a response, are left to WebKit.
          if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
              type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
          auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
          WebKitNavigationAction* action =
              webkit_navigation_policy_decision_get_navigation_action(nav);
          WebKitURIRequest* req = webkit_navigation_action_get_request(action);
          const char* uri = webkit_uri_request_get_uri(req);
          const std::string url = uri ? uri : "";
          // No second window is opened here. The application is told the URL and may act on it
          // itself.
          if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            if (st.on_new_window) st.on_new_window(url);
            webkit_policy_decision_ignore(d);
            return TRUE;
          }
          const bool gesture = webkit_navigation_action_is_user_gesture(action);
          // Without a handler every navigation goes ahead.
          if (st.on_navigation && !st.on_navigation(url, gesture)) {
            webkit_policy_decision_ignore(d);
            // A load the application asked for that is refused never starts: nothing
            // should wait for it.
            if (impl.requested_load && normalize_url(*impl.requested_load) == normalize_url(url)) {
              impl.requested_load.reset();
              impl.release_deferred_scripts();
            }
            return TRUE;
          }
          return FALSE;
        });
      }),
      ctx);

  g_signal_connect(impl.view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     // Null tells WebKit that no new view will be provided.
                     return nullptr;
                   }),
                   nullptr);

  g_signal_connect(impl.view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
                     guard("a load event", [&] {
                       WebviewWindow* self = live(data);
                       if (!self) return;
                       auto& impl = *self->impl_;
                       if (ev == WEBKIT_LOAD_COMMITTED) {
                         // A new document: the old one's channels, poll and token are gone with it.
                         // The new one gets its own when its private script says hello.
                         impl.end_document();
                         const char* uri = webkit_web_view_get_uri(view);
                         std::lock_guard lock(self->mutex_);
                         self->url_ = uri ? uri : "";
                         return;
                       }
                       if (ev == WEBKIT_LOAD_STARTED) {
                         // The expected load is under way, so from here load_in_progress holds the
                         // scripts back in its place. The new number separates this load from any
                         // readiness answer still to come for an earlier one.
                         impl.requested_load.reset();
                         impl.load_in_progress = true;
                         ++impl.load_generation;
                         if (impl.settings.on_page_load)
                           impl.settings.on_page_load(*self, PageLoadEvent::Started);
                       } else if (ev == WEBKIT_LOAD_FINISHED) {
                         // WebKit reports this after a failed load too, so scripts held for that
                         // page are also released.
                         await_document_ready(*self);
                       }
                     });
                   }),
                   ctx);

  g_signal_connect(
      impl.view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        guard("the end of a web process", [&] {
          WebviewWindow* self = live(data);
          if (!self) return;
          std::fprintf(stderr, "Orvo: the page of window %s ended (%s); loading it again\n",
                       self->label().c_str(),
                       reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                       : reason == WEBKIT_WEB_PROCESS_CRASHED             ? "crashed"
                                                                          : "ended");
          self->impl_->revive(*self);
        });
      }),
      ctx);

  // Covers URL changes without a load, such as a new fragment or an entry the page adds to its
  // history, which bring no commit event.
  g_signal_connect(impl.view, "notify::uri",
                   G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
                     guard("a URL change", [&] {
                       WebviewWindow* self = live(data);
                       if (!self) return;
                       const char* uri = webkit_web_view_get_uri(view);
                       std::lock_guard lock(self->mutex_);
                       self->url_ = uri ? uri : "";
                     });
                   }),
                   ctx);

  g_signal_connect(impl.window, "focus-in-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     guard("a focus event", [&] {
                       if (WebviewWindow* self = live(data)) {
                         // Stored before the application is told, so a handler that asks
                         // is_focused gets the new answer.
                         self->impl_->focused = true;
                         self->app().window_event(*self, {WindowEventKind::Focused, true});
                       }
                     });
                     return FALSE;
                   }),
                   ctx);
  g_signal_connect(impl.window, "focus-out-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     guard("a focus event", [&] {
                       if (WebviewWindow* self = live(data)) {
                         self->impl_->focused = false;
                         self->app().window_event(*self, {WindowEventKind::Focused, false});
                       }
                     });
                     return FALSE;
                   }),
                   ctx);
  g_signal_connect(impl.window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer data) -> gboolean {
                     guard("a window state event", [&] {
                       if (WebviewWindow* self = live(data)) {
                         self->impl_->maximized = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
                         self->impl_->fullscreen =
                             e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
                         self->app().window_event(*self, {WindowEventKind::Resized, false});
                       }
                     });
                     return FALSE;
                   }),
                   ctx);
  // GTK sends this for moves as well as for size changes, and both are reported as Resized. A
  // handler that needs to know what changed has to compare the geometry.
  g_signal_connect(impl.window, "configure-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventConfigure*, gpointer data) -> gboolean {
                     guard("a configure event", [&] {
                       if (WebviewWindow* self = live(data))
                         self->app().window_event(*self, {WindowEventKind::Resized, false});
                     });
                     return FALSE;
                   }),
                   ctx);
  g_signal_connect(impl.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     guard("a window's destruction", [&] {
                       WebviewWindow* self = live(data);
                       if (!self) return;
                       // Holds the object until the handler is done, whatever references
                       // window_destroyed gives up.
                       auto keep = self->shared_from_this();
                       auto& impl = *self->impl_;
                       // Comes first, while the view is still there: the open poll is released and
                       // the sink killed, so commands still running find their document gone.
                       impl.end_document();
                       impl.deferred_scripts.clear();
                       {
                         // Other threads read this flag before posting. From here on post fails,
                         // and operations already queued are dropped.
                         std::lock_guard lock(self->mutex_);
                         self->destroyed_ = true;
                       }
                       // GTK is taking the widgets down itself, so the pointers are just cleared
                       // and not released. The style provider and the content manager below were
                       // held by references of our own and are given back.
                       impl.window = nullptr;
                       impl.view = nullptr;
                       if (impl.css) g_object_unref(impl.css);
                       impl.css = nullptr;
                       if (impl.content) g_object_unref(impl.content);
                       impl.content = nullptr;
                       // Last, so the application finds the window already marked destroyed when
                       // it reacts.
                       self->app().window_destroyed(self->label());
                     });
                   }),
                   ctx);

  // Goes through post like any later change; on the main thread it has run by the time the window
  // is returned.
  if (s.background) w->set_background(*s.background).ok();
  return w;
}

// Starts the first load, for a hidden window too, so its page is ready when it is shown. The load
// is expected before it is asked for, so that scripts sent right after this call wait for the page
// and do not run in the empty view.
void realize_webview_window(WebviewWindow& w) {
  auto& impl = *w.impl_;
  impl.expect_load(w, impl.settings.url, kLoadStartPatience);
  webkit_web_view_load_uri(impl.view, impl.settings.url.c_str());
  if (impl.settings.visible) {
    gtk_widget_show_all(GTK_WIDGET(impl.window));
    if (impl.settings.focused) gtk_widget_grab_focus(GTK_WIDGET(impl.view));
  }
}

}  // namespace orvo_desktop::framework
