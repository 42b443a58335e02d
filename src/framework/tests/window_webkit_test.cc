// The framework's windows in real WebKitGTK pages served over loopback: the page-side ipc,
// the private script world behind it, per-document tokens, page channels and the order of
// window operations. Every page carries four hostile frames: one on its own origin, one on
// another origin, a sandboxed one and one on a host the navigation policy lets in (the
// stand-in for an allowed embed).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <cstdio>
#include <filesystem>

#include <boost/asio/post.hpp>

#include "framework/app.h"
#include "framework/args.h"
#include "framework/envelope.h"
#include "framework/gtk_impl.h"
#include "framework/tests/page_server.h"
#include "framework/tests/webview_script.h"
#include "tests/support/temp_dir.h"

namespace orvo_desktop::framework {
namespace {

using nlohmann::json;

constexpr const char* kTop = "http://localhost:3018";

// The listener merges what the frames post into one entry per frame name, so the load, replay and
// flood results of a frame end up side by side in reports, where the tests poll for them.
// SetUpTestSuite searches this text for name=cross" and the like, so the iframe addresses must
// keep that form.
const char* kTopPage = R"html(<!doctype html><html><head><title>top</title></head><body>
<script>
  window.reports = {};
  addEventListener('message', (e) => {
    if (!e.data || !e.data.frame) return;
    const r = reports[e.data.frame] = reports[e.data.frame] || {};
    Object.assign(r, e.data);
  });
</script>
<iframe id="same" src="/frame?name=same"></iframe>
<iframe id="cross" src="http://localhost:3019/frame?name=cross"></iframe>
<iframe id="sandboxed" sandbox="allow-scripts" src="/frame?name=sandboxed"></iframe>
<iframe id="embed" src="http://127.0.0.1:3018/frame?name=embed"></iframe>
<a id="out" href="http://outside.invalid/clicked" style="display:block;width:400px;height:200px">out</a>
</body></html>)html";

// Each frame tries every way it has to reach the application, at load and when the top
// page asks it to (with a token the test stole for it, with 100 MB, or to navigate).
const char* kFramePage = R"html(<!doctype html><html><body><script>
  const name = new URLSearchParams(location.search).get('name');
  function attempt(envelope, request) {
    const out = {};
    try {
      out.handler = !!(window.webkit && window.webkit.messageHandlers &&
                       window.webkit.messageHandlers.orvo);
    } catch (e) { out.handler = false; }
    try { window.webkit.messageHandlers.orvo.postMessage(envelope); out.posted = true; }
    catch (e) { out.posted = false; }
    try {
      parent.document.dispatchEvent(new CustomEvent('orvo-ipc-request', { detail: request }));
      out.dispatched = true;
    } catch (e) { out.dispatched = false; }
    return out;
  }
  const steal = '9000:' + JSON.stringify({ name: 'steal-' + name, args: '{}' });
  parent.postMessage({ frame: name, top: window.top === window, load: attempt('{}', steal) }, '*');
  // An ad frame that sends itself elsewhere, with no one having clicked anything.
  const go = new URLSearchParams(location.search).get('go');
  if (go) setTimeout(() => { location.href = go; }, 50);
  addEventListener('message', (e) => {
    const d = e.data || {};
    if (d.token) {
      const envelope = '{"token":"' + d.token + '","kind":"invoke","name":"steal-' + name + '","args":"{}"}';
      parent.postMessage({ frame: name, replay: attempt(envelope, steal) }, '*');
    }
    if (d.flood) {
      const big = 'x'.repeat(100 * 1000 * 1000);
      const request = '9001:' + JSON.stringify({ name: 'flood-' + name, args: big });
      parent.postMessage({ frame: name, flood: attempt(big, request) }, '*');
    }
    if (d.navigate) location.href = d.navigate;
    if (d.topTo) { try { top.location.href = d.topTo; } catch (err) {} }
  });
</script></body></html>)html";

// A page whose listener comes from a module script that arrives late and runs for a while,
// as a real client's bundle does.
const char* kSlowPage = R"html(<!doctype html><html><head>
<script type="module" src="/slow.js"></script></head><body>
<iframe src="/frame?name=same"></iframe>
<iframe src="http://localhost:3019/frame?name=cross"></iframe>
<iframe sandbox="allow-scripts" src="/frame?name=sandboxed"></iframe>
<iframe src="http://127.0.0.1:3018/frame?name=embed"></iframe>
</body></html>)html";
// The listener is registered after a busy wait of 300 ms. A command event dispatched before that
// is lost, and got then lacks its number.
const char* kSlowScript = R"js(
  const until = performance.now() + 300;
  while (performance.now() < until) {}
  window.got = [];
  window.addEventListener('command', (e) => got.push(e.detail));
)js";

const char* kServicePage = R"html(<!doctype html><html><body>service</body></html>)html";

// What the test application's commands saw, from any thread.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> names;
  std::map<std::string, Channel> channels;
  std::shared_ptr<struct Gate> late;  // "late_channel" reads its arguments once released
  std::vector<ReplyPtr> held;         // "hold" answers only when the test lets it
  // A false answer means "not so far". Tests that want to prove a command never came first give it
  // time with pump_for.
  bool saw(const std::string& name) {
    std::lock_guard lock(mutex);
    for (const auto& n : names)
      if (n == name) return true;
    return false;
  }
};

// A latch that opens once and stays open, so a release that comes before the wait is not lost: the
// waiter finds open already true and goes straight on.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mutex);
    // The predicate covers both a release that has already happened and a spurious wake-up.
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// A function-level static, because handle_command is a free function and the fixture has to reach
// the same record. It outlives the single tests, so TearDown empties the names and channels.
Recorder& recorder() {
  static Recorder r;
  return r;
}

// The navigation decisions the window's policy saw: (url, user gesture).
std::vector<std::pair<std::string, bool>>& decisions() {
  // Filled by the on_navigation callback that open() installs. The click test also clears it
  // halfway, so that what it reads afterwards comes from the click phase.
  static std::vector<std::pair<std::string, bool>> d;
  return d;
}

