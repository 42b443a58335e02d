/*
 * Loads an HTML string under a chosen address in a real WebKitGTK view, runs test scripts in it
 * and returns their results as JSON. The constructor prepares the display and directories once per
 * process, injects the fake ipc and the bridge as one script, and blocks until the page has
 * loaded. Loading and run() are asynchronous in WebKit, so both turn the GTK main loop through
 * pump_until. Navigations the options don't permit are recorded and refused, which keeps the
 * document in place for the next script.
 */
#include "main/tests/bridge_webview.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "main/bridge_script.h"

namespace orvo_desktop::testing {
namespace {

// The framework's page-side ipc, faked: invocations are recorded (arguments serialised the
// way the framework does, channels as their reference text) and answered by T.answers[name]
// when set, else with null. The hook is non-enumerable and taken into the window snapshot
// before the bridge runs, so what the bridge adds to window can be told apart.
constexpr const char* kFakeIpcHead = R"js(
(function () {
  var serializeKey = Symbol('test-serialize');
  var callbacks = new Map();
  var nextId = 1;
  var calls = [];
  var answers = {};
  var replacer = function (key, value) {
    if (value !== null && typeof value === 'object' && typeof value[serializeKey] === 'function') {
      return value[serializeKey]();
    }
    return value;
  };
  var ipc = {
    invoke: function (name, args) {
      var record = { name: name, args: JSON.parse(JSON.stringify(args === undefined ? {} : args, replacer)) };
      calls.push(record);
      var answer = answers[name];
      return Promise.resolve().then(function () { return answer ? answer(record.args) : null; });
    },
    registerCallback: function (fn) {
      var id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback: function (id) { callbacks.delete(id); },
    channelReference: function (id) { return '__TEST_CHANNEL__:' + id; },
    serializeKey: serializeKey
  };
  var hook = {
    calls: calls,
    answers: answers,
    callbacks: callbacks,
    names: function () { return calls.map(function (c) { return c.name; }); },
    named: function (name) { return calls.filter(function (c) { return c.name === name; }); },
    channelId: function (reference) { return Number(String(reference).split(':')[1]); },
    deliver: function (id, delivery) { callbacks.get(id)(delivery); },
    open: window.open
  };
  Object.defineProperty(window, '__bridgeTest', { value: hook, enumerable: false });
  hook.before = Object.getOwnPropertyNames(window);
)js";
// Closes the inner function, which the constructor opens around the body, and calls it with the
// fake ipc, then closes the outer one from kFakeIpcHead. The leading newline keeps a line comment
// at the end of the body from swallowing the brackets.
constexpr const char* kFakeIpcTail = "\n})(ipc);\n})();\n";

// A file that can't be opened gives an empty string and no error. The constructor takes empty html
// as a request for the default page.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Zero while there is no server to stop.
pid_t xvfb_pid = 0;

void stop_xvfb() {
  if (xvfb_pid > 0) {
    kill(xvfb_pid, SIGTERM);
    waitpid(xvfb_pid, nullptr, 0);
    xvfb_pid = 0;
  }
}

// With -displayfd, Xvfb picks a free display number and writes it with a newline to the pipe once
// it is ready. Reading that line gives the number and also serves as the wait for start-up.
void start_xvfb() {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  xvfb_pid = fork();
  ASSERT_GE(xvfb_pid, 0);
  if (xvfb_pid == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
           "1280x800x24", static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit skips the exit handlers and buffers copied from the
    // parent, and closes the pipe, so the parent reads end of file and number stays empty.
    _exit(127);
  }
  // The parent's copy of the write end must go, or the read below would never see end of file if
  // Xvfb died.
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
  setenv("DISPLAY", (":" + number).c_str(), 1);
  std::atexit(stop_xvfb);
}

}  // namespace

// The environment has to be complete before GTK starts and before WebKit launches its processes,
// which inherit it. The flag is set first, so a failed set-up is not tried again.
void ensure_gtk() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) start_xvfb();
  // WebKit writes caches and storage under HOME; keep them out of the user's.
  char dir_template[] = "/tmp/orvo-bridge-test-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  ASSERT_NE(dir, nullptr);
  const std::string home(dir);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);  // web processes outlive the directory
  for (const char* sub : {"/cache", "/data", "/config"}) {
    std::filesystem::create_directories(home + sub);
  }
  // Static because a lambda passed to atexit can't capture. It is constructed before the handler
  // is registered, so it is destroyed after the handler has run.
  static std::string cleanup_dir = home;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(cleanup_dir, ec);
  });
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
}

