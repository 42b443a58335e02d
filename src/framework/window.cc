#include "framework/window.h"

#include <sys/random.h>

#include <cstdio>

#include "framework/gtk_impl.h"

namespace orvo_desktop::framework {
namespace {

constexpr std::string_view kChannelPrefix = "__ORVO_CHANNEL__:";

std::string random_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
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

void DocumentSink::kill() {
  std::lock_guard lock(mutex_);
  alive_ = false;
  queue_.clear();
}

void DocumentSink::push(std::string delivery) {
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    if (!alive_) return;
    queue_.push_back(std::move(delivery));
    if (!flush_posted_) flush_posted_ = post = true;
  }
  if (!post) return;
  app_.post_main([self = shared_from_this()] {
    {
      std::lock_guard lock(self->mutex_);
      self->flush_posted_ = false;
    }
    if (auto w = self->window_.lock(); w && w->impl_ && w->impl_->sink == self)
      w->impl_->flush_channels();
  });
}

bool DocumentSink::deliver(std::uint32_t id, std::uint64_t index, std::string message_json) {
  if (!alive()) return false;
  push("{\"id\":" + std::to_string(id) + ",\"index\":" + std::to_string(index) +
       ",\"message\":" + message_json + "}");
  return true;
}

void DocumentSink::end(std::uint32_t id, std::uint64_t index) {
  push("{\"id\":" + std::to_string(id) + ",\"index\":" + std::to_string(index) + ",\"end\":true}");
}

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
  return out;
}

void WebviewWindow::Impl::flush_channels() {
  if (!pending_poll || !sink) return;
  std::string batch = sink->take_batch();
  if (batch.empty()) return;
  const std::string env = envelope_ok(batch);
  JSCValue* v = jsc_value_new_string(pending_poll_ctx, env.c_str());
  webkit_script_message_reply_return_value(pending_poll, v);
  g_object_unref(v);
  drop_pending_poll();
}

void WebviewWindow::Impl::drop_pending_poll() {
  if (pending_poll) webkit_script_message_reply_unref(pending_poll);
  if (pending_poll_ctx) g_object_unref(pending_poll_ctx);
  pending_poll = nullptr;
  pending_poll_ctx = nullptr;
}

// ---------------------------------------------------------------- replies

WebkitReply::WebkitReply(App& app, WebKitScriptMessageReply* reply, JSCContext* ctx)
    : app_(app),
      reply_(webkit_script_message_reply_ref(reply)),
      ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}

WebkitReply::~WebkitReply() {
  auto* reply = reply_;
  auto* ctx = ctx_;
  app_.post_main([reply, ctx] {
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  });
}