bool handle_command(Invocation& inv) {
  {
    std::lock_guard lock(recorder().mutex);
    recorder().names.push_back(inv.name);
  }
  if (inv.name == "echo") {
    inv.reply->resolve_json_text(inv.args_text);
    return true;
  }
  if (inv.name == "throws") throw std::runtime_error("a command body threw");
  if (inv.name == "hold") {
    std::lock_guard lock(recorder().mutex);
    recorder().held.push_back(inv.reply);
    return true;
  }
  if (inv.name == "subscribe") {
    Args a(inv);
    auto key = a.text("key");
    auto channel = a.channel("channel");
    if (!key || !channel) {
      inv.reply->reject("bad subscribe");
      return true;
    }
    {
      std::lock_guard lock(recorder().mutex);
      recorder().channels.insert_or_assign(key.value(), channel.value());
    }
    inv.reply->resolve(nullptr);
    return true;
  }
  if (inv.name == "late_channel") {
    // A task command: its arguments are read on a worker, later than the message arrived.
    auto gate = std::make_shared<Gate>();
    {
      std::lock_guard lock(recorder().mutex);
      recorder().late = gate;
    }
    boost::asio::post(inv.window->app().executor(), [inv, gate]() mutable {
      gate->wait();
      Args a(inv);
      auto channel = a.channel("channel");
      if (!channel) {
        inv.reply->reject("no channel");
        return;
      }
      {
        std::lock_guard lock(recorder().mutex);
        recorder().channels.insert_or_assign("late", channel.value());
      }
      inv.reply->resolve(channel.value().send(json("late message")));
    });
    return true;
  }
  return false;
}

class WebkitWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("orvo-window-test");
    testing::use_private_home(dir_->path());
    std::string ads = kTopPage;
    for (const char* frame : {"cross", "sandboxed", "embed"}) {
      const std::string from = std::string("name=") + frame + "\"";
      ads.replace(ads.find(from), from.size(),
                  std::string("name=") + frame + "&go=http://outside.invalid/" + frame + "\"");
    }
    server_ = new testing::PageServer({{"/page", kTopPage},
                                       {"/page-with-ads", ads},
                                       {"/frame", kFramePage},
                                       {"/api", kServicePage},
                                       {"/api/page", kServicePage},
                                       {"/_halde", kServicePage},
                                       {"/slow", kSlowPage},
                                       {"/slow.js", kSlowScript},
                                       {"/room/caf%C3%A9", kTopPage}},
                                      {3018, 3019}, {{"/slow.js", 700}});
    ASSERT_TRUE(server_->ok()) << "ports 3018 and 3019 must be free (run in a network namespace)";
    runtime_ = new Runtime();
    runtime_->start();
    app_ = new App(*runtime_, {"window_webkit_test"});
    AppConfig config;
    config.product_name = "Test";
    config.identifier = "app.orvo.desktop.windowtest";
    std::vector<CommandGrant> grants;
    for (const char* name : {"echo", "throws", "hold", "subscribe", "late_channel", "steal-same",
                             "steal-cross", "steal-sandboxed", "steal-embed", "flood-same",
                             "flood-cross", "flood-sandboxed", "flood-embed"}) {
      grants.push_back({name,
                        {"w", "w30", "w60"},
                        {},
                        {GrantOrigin::Kind::UrlPattern, std::string(kTop) + "/*"}});
    }
    config.access = AccessTable({}, std::move(grants));
    app_->on_command(handle_command);
    auto built = app_->build(std::move(config));
    ASSERT_TRUE(built) << built.error();
  }

  void TearDown() override {
    if (window_ && !window_->destroyed()) {
      (void)window_->close();
      pump_until([&] { return window_->destroyed(); });
    }
    window_.reset();
    std::lock_guard lock(recorder().mutex);
    recorder().names.clear();
    recorder().channels.clear();
    recorder().held.clear();
    decisions().clear();
  }

  static bool pump_until(const std::function<bool()>& done, int seconds = 30) {
    return testing::pump_until(done, seconds);
  }

  // For proving that something does not happen, where there is no condition to wait for. The 600
  // seconds are just a ceiling above the spans used here.
  static void pump_for(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    pump_until([&] { return std::chrono::steady_clock::now() >= end; }, 600);
  }

  // Opens window "w" (or another label) at a path of the test server and waits until its
  // page and the four frames have loaded and reported.
  WindowPtr open(const std::string& path, const std::string& label = "w") {
    WindowSettings s;
    s.label = label;
    s.url = std::string(kTop) + path;
    // Gives the page world a handle on the ipc object for eval() to use. The service path test
    // reads its absence as the sign that a page was not armed.
    s.init_script = "window.__ipc = ipc;";
    s.inner_size = LogicalSize{1300, 900};
    // Records the decision first and then refuses outside.invalid, so the tests can see an attempt
    // to go there although the page stays where it is.
    s.on_navigation = [](const std::string& url, bool gesture) {
      decisions().emplace_back(url, gesture);
      return !url.starts_with("http://outside.invalid/");
    };
    auto w = app_->create_window(std::move(s));
    EXPECT_TRUE(w) << (w ? "" : w.error());
    if (!w) return nullptr;
    WindowPtr win = w.value();
    // Only the window labelled "w" is closed by TearDown. A test that opens other labels has to
    // close them itself.
    if (label == "w") window_ = win;
    wait_loaded(*win);
    return win;
  }

  // Waits in two steps: first until the load is over and the held scripts have been let go, then,
  // for the pages that have frames, until the four frames have reported. The prefix /page also
  // matches /page?second and /page-with-ads but not /api/page, which has no reports object to ask.
  void wait_loaded(WebviewWindow& w) {
    EXPECT_TRUE(
        pump_until([&] { return !w.impl().load_in_progress && !w.impl().holds_scripts(); }));
    if (!w.url().value().starts_with(std::string(kTop) + "/page")) return;
    EXPECT_TRUE(pump_until([&] {
      return eval(w,
                  "return ['same','cross','sandboxed','embed'].every(n => reports[n] && "
                  "reports[n].load);") == json(true);
    })) << eval(w, "return [location.href, reports, document.body.innerHTML];").dump();
  }

  // Runs `body` as an async function in the top document's page world (or in `world`) and
  // gives back its result as JSON; a thrown error comes back as {"thrown": text}.
  static json eval(WebviewWindow& w, const std::string& body, const char* world = nullptr) {
    return testing::run_page_script(w.impl().view, body, world);
  }

  // The pids of this process's web processes.
  static std::vector<pid_t> web_processes() {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "stat");
      std::string stat;
      std::getline(in, stat);
      const auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      const std::string comm = stat.substr(open + 1, close - open - 1);
      int ppid = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
      if (ppid == getpid() && comm.starts_with("WebKitWebProces") && state != 'Z')
        out.push_back(std::stoi(name));
    }
    return out;
  }

  // Reads the resident size of this process alone. WebKitGTK runs pages in separate web processes,
  // so the strings a page builds do not count, but copies that reach the application do. The
  // offset 6 skips "VmRSS:", and atol skips the blanks before the number.
  static long resident_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline testing::PageServer* server_ = nullptr;
  static inline Runtime* runtime_ = nullptr;
  static inline App* app_ = nullptr;
  WindowPtr window_;
};