// Returns false after 20 seconds. The condition is tested before each iteration, so one that
// already holds dispatches no events.
bool pump_until(const std::function<bool()>& done) {
  const gint64 limit = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > limit) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

std::string read_page(const std::string& name) {
  return read_file(std::string(ORVO_BRIDGE_TEST_PAGES) + "/" + name);
}
std::string test_page_html() { return read_page("bridge.html"); }

struct WebviewSignals {
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<TestWebview*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
    // The first load finishes inside the constructor's pump_until, so on_finished runs before the
    // caller holds the new object. That is why it gets the view as an argument.
    ++self->loads_finished_;
    if (self->options_.on_finished) self->options_.on_finished(*self);
  }
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<TestWebview*>(data);
    // Response decisions are not navigation decisions, so they must leave before the cast below.
    // FALSE hands the decision back to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri =
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The page's own address must pass, since load_html itself comes through here, and so must
    // srcdoc frames. New-window requests are recorded even for these addresses.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (uri == self->options_.url || uri == "about:srcdoc" ||
         (self->options_.allow_load && self->options_.allow_load(uri)))) {
      return FALSE;
    }
    self->navigations_.push_back(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
};

// A script's window.open arrives here rather than as a policy decision; no window is made.
static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  // The data here is the navigations_ vector, not the TestWebview, so the destructor has to
  // disconnect this handler separately.
  auto* list = static_cast<std::vector<std::string>*>(data);
  list->push_back(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
}

TestWebview::TestWebview(PageOptions options) : options_(std::move(options)) {
  ensure_gtk();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (options_.with_bridge) {
    const std::string body =
        options_.init_script.empty() ? std::string(bridge_script()) : options_.init_script;
    const std::string source =
        std::string(kFakeIpcHead) + "(function (ipc) {\n" + body + kFakeIpcTail;
    // Every frame gets it, so the bridge's own scope check is what keeps frames out.
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    // Must happen before the load, or the script would miss document start. The manager keeps its
    // own reference, so ours is dropped.
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_user_agent(settings, options_.user_agent.c_str());
  // Lets a script's window.open reach the new-window decision, where it is recorded.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  g_signal_connect(view_, "load-changed", G_CALLBACK(WebviewSignals::load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(WebviewSignals::decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), &navigations_);
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  // The container takes ownership of the view, so destroying the window in the destructor releases
  // both.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  gtk_widget_show_all(window);
  window_ = window;
  const std::string html = options_.html.empty() ? test_page_html() : options_.html;
  // The second address becomes the document's base and origin, so the page counts as loaded from
  // there without a server.
  webkit_web_view_load_html(view_, html.c_str(), options_.url.c_str());
  EXPECT_TRUE(pump_until([this] { return loads_finished_ > 0; })) << "page did not load";
}

TestWebview::~TestWebview() {
  // Both data pointers refer to this object, so the handlers go before the widgets are destroyed
  // and can't be called during or after that.
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(view_, &navigations_);
  gtk_widget_destroy(GTK_WIDGET(window_));
}

// The body runs as an async function, so it may use await and return. Its value travels as JSON
// text: undefined becomes null, also inside arrays, and undefined object properties vanish.
// Without the bridge there is no hook and T is undefined.
nlohmann::json TestWebview::run(const std::string& body) {
  struct Outcome {
    bool done = false;
    std::string json;
    std::string error;
  } outcome;
  const std::string wrapped =
      "const T = window.__bridgeTest; const tick = () => new Promise(r => setTimeout(r, 0));\n"
      "const result = await (async () => {\n" +
      body + "\n})();\nreturn JSON.stringify(result === undefined ? null : result);";
  webkit_web_view_call_async_javascript_function(
      view_, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), res, &error);
        if (error) {
          out->error = error->message;
          g_error_free(error);
        } else {
          char* text = jsc_value_to_string(value);
          out->json = text;
          g_free(text);
          g_object_unref(value);
        }
        out->done = true;
      },
      &outcome);
  // The failure is added by hand because the ASSERT macros can't be used in a function that
  // returns a value. The caller gets a JSON null and goes on.
  if (!pump_until([&] { return outcome.done; })) {
    ADD_FAILURE() << "script did not finish: " << body;
    return nullptr;
  }
  if (!outcome.error.empty()) {
    ADD_FAILURE() << "script failed: " << outcome.error << "\n" << body;
    return nullptr;
  }
  return nlohmann::json::parse(outcome.json);
}

// Passes no callback, so script errors are not reported and the return says nothing about whether
// the script has run.
void TestWebview::evaluate_script(std::string script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

}  // namespace orvo_desktop::testing
