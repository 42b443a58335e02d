#pragma once
// Shared by the webview tests: private directories for WebKit, turning the main loop until
// something holds, and running a script in a page (or one of its worlds) for its JSON result.
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvo_desktop::testing {

// WebKit writes caches and data under HOME and the XDG directories: points them all into
// `dir`, and keeps the accessibility bus out.
inline void use_private_home(const std::filesystem::path& dir) {
  for (const char* sub : {"home", "cache", "data", "config"})
    std::filesystem::create_directories(dir / sub);
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
}

// Turns the main loop until `done` holds or `seconds` pass; false on the time-out. The loop
// sleeps in poll() as the application's does; a tick wakes it to look again.
inline bool pump_until(const std::function<bool()>& done, int seconds = 30) {
  const gint64 limit = g_get_monotonic_time() + gint64{seconds} * G_USEC_PER_SEC;
  const guint tick = g_timeout_add(
      5, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = true;
  while (!done()) {
    if (g_get_monotonic_time() > limit) {
      met = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return met;
}

// Runs `body` as an async function in the top document's page world (or in `world`) and
// gives back its result as JSON; a thrown error comes back as {"thrown": text}, a failure to
// run as {"error": text}, and no answer within a minute as "timed out".
inline nlohmann::json run_page_script(WebKitWebView* view, const std::string& body,
                                      const char* world = nullptr) {
  using nlohmann::json;
  struct Outcome {
    bool done = false;
    std::string text;
  } out;
  const std::string wrapped = "try { const r = await (async () => {\n" + body +
                              "\n})(); return JSON.stringify(r === undefined ? null : r); }"
                              " catch (e) { return JSON.stringify({ thrown: String(e) }); }";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, world, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            res, &error);
        if (error) {
          o->text = json({{"error", error->message}}).dump();
          g_error_free(error);
        } else {
          char* t = jsc_value_to_string(v);
          o->text = t;
          g_free(t);
          g_object_unref(v);
        }
        o->done = true;
      },
      &out);
  if (!pump_until([&] { return out.done; }, 60)) return json("timed out");
  return json::parse(out.text, nullptr, false);
}

}  // namespace orvo_desktop::testing