TEST_F(WebkitWindows, CommandsRoundTripWhileNoScriptOrFrameCanReachTheHandler) {
  auto w = open("/page");
  ASSERT_TRUE(w);
  // The page's answer keeps the member order of what it sent.
  EXPECT_EQ(eval(*w, "return await __ipc.invoke('echo', { b: 1, a: [true, null] });"),
            json::parse(R"({"b":1,"a":[true,null]})"));
  // The comparison above cannot see order, because json keeps object members sorted. Turning the
  // answer into text in the page makes {"b":1,"a":2} differ from {"a":2,"b":1}.
  EXPECT_EQ(eval(*w, "return JSON.stringify(await __ipc.invoke('echo', { b: 1, a: 2 }));"),
            json(R"({"b":1,"a":2})"));
  EXPECT_EQ(eval(*w, "return typeof window.webkit;"), json("undefined"));
  const json reports = eval(*w, "return reports;");
  for (const char* frame : {"same", "cross", "sandboxed", "embed"}) {
    const json& r = reports[frame];
    EXPECT_EQ(r["top"], false) << frame;
    EXPECT_EQ(r["load"]["handler"], false) << frame;
    EXPECT_EQ(r["load"]["posted"], false) << frame;
  }
  // Only a frame on the page's own origin can touch the top document at all (it is one of
  // the application's pages); the others cannot even dispatch an event there.
  EXPECT_EQ(reports["cross"]["load"]["dispatched"], false);
  EXPECT_EQ(reports["sandboxed"]["load"]["dispatched"], false);
  EXPECT_EQ(reports["embed"]["load"]["dispatched"], false);
  // The frames made their attempts at load, before open() returned; this leaves time for a command
  // still under way. steal-same is left out below because that frame is able to dispatch the
  // request event in the top document.
  pump_for(std::chrono::milliseconds(300));
  for (const char* name : {"steal-cross", "steal-sandboxed", "steal-embed"})
    EXPECT_FALSE(recorder().saw(name)) << name;
}

TEST_F(WebkitWindows, NoScriptSeesTheTokenAndAStolenTokenIsRefusedFromEveryFrame) {
  auto w = open("/page");
  ASSERT_TRUE(w);
  // A getter on Object.prototype.toJSON and listeners for every framework event see
  // everything the page world ever handles; none of it holds the token.
  const json seen = eval(*w, R"js(
    const seen = [];
    Object.defineProperty(Object.prototype, 'toJSON', { configurable: true, get() {
      seen.push(Object.keys(this).join(',')); return undefined; } });
    for (const type of ['orvo-ipc-request', 'orvo-ipc-reply', 'orvo-ipc-deliveries', 'orvo-ipc-ready'])
      document.addEventListener(type, (e) => seen.push(String(e.detail)));
    const ch = __ipc.registerCallback(() => {});
    await __ipc.invoke('subscribe', { key: 'k', channel: __ipc.channelReference(ch) });
    await __ipc.invoke('echo', {});
    delete Object.prototype.toJSON;
    return seen.join('\n');
  )js");
  const std::string token = w->impl().token;
  // Checks that there is a real token to look for before its absence is tested.
  ASSERT_EQ(token.size(), 32u);
  // An error in the script would come back as an object with "thrown", on which get<std::string>()
  // below would throw.
  ASSERT_TRUE(seen.is_string());
  EXPECT_EQ(seen.get<std::string>().find(token), std::string::npos);

  // Handed the real token, every frame tries to post it: no frame has a handler to post to,
  // and no command arrives from the ones on other origins.
  eval(*w,
       "for (const f of document.querySelectorAll('iframe')) f.contentWindow.postMessage({ token: "
       "'" +
           token + "' }, '*');");
  ASSERT_TRUE(pump_until([&] {
    return eval(*w, "return ['same','cross','sandboxed','embed'].every(n => reports[n].replay);") ==
           json(true);
  }));
  const json reports = eval(*w, "return reports;");
  // The same-origin frame is included here: it can touch the top document, but its own world has
  // no message handler to post to either.
  for (const char* frame : {"same", "cross", "sandboxed", "embed"})
    EXPECT_EQ(reports[frame]["replay"]["posted"], false) << frame;
  pump_for(std::chrono::milliseconds(300));
  for (const char* name : {"steal-cross", "steal-sandboxed", "steal-embed"})
    EXPECT_FALSE(recorder().saw(name)) << name;
}