void WebkitReply::send(std::string envelope) {
  if (answered_.exchange(true)) return;
  auto* reply = webkit_script_message_reply_ref(reply_);
  auto* ctx = JSC_CONTEXT(g_object_ref(ctx_));
  app_.post_main([reply, ctx, envelope = std::move(envelope)] {
    JSCValue* v = jsc_value_new_string(ctx, envelope.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  });
}

void WebkitReply::resolve_json_text(std::string json_text) { send(envelope_ok(json_text)); }

void WebkitReply::reject(const Json& error) {
  Json env = {{"ok", false}, {"error", error}};
  send(env.dump(-1, ' ', false, Json::error_handler_t::replace));
}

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

// ---------------------------------------------------------------- window object

WebviewWindow::WebviewWindow(App& app, std::string label)
    : app_(app), label_(std::move(label)), impl_(std::make_unique<Impl>()) {}

WebviewWindow::~WebviewWindow() = default;

Result<std::string> WebviewWindow::url() const {
  std::lock_guard lock(mutex_);
  if (destroyed_) return fail("the webview of window " + label_ + " is gone");
  return url_;
}

bool WebviewWindow::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

Result<void> WebviewWindow::post(std::function<void(Impl&)> op) {
  if (destroyed()) return fail("window " + label_ + " is gone");
  // On the main thread the operation runs at once, so that operations keep the order in
  // which the application asked for them.
  if (app_.on_main_thread()) {
    if (impl_->window) op(*impl_);
    return {};
  }
  app_.post_main([self = shared_from_this(), op = std::move(op)] {
    if (!self->destroyed() && self->impl_->window) op(*self->impl_);
  });
  return {};
}

Result<void> WebviewWindow::navigate(std::string url) {
  return post([url = std::move(url)](Impl& i) {
    i.loading = true;
    webkit_web_view_load_uri(i.view, url.c_str());
  });
}
Result<void> WebviewWindow::show() {
  return post([](Impl& i) { gtk_widget_show_all(GTK_WIDGET(i.window)); });
}
Result<void> WebviewWindow::hide() {
  return post([](Impl& i) { gtk_widget_hide(GTK_WIDGET(i.window)); });
}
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
Result<void> WebviewWindow::start_dragging() {
  return post([](Impl& i) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(i.window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(i.window, 1, x, y, GDK_CURRENT_TIME);
  });
}
Result<void> WebviewWindow::set_dark_theme(bool dark) {
  return post([dark](Impl& i) {
    GtkSettings* s = gtk_widget_get_settings(GTK_WIDGET(i.window));
    g_object_set(s, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  });
}
Result<void> WebviewWindow::set_background(Rgba c) {
  return post([c](Impl& i) {
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(i.view, &rgba);
    char css[160];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.3f); }", c.r, c.g,
                  c.b, c.a / 255.0);
    if (!i.css) {
      i.css = gtk_css_provider_new();
      gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(i.window)),
                                     GTK_STYLE_PROVIDER(i.css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_css_provider_load_from_data(i.css, css, -1, nullptr);
  });
}
Result<void> WebviewWindow::set_size(LogicalSize size) {
  return post([size](Impl& i) {
    gtk_window_resize(i.window, static_cast<int>(size.width), static_cast<int>(size.height));
  });
}
Result<void> WebviewWindow::set_position(LogicalPosition p) {
  return post(
      [p](Impl& i) { gtk_window_move(i.window, static_cast<int>(p.x), static_cast<int>(p.y)); });
}
Result<void> WebviewWindow::set_always_on_top(bool on) {
  return post([on](Impl& i) { gtk_window_set_keep_above(i.window, on ? TRUE : FALSE); });
}
Result<void> WebviewWindow::evaluate_script(std::string script) {
  return post([script = std::move(script)](Impl& i) {
    if (i.loading) {
      i.deferred_scripts.push_back(std::move(script));
      return;
    }
    webkit_web_view_evaluate_javascript(i.view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}
Result<void> WebviewWindow::close() {
  return post([](Impl& i) { gtk_widget_destroy(GTK_WIDGET(i.window)); });
}

bool WebviewWindow::is_visible() const {
  return !destroyed() && impl_->window && gtk_widget_get_visible(GTK_WIDGET(impl_->window));
}
bool WebviewWindow::is_maximized() const { return !destroyed() && impl_->maximized; }
bool WebviewWindow::is_fullscreen() const { return !destroyed() && impl_->fullscreen; }
bool WebviewWindow::is_focused() const { return !destroyed() && impl_->focused; }

std::optional<WindowGeometry> WebviewWindow::geometry() const {
  if (destroyed() || !impl_->window) return std::nullopt;
  WindowGeometry g;
  gtk_window_get_position(impl_->window, &g.x, &g.y);
  gtk_window_get_size(impl_->window, &g.width, &g.height);
  return g;
}

std::optional<Channel> WebviewWindow::channel_from_reference(std::string_view ref) {
  if (ref.substr(0, kChannelPrefix.size()) != kChannelPrefix) return std::nullopt;
  ref.remove_prefix(kChannelPrefix.size());
  if (ref.empty() || ref.size() > 9) return std::nullopt;
  std::uint32_t id = 0;
  for (char c : ref) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint32_t>(c - '0');
  }
  std::shared_ptr<DocumentSink> sink;
  {
    // Task commands extract their channels on a worker while the main thread may be
    // swapping in the next document's sink.
    std::lock_guard lock(mutex_);
    sink = impl_->sink;
  }
  if (!sink) return std::nullopt;
  return Channel(sink, id);
}

// ---------------------------------------------------------------- building

namespace {

struct SignalCtx {
  std::weak_ptr<WebviewWindow> window;
};

WebviewWindow* live(gpointer data) {
  auto* ctx = static_cast<SignalCtx*>(data);
  auto w = ctx->window.lock();
  return w.get();
}

}  // namespace

Result<WindowPtr> build_webview_window(App& app, WindowSettings s, void* web_context) {
  auto* context = static_cast<WebKitWebContext*>(web_context);
  WindowPtr w(new WebviewWindow(app, s.label));
  auto& impl = *w->impl_;
  impl.token = random_token();
  impl.settings = s;
  impl.sink = std::make_shared<DocumentSink>(app, w);

  impl.content = webkit_user_content_manager_new();
  const std::string script = app.page_script_for(s, impl.token);
  WebKitUserScript* us =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl.content, us);
  webkit_user_script_unref(us);
  webkit_user_content_manager_register_script_message_handler_with_reply(impl.content, "orvo",
                                                                         nullptr);

  WebKitSettings* ws = webkit_settings_new();
  if (!s.user_agent.empty()) webkit_settings_set_user_agent(ws, s.user_agent.c_str());
  webkit_settings_set_enable_developer_extras(ws, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);

  impl.view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", impl.content, "settings", ws, nullptr));
  g_object_unref(ws);
  impl.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_container_add(GTK_CONTAINER(impl.window), GTK_WIDGET(impl.view));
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
  gtk_window_set_resizable(impl.window, s.resizable);
  gtk_window_set_deletable(impl.window, s.closable);
  gtk_window_set_skip_taskbar_hint(impl.window, s.skip_taskbar);
  if (!s.maximizable || !s.minimizable)
    gtk_window_set_type_hint(impl.window, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_focus_on_map(impl.window, s.focused);
  gtk_window_set_accept_focus(impl.window, TRUE);
  {
    std::lock_guard lock(w->mutex_);
    w->url_ = s.url;
  }

  auto* ctx = new SignalCtx{w};
  auto destroy_ctx = [](gpointer data, GClosure*) { delete static_cast<SignalCtx*>(data); };

  g_signal_connect_data(
      impl.content, "script-message-with-reply-received::orvo",
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer data) -> gboolean {
        WebviewWindow* self = live(data);
        if (!self || !jsc_value_is_string(value)) return FALSE;
        char* raw = jsc_value_to_string(value);
        Json msg = Json::parse(raw, nullptr, false);
        g_free(raw);
        auto& impl = *self->impl_;
        // Without this window's token the message did not come from its own top-level
        // script (a frame can reach the handler too): it gets no answer at all.
        if (!msg.is_object() || !msg.contains("token") || !msg["token"].is_string() ||
            msg["token"].get_ref<const std::string&>() != impl.token)
          return FALSE;
        const std::string kind = msg.value("kind", "");
        JSCContext* jctx = jsc_value_get_context(value);
        if (kind == "poll") {
          impl.drop_pending_poll();
          impl.pending_poll = webkit_script_message_reply_ref(reply);
          impl.pending_poll_ctx = JSC_CONTEXT(g_object_ref(jctx));
          impl.flush_channels();
          return TRUE;
        }
        if (kind != "invoke" || !msg.contains("name") || !msg["name"].is_string() ||
            !msg.contains("args") || !msg["args"].is_string())
          return FALSE;
        Invocation inv;
        inv.name = msg["name"].get<std::string>();
        inv.args_text = msg["args"].get<std::string>();
        inv.args = Json::parse(inv.args_text, nullptr, false);
        if (!inv.args.is_object()) inv.args = Json::object();
        inv.window = self->shared_from_this();
        inv.reply = std::make_shared<WebkitReply>(self->app(), reply, jctx);
        self->app().dispatch_command(std::move(inv));
        return TRUE;
      }),
      ctx, destroy_ctx, G_CONNECT_DEFAULT);

  g_signal_connect(impl.view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                  WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                     WebviewWindow* self = live(data);
                     if (!self) return FALSE;
                     auto& st = self->impl_->settings;
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                       return FALSE;
                     auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
                     WebKitNavigationAction* action =
                         webkit_navigation_policy_decision_get_navigation_action(nav);
                     WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                     const char* uri = webkit_uri_request_get_uri(req);
                     const std::string url = uri ? uri : "";
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       if (st.on_new_window) st.on_new_window(url);
                       webkit_policy_decision_ignore(d);
                       return TRUE;
                     }
                     if (st.on_navigation && !st.on_navigation(url)) {
                       webkit_policy_decision_ignore(d);
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   ctx);

  g_signal_connect(impl.view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);

  g_signal_connect(impl.view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
                     WebviewWindow* self = live(data);
                     if (!self) return;
                     auto& impl = *self->impl_;
                     if (ev == WEBKIT_LOAD_COMMITTED) {
                       // A new document: the old one's channels and poll are gone with it.
                       impl.drop_pending_poll();
                       impl.sink->kill();
                       auto next =
                           std::make_shared<DocumentSink>(self->app(), self->weak_from_this());
                       const char* uri = webkit_web_view_get_uri(view);
                       std::lock_guard lock(self->mutex_);
                       impl.sink = std::move(next);
                       self->url_ = uri ? uri : "";
                       return;
                     }
                     if (ev == WEBKIT_LOAD_STARTED) {
                       impl.loading = true;
                       if (impl.settings.on_page_load)
                         impl.settings.on_page_load(*self, PageLoadEvent::Started);
                     } else if (ev == WEBKIT_LOAD_FINISHED) {
                       impl.loading = false;
                       if (impl.settings.on_page_load)
                         impl.settings.on_page_load(*self, PageLoadEvent::Finished);
                       auto scripts = std::move(impl.deferred_scripts);
                       impl.deferred_scripts.clear();
                       for (const auto& script : scripts)
                         webkit_web_view_evaluate_javascript(
                             view, script.data(), static_cast<gssize>(script.size()), nullptr,
                             nullptr, nullptr, nullptr, nullptr);
                     }
                   }),
                   ctx);

  g_signal_connect(impl.view, "notify::uri",
                   G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
                     WebviewWindow* self = live(data);
                     if (!self) return;
                     const char* uri = webkit_web_view_get_uri(view);
                     std::lock_guard lock(self->mutex_);
                     self->url_ = uri ? uri : "";
                   }),
                   ctx);

  g_signal_connect(impl.window, "focus-in-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     if (WebviewWindow* self = live(data)) {
                       self->impl_->focused = true;
                       self->app().window_event(*self, {WindowEventKind::Focused, true});
                     }
                     return FALSE;
                   }),
                   ctx);
  g_signal_connect(impl.window, "focus-out-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     if (WebviewWindow* self = live(data)) {
                       self->impl_->focused = false;
                       self->app().window_event(*self, {WindowEventKind::Focused, false});
                     }
                     return FALSE;
                   }),
                   ctx);
  g_signal_connect(impl.window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer data) -> gboolean {
                     if (WebviewWindow* self = live(data)) {
                       self->impl_->maximized = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
                       self->impl_->fullscreen = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
                       self->app().window_event(*self, {WindowEventKind::Resized, false});
                     }
                     return FALSE;
                   }),
                   ctx);
  g_signal_connect(impl.window, "configure-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventConfigure*, gpointer data) -> gboolean {
                     if (WebviewWindow* self = live(data))
                       self->app().window_event(*self, {WindowEventKind::Resized, false});
                     return FALSE;
                   }),
                   ctx);
  g_signal_connect(impl.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     WebviewWindow* self = live(data);
                     if (!self) return;
                     auto keep = self->shared_from_this();
                     auto& impl = *self->impl_;
                     impl.drop_pending_poll();
                     impl.sink->kill();
                     {
                       std::lock_guard lock(self->mutex_);
                       self->destroyed_ = true;
                     }
                     impl.window = nullptr;
                     impl.view = nullptr;
                     if (impl.css) g_object_unref(impl.css);
                     impl.css = nullptr;
                     if (impl.content) g_object_unref(impl.content);
                     impl.content = nullptr;
                     self->app().window_destroyed(self->label());
                   }),
                   ctx);

  if (s.background) w->set_background(*s.background).ok();
  return w;
}

void realize_webview_window(WebviewWindow& w) {
  auto& impl = *w.impl_;
  impl.loading = true;
  webkit_web_view_load_uri(impl.view, impl.settings.url.c_str());
  if (impl.settings.visible) {
    gtk_widget_show_all(GTK_WIDGET(impl.window));
    if (impl.settings.focused) gtk_widget_grab_focus(GTK_WIDGET(impl.view));
  }
}

}  // namespace orvo_desktop::framework