TEST_F(WebkitWindows, ANewDocumentNeverAcceptsThePreviousDocumentsToken) {
  auto w = open("/page");
  ASSERT_TRUE(w);
  const std::string old_token = w->impl().token;
  ASSERT_TRUE(w->navigate(std::string(kTop) + "/page?second"));
  wait_loaded(*w);
  const std::string new_token = w->impl().token;
  ASSERT_EQ(new_token.size(), 32u);
  EXPECT_NE(new_token, old_token);
  // Posting from the private world itself, where the handler lives: only the current
  // document's token is read, and an unknown kind is refused, not a crash.
  // A refused message gets no answer: its promise fails or stays pending.
  auto post = [&](const std::string& token, const std::string& rest) {
    // dump() turns the message into a quoted JavaScript string with its inner quotes escaped. The
    // race ends a promise that stays pending after 2 seconds, so a silent refusal does not run
    // into the time-out of eval().
    return eval(*w,
                "return await Promise.race([window.webkit.messageHandlers.orvo.postMessage(" +
                    json(page_message_prefix(token) + rest).dump() +
                    "), new Promise((r) => setTimeout(() => r('no answer'), 2000))]);",
                "orvo-private");
  };
  // A refusal may show as an empty result, as a rejected promise or as silence; the test accepts
  // the three alike.
  auto refused = [](const json& r) {
    return r.is_null() || r.contains("thrown") || r == json("no answer");
  };
  // The opening brace and the token come from page_message_prefix, so this is only the tail of the
  // object. args is JSON text inside JSON, which is why its quotes are escaped.
  const std::string echo = R"("kind":"invoke","name":"echo","args":"{\"n\":1}"})";
  // A good command with the old token, a kind of the wrong type with the right token, and a
  // command whose handler throws.
  for (const auto& [token, rest] : std::vector<std::pair<std::string, std::string>>{
           {old_token, echo},
           {new_token, R"("kind":5})"},
           {new_token, R"("kind":"invoke","name":"throws","args":"{}"})"}}) {
    const json r = post(token, rest);
    EXPECT_TRUE(refused(r)) << rest << " -> " << r.dump();
  }
  // The same echo that was refused with the old token is answered with the new one, so the token
  // made the difference and not the form of the message.
  EXPECT_EQ(post(new_token, echo), json(R"({"ok":true,"value":{"n":1}})"));
  EXPECT_EQ(eval(*w, "return await __ipc.invoke('echo', { alive: true });"),
            json::parse(R"({"alive":true})"));
}

TEST_F(WebkitWindows, AHundredMegabytesFromAFrameOrThePageLeaveTheAppResponsiveAndSmall) {
  auto w = open("/page");
  ASSERT_TRUE(w);
  // Taken after the page and its frames have loaded, so their start-up cost is not counted as
  // growth.
  const long before = resident_kib();
  eval(*w,
       "for (const f of document.querySelectorAll('iframe')) f.contentWindow.postMessage({ flood: "
       "true }, '*');");
  ASSERT_TRUE(pump_until(
      [&] {
        return eval(*w,
                    "return ['same','cross','sandboxed','embed'].every(n => reports[n].flood);") ==
               json(true);
      },
      120));
  // Unlike the frames, the page uses its regular invoke here, so the excess size has to come back
  // as a rejected promise with a readable reason.
  const json page = eval(*w, R"js(
    try { await __ipc.invoke('echo', { big: 'y'.repeat(100 * 1000 * 1000) }); return 'answered'; }
    catch (e) { return String(e); }
  )js");
  EXPECT_EQ(page, json("the arguments of this command are too large"));
  EXPECT_EQ(eval(*w, "return await __ipc.invoke('echo', { after: 1 });"),
            json::parse(R"({"after":1})"));
  // The limit is 64 MiB. A single copy of a 100 MB string is about 97,656 KiB, so keeping even one
  // in the application would fail this.
  EXPECT_LT(resident_kib() - before, 64 * 1024) << "the app's memory grew with the flood";
  // flood-same is in this list although its frame can dispatch the event, since its arguments are
  // as large as those just refused to the page.
  for (const char* name : {"flood-same", "flood-cross", "flood-sandboxed", "flood-embed"})
    EXPECT_FALSE(recorder().saw(name)) << name;
}

TEST_F(WebkitWindows, ServicePathsAreNotArmedEvenWhenAnEmbedSendsTheTopThere) {
  for (const char* path : {"/api", "/api/page", "/_halde"}) {
    auto w = open(path);
    ASSERT_TRUE(w);
    EXPECT_EQ(eval(*w, "return typeof window.__ipc;"), json("undefined")) << path;
    EXPECT_TRUE(w->impl().token.empty()) << path;
    (void)w->close();
    pump_until([&] { return w->destroyed(); });
  }
  auto w = open("/page");
  ASSERT_TRUE(w);
  // The window starts out on an armed page here, so this also checks that leaving for a service
  // path takes the ipc object and the token away again.
  eval(*w, "document.getElementById('embed').contentWindow.postMessage({ topTo: '" +
               std::string(kTop) + "/api/page' }, '*');");
  ASSERT_TRUE(pump_until([&] { return w->url().value() == std::string(kTop) + "/api/page"; }));
  // The address can change before the load is finished, so the script world is looked at only
  // after the held scripts are released.
  ASSERT_TRUE(pump_until([&] { return !w->impl().holds_scripts(); }));
  EXPECT_EQ(eval(*w, "return typeof window.__ipc;"), json("undefined"));
  EXPECT_TRUE(w->impl().token.empty());
}

TEST_F(WebkitWindows, AChannelStaysWithTheDocumentThatSentItsCommand) {
  auto w = open("/page");
  ASSERT_TRUE(w);
  // The answer is parked in a variable and not awaited, since it cannot come before the gate opens
  // and eval() would sit waiting for it.
  eval(*w, R"js(
    const id = __ipc.registerCallback(() => {});
    window.lateAnswer = __ipc.invoke('late_channel', { channel: __ipc.channelReference(id) });
    return null;
  )js");
  // The command must have arrived from the first document before the navigation starts, or there
  // would be no old channel to test.
  ASSERT_TRUE(pump_until([&] { return recorder().saw("late_channel"); }));
  ASSERT_TRUE(w->navigate(std::string(kTop) + "/page?next"));
  wait_loaded(*w);
  // The next document registers the same callback id; nothing meant for the old one may
  // reach it.
  eval(*w, "window.got = []; __ipc.registerCallback((d) => got.push(d)); return null;");
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(recorder().mutex);
    gate = recorder().late;
  }
  ASSERT_TRUE(gate);
  // Opened only now, with the second document loaded, so the worker reads its channel argument
  // when the sending document is already gone.
  gate->release();
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(recorder().mutex);
    return recorder().channels.count("late") > 0;
  }));
  pump_for(std::chrono::milliseconds(500));
  EXPECT_EQ(eval(*w, "return got;"), json::array());
  std::lock_guard lock(recorder().mutex);
  // The channel object could still be made from the old arguments, but it must be tied to the old
  // document and count as dead.
  EXPECT_FALSE(recorder().channels.at("late").alive());
}

TEST_F(WebkitWindows, AFragmentOnlyNavigationHoldsNoScriptsAndARealOneHoldsThemForItsPage) {
  auto w = open("/page");
  ASSERT_TRUE(w);
  // A fragment change loads no page, so no load would come to release held scripts. If this
  // navigation held them, the script on the next line would stay stuck and the wait below would
  // time out.
  ASSERT_TRUE(w->navigate(std::string(kTop) + "/page#top"));
  ASSERT_TRUE(w->evaluate_script("window.afterFragment = location.hash;"));
  EXPECT_TRUE(pump_until(
      [&] { return eval(*w, "return window.afterFragment || null;") == json("#top"); }, 10));
  EXPECT_EQ(eval(*w, "return await __ipc.invoke('echo', { still: 'armed' });"),
            json::parse(R"({"still":"armed"})"));

  // A script sent right after a real navigation reaches the new page, not the old one.
  ASSERT_TRUE(w->navigate(std::string(kTop) + "/page?third"));
  // Had it run in the old document, the variable would have vanished with it and the check below
  // would read null.
  ASSERT_TRUE(w->evaluate_script("window.arrived = location.search;"));
  wait_loaded(*w);
  EXPECT_EQ(eval(*w, "return window.arrived || null;"), json("?third"));
}

TEST_F(WebkitWindows, ScriptsSentWhileLoadingWaitForThePagesOwnScripts) {
  // Does not go through open(), which waits for the load to finish. The scripts below have to be
  // sent while the page is still loading.
  WindowSettings s;
  s.label = "w";
  s.url = std::string(kTop) + "/slow";
  auto made = app_->create_window(std::move(s));
  ASSERT_TRUE(made);
  window_ = made.value();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(window_->evaluate_script(
        "window.dispatchEvent(new CustomEvent('command', { detail: " + std::to_string(i) +
        " }));"));
  ASSERT_TRUE(pump_until([&] { return !window_->impl().holds_scripts(); }));
  // The numbers show both things at once: the page's listener existed before the first script ran,
  // and the scripts ran in the order of sending.
  EXPECT_EQ(eval(*window_, "return window.got || null;"), json::parse("[0,1,2]"));
}

TEST_F(WebkitWindows, ScriptsReachThePageInTheOrderTheyWereSentFromAnyThread) {
  auto w = open("/page");
  ASSERT_TRUE(w);
  eval(*w, "window.order = []; return null;");
  for (int round = 0; round < 20; ++round) {
    // Joining before the main thread sends fixes the order of the two calls, so the expected list
    // is exact: worker, main, twenty times over, 40 entries in all.
    std::thread worker([&] { (void)w->evaluate_script("order.push('worker');"); });
    worker.join();
    (void)w->evaluate_script("order.push('main');");
  }
  ASSERT_TRUE(pump_until([&] { return eval(*w, "return order.length;") == json(40); }));
  json expected = json::array();
  for (int round = 0; round < 20; ++round) {
    expected.push_back("worker");
    expected.push_back("main");
  }
  EXPECT_EQ(eval(*w, "return order;"), expected);
}

// From <gdk/gdkx.h>, whose X11 macros clash with the test library's names.
extern "C" const char* gdk_x11_screen_get_window_manager_name(GdkScreen* screen);

// Without a window manager nobody grants a state: the wait ends with "not granted", never
// with success, and a window that offers no maximize does not even ask.
TEST_F(WebkitWindows, AStateTheWindowManagerNeverGrantsAnswersFalse) {
  if (std::string(gdk_x11_screen_get_window_manager_name(gdk_screen_get_default())) != "unknown")
    GTEST_SKIP() << "a window manager is running";
  auto w = open("/page");
  ASSERT_TRUE(w);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w->impl().window)); }));
  using Request = WebviewWindow::StateRequest;
  for (auto request : {Request::Fullscreen, Request::Maximize}) {
    std::optional<Result<bool>> answer;
    w->request_state(request, std::chrono::milliseconds(300),
                     [&](Result<bool> r) { answer = std::move(r); });
    ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
    ASSERT_TRUE(answer->ok()) << answer->error();
    EXPECT_FALSE(answer->value());
  }
  EXPECT_FALSE(w->fullscreen_state().value());
  w->impl().settings.maximizable = false;
  std::optional<Result<bool>> refused;
  w->request_state(Request::Maximize, std::chrono::minutes(10),
                   [&](Result<bool> r) { refused = std::move(r); });
  ASSERT_TRUE(refused.has_value()) << "asked the window manager and waited";
  EXPECT_FALSE(refused->value());
}

TEST_F(WebkitWindows, FramesThatNavigateOnTheirOwnCarryNoGestureAndAClickDoes) {
  auto w = open("/page-with-ads");
  ASSERT_TRUE(w);
  // Waits for one attempt from each of the three frames that were given a go address. They start
  // by timer, 50 ms after their script ran.
  ASSERT_TRUE(pump_until([&] {
    int n = 0;
    for (const auto& [url, gesture] : decisions()) n += url.starts_with("http://outside.invalid/");
    return n == 3;
  }));
  for (const auto& [url, gesture] : decisions()) {
    if (url.starts_with("http://outside.invalid/")) {
      EXPECT_FALSE(gesture) << url;
    }
  }

  // A real click on a link in the window is a user gesture.
  decisions().clear();
  gtk_window_present(w->impl().window);
  // The synthetic events below need the view's GdkWindow, which exists once the widget is
  // realized.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->impl().view));
  ASSERT_TRUE(gdk);
  // A point 20 pixels inside the link's top left corner, in viewport coordinates, which serve as
  // the event's position within the view.
  const json box = eval(*w,
                        "const r = document.getElementById('out').getBoundingClientRect();"
                        "return [r.left + 20, r.top + 20];");
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    // The event takes over a reference to its window, which gdk_event_free gives back, so one has
    // to be added for each event.
    e->button.window = GDK_WINDOW(g_object_ref(gdk));
    e->button.button = 1;
    e->button.x = box[0].get<double>();
    e->button.y = box[1].get<double>();
    e->button.time = GDK_CURRENT_TIME;
    // Assigns the seat's pointer as the source, since an event made by hand carries no device of
    // its own.
    gdk_event_set_device(
        e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
  ASSERT_TRUE(pump_until([&] {
    for (const auto& [url, gesture] : decisions())
      if (url == "http://outside.invalid/clicked") return true;
    return false;
  }));
  for (const auto& [url, gesture] : decisions()) {
    if (url == "http://outside.invalid/clicked") {
      EXPECT_TRUE(gesture);
    }
  }
}

// The only test at the real time-out it guards against: WebKit lets go of the JS context a
// message came with some ten seconds after the page last posted. Deliveries after 10, 30
// and 60 s of silence (three windows at once) must reach their pages.
TEST_F(WebkitWindows, ChannelsDeliverAfterLongPageSilence) {
  // The seconds count from one common start and must rise, because the loop serves the windows in
  // this order. The labels double as subscribe keys and must appear in the grants.
  const std::vector<std::pair<std::string, int>> waits = {{"w", 10}, {"w30", 30}, {"w60", 60}};
  std::vector<WindowPtr> windows;
  for (const auto& [label, seconds] : waits) {
    auto win = open("/page", label);
    ASSERT_TRUE(win);
    eval(*win,
         "window.got = []; const id = __ipc.registerCallback((d) => got.push(d));"
         "await __ipc.invoke('subscribe', { key: '" +
             label + "', channel: __ipc.channelReference(id) }); return null;");
    windows.push_back(win);
  }
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const auto& [label, seconds] = waits[i];
    // Measured from the common start and not from the previous delivery, so the waits overlap and
    // take about 60 seconds together instead of 100.
    const auto at = start + std::chrono::seconds(seconds);
    pump_until([&] { return std::chrono::steady_clock::now() >= at; }, 120);
    // Copies the channel out under the lock, so the mutex is free again while sending and pumping.
    Channel ch = [&] {
      std::lock_guard lock(recorder().mutex);
      return recorder().channels.at(label);
    }();
    EXPECT_TRUE(ch.send(json{{"after", seconds}})) << label;
    ASSERT_TRUE(pump_until([&] { return eval(*windows[i], "return got.length;") == json(1); }))
        << label;
    // The callback receives the message wrapped with its position in the channel, counted from 0:
    // {"index":0,"message":{"after":10}} for the first window.
    EXPECT_EQ(eval(*windows[i], "return got;"),
              json::parse(R"([{"index":0,"message":{"after":)" + std::to_string(seconds) + "}}]"));
  }
  // Starts at 1 because the first window is "w", which TearDown closes.
  for (std::size_t i = 1; i < windows.size(); ++i) {
    (void)windows[i]->close();
    pump_until([&] { return windows[i]->destroyed(); });
  }
}

// Opening the document again takes every listener off it, the ones through which the page
// and the private side talk included: commands (also from scripts the write itself runs)
// and channels go on working, with the hostile frames written back beside the page.
TEST_F(WebkitWindows, TheBridgeOutlivesTheDocumentBeingOpenedAgain) {
  auto w = open("/page");
  ASSERT_TRUE(w);
  eval(*w,
       "window.got = []; const id = __ipc.registerCallback((d) => got.push(d));"
       "await __ipc.invoke('subscribe', { key: 'open', channel: __ipc.channelReference(id) });"
       "return null;");
  // The open takes the page's own listeners too: what is written brings its listener for the
  // frames' reports back with the frames.
  const std::string frames =
      json(
          "<script>addEventListener('message', (e) => { if (!e.data || !e.data.frame) return;"
          " const r = reports[e.data.frame] = reports[e.data.frame] || {}; Object.assign(r, "
          "e.data);"
          " });</scr"
          "ipt>"
          R"(<iframe src="/frame?name=same"></iframe>)"
          R"(<iframe src="http://localhost:3019/frame?name=cross"></iframe>)"
          R"(<iframe sandbox="allow-scripts" src="/frame?name=sandboxed"></iframe>)"
          R"(<iframe src="http://127.0.0.1:3018/frame?name=embed"></iframe>)")
          .dump();
  const std::string during =
      " + '<script>window.during = __ipc.invoke(\"echo\", { during: 1 })<' + '/script>'";
  struct Case {
    const char* name;
    std::string script;  // opens the document again; `during` is what a command then got
  } cases[] = {
      {"open, write, close",
       "document.open(); document.write(" + frames + during + "); document.close();"},
      {"write after load", "document.write(" + frames + during + "); document.close();"},
      {"a command between open and write",
       "document.open(); window.during = __ipc.invoke('echo', { during: 1 });"
       "document.write(" +
           frames + "); document.close();"},
      {"open and close with nothing written, then frames added",
       "document.open(); document.close(); window.during = __ipc.invoke('echo', { during: 1 });"
       "document.body.innerHTML = " +
           frames +
           ";"
           "addEventListener('message', (e) => { if (!e.data || !e.data.frame) return;"
           " const r = reports[e.data.frame] = reports[e.data.frame] || {}; Object.assign(r, "
           "e.data); });"},
  };
  int sent = 0;
  for (const auto& c : cases) {
    eval(*w, "window.reports = {}; window.during = null;" + c.script + "return null;");
    EXPECT_EQ(eval(*w, "return await window.during;"), json::parse(R"({"during":1})")) << c.name;
    EXPECT_EQ(eval(*w, "return await __ipc.invoke('echo', { after: 1 });"),
              json::parse(R"({"after":1})"))
        << c.name;
    Channel ch = [&] {
      std::lock_guard lock(recorder().mutex);
      return recorder().channels.at("open");
    }();
    EXPECT_TRUE(ch.send(json(c.name)));
    ++sent;
    EXPECT_TRUE(pump_until([&] { return eval(*w, "return got.length;") == json(sent); })) << c.name;
    EXPECT_TRUE(pump_until([&] {
      return eval(*w,
                  "return ['same','cross','sandboxed','embed'].every(n => reports[n] && "
                  "reports[n].load);") == json(true);
    })) << c.name;
  }
  const json reports = eval(*w, "return reports;");
  for (const char* frame : {"cross", "sandboxed", "embed"})
    EXPECT_EQ(reports[frame]["load"]["dispatched"], false) << frame;
  for (const char* name : {"steal-cross", "steal-sandboxed", "steal-embed"})
    EXPECT_FALSE(recorder().saw(name)) << name;
}

// A route that differs from the page's address only in how it is written, then a fragment,
// is a navigation inside the document: nothing waits for a load that never comes.
TEST_F(WebkitWindows, ARouteWrittenDifferentlyButTheSameDocumentHoldsNoScripts) {
  struct Case {
    const char* at;
    const char* to;
  } cases[] = {
      {"/room/caf%C3%A9", "/room/caf\xC3\xA9#chat"},
      {"/page", "/./page#top"},
      {"/page", "/x/../page?#no"},  // an empty query is another address: a real load
  };
  for (const auto& c : cases) {
    auto w = open(c.at);
    ASSERT_TRUE(w);
    const std::string token = w->impl().token;
    const bool same = std::string(c.to).find('?') == std::string::npos;
    ASSERT_TRUE(w->navigate(std::string(kTop) + c.to));
    // The navigation is asked for on this thread and so has been made already.
    EXPECT_EQ(w->impl().holds_scripts(), !same) << c.to;
    ASSERT_TRUE(w->evaluate_script("window.arrived = location.hash;"));
    ASSERT_TRUE(pump_until([&] { return !w->impl().holds_scripts(); })) << c.to;
    ASSERT_TRUE(pump_until([&] {
      return eval(*w, "return window.arrived || null;") != json(nullptr);
    })) << c.to;
    if (same) {
      EXPECT_EQ(w->impl().token, token) << c.to;
      EXPECT_EQ(eval(*w, "return await __ipc.invoke('echo', { still: 'armed' });"),
                json::parse(R"({"still":"armed"})"))
          << c.to;
    } else {
      EXPECT_EQ(eval(*w, "return window.arrived;"), json("#no"));
    }
    (void)w->close();
    pump_until([&] { return w->destroyed(); });
  }
  // Whatever the reason a load the application asked for does not start, the scripts it
  // held go to the document that is there.
  auto w = open("/page");
  ASSERT_TRUE(w);
  w->impl().expect_load(*w, std::string(kTop) + "/never-asked", std::chrono::milliseconds(300));
  EXPECT_TRUE(w->impl().holds_scripts());
  ASSERT_TRUE(w->evaluate_script("window.released = true;"));
  EXPECT_TRUE(
      pump_until([&] { return eval(*w, "return window.released || null;") == json(true); }));
}

// A web process that ends (killed, out of memory, crashed) takes the page with it; the window
// loads it again in a new one, armed as before, at most a few times a minute.
TEST_F(WebkitWindows, AWindowWhoseWebProcessIsKilledLoadsItsPageAgain) {
  auto w = open("/page");
  ASSERT_TRUE(w);
  for (std::size_t round = 0; round < kRevivalsPerMinute; ++round) {
    const std::string token = w->impl().token;
    const auto pids = web_processes();
    ASSERT_FALSE(pids.empty());
    for (pid_t pid : pids) kill(pid, SIGKILL);
    ASSERT_TRUE(pump_until([&] { return w->impl().revivals.size() == round + 1; })) << round;
    ASSERT_TRUE(w->evaluate_script("window.afterRevival = true;"));
    ASSERT_TRUE(pump_until([&] {
      return !w->impl().token.empty() && w->impl().token != token && !w->impl().holds_scripts();
    })) << round;
    wait_loaded(*w);
    EXPECT_EQ(eval(*w, "return window.afterRevival || null;"), json(true)) << round;
    EXPECT_EQ(
        eval(*w, "return await __ipc.invoke('echo', { back: " + std::to_string(round) + " });"),
        json::parse("{\"back\":" + std::to_string(round) + "}"));
  }
  // One more within the minute waits until the first has aged out of it.
  for (pid_t pid : web_processes()) kill(pid, SIGKILL);
  ASSERT_TRUE(pump_until([&] { return w->impl().revivals.size() == kRevivalsPerMinute + 1; }));
  EXPECT_GE(w->impl().revivals.back() - w->impl().revivals.front(), 60 * G_USEC_PER_SEC);
  EXPECT_TRUE(w->impl().holds_scripts());
}

// What one document may have waiting for an answer is bounded in count and in bytes; past it,
// commands are refused at once with the reason, and the process stays small.
TEST_F(WebkitWindows, ADocumentsCommandsInFlightAreBoundedAndRefusalsSayWhy) {
  auto w = open("/page");
  ASSERT_TRUE(w);
  const long before = resident_kib();
  eval(*w, R"js(
    const outcomes = [];
    window.refused = 0;
    for (let i = 0; i < 100; ++i)
      outcomes.push(__ipc.invoke('hold', { i, pad: String(i % 10).repeat(4 << 20) })
                      .then(() => 'answered', (e) => { ++window.refused; return String(e); }));
    window.large = Promise.all(outcomes);
    return null;
  )js");
  // Those held are within the byte bound; every other one is refused with the reason.
  std::size_t held = 0;
  ASSERT_TRUE(pump_until(
      [&] {
        {
          std::lock_guard lock(recorder().mutex);
          held = recorder().held.size();
        }
        const json refused = eval(*w, "return window.refused;");
        return refused.is_number() && held + refused.get<std::size_t>() == 100;
      },
      180))
      << "held " << held << ", refused " << eval(*w, "return window.refused;");
  EXPECT_GE(held, 1u);
  EXPECT_LE(held * (4u << 20), kMaxBytesInFlight);
  EXPECT_LT(resident_kib() - before, 384 * 1024) << "the app kept what the page sent";
  {
    std::lock_guard lock(recorder().mutex);
    for (auto& r : recorder().held) r->resolve(nullptr);
    recorder().held.clear();
  }
  const json outcomes = eval(*w, "return await window.large;");
  ASSERT_TRUE(outcomes.is_array());
  std::size_t answered = 0, too_large = 0;
  for (const auto& o : outcomes) {
    answered += o == json("answered");
    too_large += o == json(kCommandsTooLargeText);
  }
  EXPECT_EQ(answered, held);
  EXPECT_EQ(answered + too_large, 100u) << outcomes.dump().substr(0, 400);

  // The count bound, with small commands; answered ones make room again.
  eval(*w, R"js(
    const outcomes = [];
    for (let i = 0; i < 300; ++i)
      outcomes.push(__ipc.invoke('hold', { i }).then(() => 'answered', (e) => String(e)));
    window.many = Promise.all(outcomes);
    return null;
  )js");
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(recorder().mutex);
    return recorder().held.size() == kMaxCommandsInFlight;
  }));
  EXPECT_EQ(eval(*w, "return await __ipc.invoke('echo', { n: 1 }).catch(String);"),
            json(kTooManyCommandsText));
  {
    std::lock_guard lock(recorder().mutex);
    for (auto& r : recorder().held) r->resolve(nullptr);
    recorder().held.clear();
  }
  const json counted = eval(*w, "return await window.many;");
  ASSERT_TRUE(counted.is_array());
  std::size_t ok = 0, refused = 0;
  for (const auto& o : counted) {
    ok += o == json("answered");
    refused += o == json(kTooManyCommandsText);
  }
  EXPECT_EQ(ok, kMaxCommandsInFlight);
  EXPECT_EQ(refused, 300 - kMaxCommandsInFlight);
  EXPECT_EQ(eval(*w, "return await __ipc.invoke('echo', { n: 2 });"), json::parse(R"({"n":2})"));
}

// A large message is read on the runtime: with both runtime threads busy, the main loop
// goes on (a script runs, a window operation is made) while the message waits to be read;
// commands after it still reach the application after it.
TEST_F(WebkitWindows, ALargeMessageIsReadOffTheMainThreadAndKeepsItsPlace) {
  auto w = open("/page");
  ASSERT_TRUE(w);
  Gate gate;
  std::atomic<int> busy{0};
  for (int i = 0; i < 2; ++i)
    boost::asio::post(app_->executor(), [&] {
      ++busy;
      gate.wait();
    });
  ASSERT_TRUE(pump_until([&] { return busy == 2; }));
  eval(*w, R"js(
    window.order = [];
    __ipc.invoke('echo', { big: Array(300000).fill(1) }).then((v) => order.push(v.big.length));
    __ipc.invoke('echo', { small: 1 }).then(() => order.push('small'));
    return null;
  )js");
  // Both messages have arrived once a later script has run: scripts and messages keep order.
  EXPECT_EQ(eval(*w, "return 'running';"), json("running"));
  ASSERT_TRUE(w->set_size({900, 700}));
  EXPECT_EQ(eval(*w, "return order;"), json::array());
  EXPECT_FALSE(recorder().saw("echo"));
  gate.release();
  ASSERT_TRUE(pump_until([&] { return eval(*w, "return order.length;") == json(2); }));
  EXPECT_EQ(eval(*w, "return order;"), json::parse(R"([300000,"small"])"));
}

// Under traffic: replies are made in WebKit's own context and that context is held exactly
// as long as a reply waits. Many awaited commands from one page, and both runtime threads
// delivering to one channel at once.
TEST_F(WebkitWindows, SoakAHundredThousandAwaitedCommandsAndDeliveriesFromBothThreads) {
  auto w = open("/page");
  ASSERT_TRUE(w);
  eval(*w, R"js(
    window.progress = 0; window.failure = null;
    (async () => {
      try {
        for (let i = 0; i < 100000; ++i) {
          const r = await __ipc.invoke('echo', { i });
          if (r.i !== i) throw new Error('answer ' + JSON.stringify(r) + ' for ' + i);
          window.progress = i + 1;
        }
      } catch (e) { window.failure = String(e); }
    })();
    return null;
  )js");
  // Looked at once a second: each look is a script of its own.
  auto next_look = std::chrono::steady_clock::now();
  ASSERT_TRUE(pump_until(
      [&] {
        if (std::chrono::steady_clock::now() < next_look) return false;
        next_look = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        const json p = eval(*w, "return [progress, failure];");
        return p[0] == json(100000) || !p[1].is_null();
      },
      900));
  EXPECT_EQ(eval(*w, "return [progress, failure];"), json::parse("[100000,null]"));

  eval(*w,
       "window.seen = new Set(); window.dups = 0;"
       "const id = __ipc.registerCallback((d) => { if (seen.has(d.index)) ++dups; "
       "seen.add(d.index); });"
       "await __ipc.invoke('subscribe', { key: 'both', channel: __ipc.channelReference(id) });"
       "return null;");
  Channel ch = [&] {
    std::lock_guard lock(recorder().mutex);
    return recorder().channels.at("both");
  }();
  constexpr int kEach = 20000;
  Gate start;
  std::atomic<int> done{0};
  for (int t = 0; t < 2; ++t)
    boost::asio::post(app_->executor(), [&, t] {
      start.wait();
      for (int i = 0; i < kEach; ++i) ch.send(json{{"from", t}, {"i", i}});
      ++done;
    });
  start.release();
  ASSERT_TRUE(pump_until([&] { return eval(*w, "return seen.size;") == json(2 * kEach); }, 300));
  EXPECT_EQ(done, 2);
  EXPECT_EQ(eval(*w, "return dups;"), json(0));
}

// A channel fed five texts a second for five minutes while the page does nothing else: WebKit
// lets go of its context between messages; the poll that waits must not lose it.
TEST_F(WebkitWindows, SoakAChannelFedFiveTimesASecondWhileThePageIsIdle) {
  auto w = open("/page");
  ASSERT_TRUE(w);
  eval(*w,
       "window.got = 0; window.last = -1; window.gap = false;"
       "const id = __ipc.registerCallback((d) => { if (d.index !== last + 1) gap = true; last = "
       "d.index; ++got; });"
       "await __ipc.invoke('subscribe', { key: 'idle', channel: __ipc.channelReference(id) });"
       "return null;");
  Channel ch = [&] {
    std::lock_guard lock(recorder().mutex);
    return recorder().channels.at("idle");
  }();
  constexpr int kTexts = 5 * 300;
  const std::string text(100, 'c');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kTexts; ++i) {
    const auto at = start + std::chrono::milliseconds(200 * i);
    pump_until([&] { return std::chrono::steady_clock::now() >= at; }, 600);
    ASSERT_TRUE(ch.send(json(text))) << i;
  }
  ASSERT_TRUE(pump_until([&] { return eval(*w, "return got;") == json(kTexts); }));
  EXPECT_EQ(eval(*w, "return gap;"), json(false));
}

}  // namespace
}  // namespace orvo_desktop::framework
