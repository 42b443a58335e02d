// The tray page script on the real tray markup in a WebKitGTK page, behind a fake of the
// framework's page-side ipc. Frames of other origins and the thumbnails come from the fake
// service through a proxy set on the web context.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "main/tests/bridge_webview.h"
#include "tray/tray.h"

namespace orvo_desktop {
namespace {

using nlohmann::json;
using testing::PageOptions;
using testing::TestWebview;

// Ends in the same " OrvoTray" suffix that tray_window_settings() appends to its user agent.
// ORVO_VERSION_TEXT is joined by literal concatenation, so the macro has to expand to a string
// literal.
constexpr const char* kTrayAgent =
    "Mozilla/5.0 (X11; Linux x86_64) OrvoDesktop/" ORVO_VERSION_TEXT " OrvoTray";

// Helpers every script below starts with: the page's channel, deliveries on it, waits.
constexpr const char* kPrelude = R"js(
  const until = async (cond, what) => {
    for (let i = 0; i < 500; i++) { if (cond()) return; await new Promise(r => setTimeout(r, 20)); }
    throw new Error('timed out: ' + what);
  };
  await until(() => T.named('tray_state').length > 0, 'tray_state');
  const channel = T.channelId(T.named('tray_state')[0].args.onState);
  let sent = 0;
  const send = (message) => T.deliver(channel, { index: sent++, message });
  const $ = (id) => document.getElementById(id);
  // Whether an element is drawn, as the page's styles decide it; a property the script may
  // have written on the element is not looked at.
  const hid = (id) => getComputedStyle($(id)).display === 'none';
  const track = (o) => Object.assign({ roomId: 'r1', roomName: 'Lobby', title: 'Song',
    publisher: 'Band', thumbnailUrl: null, durationMs: 200000, positionMs: 0, positionAt: 0,
    volume: 40, isPlaying: false, canPlay: true, canSkip: true }, o);
  const commands = () => T.named('tray_command').map(c => c.args.command);
)js";

// Takes the whole file through the stream buffer. A file that cannot be opened gives an empty
// string and no error here; tray_page_with_frames() would then fail on its insert, because find()
// has no position to give it.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Zero means there is no child to stop. It lives outside start_service() because an atexit handler
// takes no arguments.
pid_t service_pid = 0;

void stop_service() {
  // The test for a positive pid matters: kill() with 0 signals the whole process group, and with
  // the -1 of a failed fork it signals every process it may reach.
  if (service_pid > 0) {
    kill(service_pid, SIGTERM);
    // Waiting reaps the child so that no zombie is left; clearing the pid afterwards turns a
    // second call into a no-op.
    waitpid(service_pid, nullptr, 0);
    service_pid = 0;
  }
}

// The fake service on an ephemeral port, as the proxy of every https load of the test's
// pages; its certificate is its own, so certificate errors are ignored here.
void start_service() {
  // mkdtemp() writes the chosen name over the X characters, so this must be a writable array, and
  // the pointer it returns points into the same array.
  char dir_template[] = "/tmp/orvo-tray-page-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  ASSERT_NE(dir, nullptr);
  // The pipe carries one line from the child's standard output to the test, which is how the port
  // chosen at run time becomes known.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  service_pid = fork();
  ASSERT_GE(service_pid, 0);
  // GTK is already initialised at this point and may have threads, so the child keeps to calls
  // that are allowed between fork and exec: dup2, close, execl and _exit.
  if (service_pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    execl("/usr/bin/python3", "python3", ORVO_FAKE_SERVICE, "--dir", dir, "--hostname",
          "i.ytimg.com", "--die-with-parent", static_cast<char*>(nullptr));
    // Reached only if execl() fails. _exit() skips the atexit handlers and buffered output copied
    // from the test process; the parent then reads end of file and fails with an empty line.
    _exit(127);
  }
  // The parent has to give up its own write end. Otherwise the read below would never see end of
  // file when the child dies early, and the suite would hang instead of failing.
  close(fds[1]);
  // Reading byte by byte stops exactly at the newline, so the test waits for the first line and
  // not for the child to finish.
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  // rfind() with position 0 is a prefix test: it looks for the text at the start and nowhere else.
  ASSERT_EQ(line.rfind("PORT ", 0), 0u) << "fake service did not start: " << line;
  // One service is shared by the whole suite, so it is stopped at process exit and not after a
  // test.
  std::atexit(stop_service);
  // The prefix "PORT " is five characters long, so a line "PORT 43121" leaves "43121" for the
  // proxy address.
  const std::string proxy = "http://127.0.0.1:" + line.substr(5);
  // The proxy belongs to the data manager of the default web context, not to a single page, so it
  // is set once, before the first test creates its page.
  WebKitWebsiteDataManager* manager =
      webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
  // The null second argument means that no host bypasses the proxy.
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         settings);
  // Setting the proxy does not take ownership of the settings, so they are freed here.
  webkit_network_proxy_settings_free(settings);
  webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_IGNORE);
}

// The shipped markup with hostile frames beside the page: a frame of the same origin, a
// sandboxed one, one of another origin and one on an allowed embed host, each holding
// controls the script would look for.
std::string tray_page_with_frames() {
  std::string html = read_text(ORVO_TRAY_PAGE);
  // The message listener comes before the iframes, so it is in place before a frame can post its
  // report. The sandboxed frame has an opaque origin and therefore names itself 'sandboxed' in its
  // message. Its 200 ms delay gives a script running there time to make a call first, and it
  // reports null for the calls if the fake bridge is absent from the frame.
  const std::string frames =
      "<script>window.frameReports = []; addEventListener('message', "
      "function (e) { frameReports.push(e.data); });</script>"
      "<iframe id=same srcdoc=\"<main><div id=track></div></main>\"></iframe>"
      "<iframe id=boxed sandbox=allow-scripts srcdoc=\"<main><div id=track></div></main>"
      "<script>setTimeout(function(){var h=window.__bridgeTest;parent.postMessage({origin:"
      "'sandboxed',calls:h?h.names():null},'*')},200)</script>\"></iframe>"
      "<iframe src=\"https://other.orvo.test/tray.html/frame.html\"></iframe>"
      "<iframe src=\"https://www.youtube.com/embed/frame.html\"></iframe>";
  // The frames go in front of the first closing body tag, after the shipped markup. The tag must
  // exist: insert() throws std::out_of_range for the npos of a failed search.
  const auto at = html.find("</body>");
  html.insert(at, frames);
  return html;
}

// Fixture whose GTK setup and fake service are shared by the suite, while each test builds a fresh
// page from options(), so channel indexes and recorded calls start over every time.
class TrayPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GTK comes first because start_service() already touches the default web context.
    testing::ensure_gtk();
    start_service();
  }

  // The address is the one thing a test may vary. Markup, user agent and script stay the same,
  // which lets DoesNothingOnAnotherPath put its result down to the path alone.
  static PageOptions options(std::string url = "http://localhost:3018/tray.html") {
    PageOptions o;
    o.url = std::move(url);
    o.html = tray_page_with_frames();
    o.user_agent = kTrayAgent;
    // The same text that tray_window_settings() installs as the init script of the real window.
    o.init_script = std::string(tray::tray_page_script());
    // Accepts the hosts of the two remote frames. The trailing slash in each prefix ends the host
    // name, so a longer host that starts with the same letters does not match.
    o.allow_load = [](const std::string& u) {
      return u.rfind("https://other.orvo.test/", 0) == 0 ||
             u.rfind("https://www.youtube.com/", 0) == 0;
    };
    return o;
  }

  // The prelude first waits for the page's tray_state call, up to 500 rounds of 20 ms or about ten
  // seconds, because the channel id is taken from that call. A body run this way can therefore use
  // send() at once, and a page that never connects fails with a timeout.
  json run(TestWebview& page, const std::string& body) { return page.run(kPrelude + body); }
};

// Checks from both sides that the script runs in the top page and nowhere else: the main page's
// calls are listed, and so are those of each of the four frames.
TEST_F(TrayPage, ConnectsOnceReportsItsHeightAndFramesStayOut) {
  TestWebview page(options());
  // The same-origin frame can be read directly, while the other three have to report by message.
  // Their arrival order is not fixed, so the reports are sorted by origin before they are
  // compared.
  const json r = run(page, R"js(
    const seen = window.frameReports;
    await until(() => T.named('tray_resize').length > 0, 'the first height');
    await until(() => seen.length >= 3, 'the frames to report');
    seen.sort((a, b) => a.origin < b.origin ? -1 : 1);
    return {
      names: T.names(),
      height: T.named('tray_resize')[0].args.height,
      expected: Math.ceil(document.querySelector('main').getBoundingClientRect().height),
      sameFrame: document.getElementById('same').contentWindow.__bridgeTest.names(),
      frames: seen,
      shown: { empty: hid('empty'), track: hid('track') },
    };
  )js");
  // Compared as a whole array, so an extra name or a different order fails as well.
  EXPECT_EQ(r["names"], json::parse(R"j(["tray_state","tray_resize"])j"));
  EXPECT_EQ(r["height"], r["expected"]);
  // An empty array is a stronger result than a missing one: the fake bridge was present in the
  // frame and nothing called it.
  EXPECT_EQ(r["sameFrame"], json::array());
  EXPECT_EQ(r["frames"], json::parse(R"j([{"origin":"https://other.orvo.test","calls":[]},
    {"origin":"https://www.youtube.com","calls":[]},{"origin":"sandboxed","calls":[]}])j"));
  // Until the first track the markup's own state shows: nothing playing.
  EXPECT_EQ(r["shown"], json::parse(R"j({"empty":false,"track":true})j"));
}

// Sends three track messages to one page, since the later ones also check what changes and what
// stays from the message before.
TEST_F(TrayPage, TrackAndProgressAreDrawnIntoTheControls) {
  TestWebview page(options());
  const json r = run(page, R"js(
    send({ kind: 'track', data: track({ publisher: '', isPlaying: true, canSkip: false, volume: 0 }) });
    const first = {
      title: $('title').textContent, artist: $('artist').textContent,
      empty: hid('empty'), track: hid('track'), progress: hid('progress'),
      playback: [$('playback').disabled, $('playback').title, $('playback').getAttribute('aria-label')],
      icons: [hid('play'), hid('pause')],
      skip: [$('skip').disabled, $('skip').getAttribute('aria-label'), $('skip-hint').title],
      volume: [$('volume').value, $('volume').getAttribute('aria-valuetext'),
               $('volume-fill').style.clipPath, $('mute').title, hid('muted'), hid('audible')],
    };
    send({ kind: 'progress', data: { elapsed: '1:05', duration: '3:20', seconds: 65, total: 200, fraction: 0.325 } });
    const bar = $('position').parentElement;
    const progress = [$('elapsed').textContent, $('duration').textContent, $('position').style.transform,
                      bar.getAttribute('aria-valuenow'), bar.getAttribute('aria-valuemax')];
    // A missing publisher, no duration, paused, skippable, audible.
    send({ kind: 'track', data: track({ publisher: null, roomName: 'Room 2', durationMs: 0, volume: 55 }) });
    const second = { artist: $('artist').textContent, progress: hid('progress'),
                     icons: [hid('play'), hid('pause')], skip: $('skip-hint').title,
                     mute: $('mute').getAttribute('aria-label'), fill: $('volume-fill').style.clipPath };
    // Nothing titled: the empty state; the rest keeps its last values.
    send({ kind: 'track', data: null });
    const third = { empty: hid('empty'), track: hid('track'), title: $('title').textContent };
    return { first, progress, second, third };
  )js");
  // The booleans from hid() mean "not drawn", so icons [true,false] is a hidden play icon and a
  // visible pause icon. The empty publisher falls back to the room name "Lobby", and volume 0
  // clips the fill by 100% from the right.
  EXPECT_EQ(r["first"], json::parse(R"j({"title":"Song","artist":"Lobby","empty":true,"track":false,
    "progress":false,"playback":[false,"Pause","Pause"],"icons":[true,false],
    "skip":[true,"Skipping is off in this room","Skipping is off in this room"],
    "volume":["0","0 percent","inset(0px 100% 0px 0px)","Unmute",false,true]})j"));
  // 65 of 200 seconds is the fraction 0.325, which becomes the horizontal scale of the bar; the
  // ARIA values stay in whole seconds.
  EXPECT_EQ(r["progress"], json::parse(R"j(["1:05","3:20","scaleX(0.325)","65","200"])j"));
  // A null publisher falls back to the room name just as an empty one does. A duration of 0 hides
  // the progress row, and volume 55 leaves 100 - 55 = 45% of the fill clipped.
  EXPECT_EQ(r["second"], json::parse(R"j({"artist":"Room 2","progress":true,"icons":[false,true],
    "skip":"Skip","mute":"Mute","fill":"inset(0px 45% 0px 0px)"})j"));
  // The title still reads "Song" although its area is hidden: the null track switches the two
  // areas and leaves the old text in place.
  EXPECT_EQ(r["third"], json::parse(R"j({"empty":false,"track":true,"title":"Song"})j"));
}

// Delivers the indexes in the order 1, 3, 0, 2, so that both a message and the end of the channel
// arrive too early and have to be held back.
TEST_F(TrayPage, DeliveriesInIndexOrderAndTheEndUnregisters) {
  TestWebview page(options());
  const json r = run(page, R"js(
    T.deliver(channel, { index: 1, message: { kind: 'progress', data: { elapsed: '0:02', duration: '3:20', seconds: 2, total: 200, fraction: 0.01 } } });
    const early = $('elapsed').textContent;
    T.deliver(channel, { index: 3, end: true });
    T.deliver(channel, { index: 0, message: { kind: 'track', data: track({ title: 'First' }) } });
    const after = [$('title').textContent, $('elapsed').textContent, T.callbacks.has(channel)];
    // A broken message is an uncaught error of its own; the next one is still handled.
    T.deliver(channel, { index: 2, message: { kind: 'progress', data: null } });
    return { early, after, open: T.callbacks.has(channel) };
  )js");
  // Index 1 arrived before index 0, so it waits and the elapsed time still shows the markup's
  // "0:00".
  EXPECT_EQ(r["early"], "0:00");
  // Index 0 releases itself and then the waiting index 1. The end at index 3 stays held because
  // index 2 is outstanding, so the callback is still registered.
  EXPECT_EQ(r["after"], json::parse(R"j(["First","0:02",true])j"));
  // Index 2 fills the gap. Its handler throws on the null data, yet the end behind it is still
  // processed and removes the callback.
  EXPECT_EQ(r["open"], false);
}

// Events are dispatched on inner elements such as the icons, to show that a click is traced up to
// the control around it.
TEST_F(TrayPage, ClicksAndTheSliderSendTheirCommands) {
  TestWebview page(options());
  const json r = run(page, R"js(
    send({ kind: 'track', data: track({ canSkip: false }) });
    $('skip').querySelector('svg').dispatchEvent(new MouseEvent('click', { bubbles: true }));  // disabled
    $('play').dispatchEvent(new MouseEvent('click', { bubbles: true }));  // inside playback
    $('title').dispatchEvent(new MouseEvent('click', { bubbles: true })); // the track area
    $('mute').click();
    $('volume').value = '0';
    $('volume').dispatchEvent(new Event('input', { bubbles: true }));
    const muted = [hid('muted'), $('mute').title];
    document.querySelector('#empty button').click();
    send({ kind: 'track', data: track({ canPlay: false, canSkip: true }) });
    $('playback').click();                                  // disabled now
    $('skip').click();
    document.querySelector('main').click();                 // no button
    return { commands: commands(), muted };
  )js");
  // Nine interactions give six commands. The skip icon under a disabled button, the disabled
  // playback button and the click on the bare main element send nothing; the others appear in the
  // order they were made.
  EXPECT_EQ(r["commands"],
            json::parse(R"j(["play-pause","open","mute","volume:0","open","next"])j"));
  // No delivery comes between the slider's input event and this reading, so the mute control
  // changed without waiting for an answer from the application.
  EXPECT_EQ(r["muted"], json::parse(R"j([false,"Unmute"])j"));
}

TEST_F(TrayPage, HeightIsReportedWhenItChangesOnly) {
  TestWebview page(options());
  // Each step waits for its own report before the next change, so two changes cannot merge into
  // one. The 300 ms pause at the end gives an unwanted fourth report time to show up.
  const json r = run(page, R"js(
    await until(() => T.named('tray_resize').length === 1, 'the first height');
    send({ kind: 'track', data: track({}) });
    await until(() => T.named('tray_resize').length === 2, 'the track height');
    const pad = document.createElement('div');
    pad.style.height = '40.2px';
    $('track').append(pad);
    await until(() => T.named('tray_resize').length === 3, 'the taller height');
    pad.style.height = '40.3px';                    // the same whole number of pixels
    await new Promise(r => setTimeout(r, 300));
    const heights = T.named('tray_resize').map(c => c.args.height);
    return { heights, whole: heights.every(Number.isInteger),
             last: Math.ceil(document.querySelector('main').getBoundingClientRect().height) };
  )js");
  // Fatal, because the checks below index the array.
  ASSERT_EQ(r["heights"].size(), 3u);
  EXPECT_EQ(r["whole"], true);
  EXPECT_EQ(r["heights"][2], r["last"]);
  // The pad adds 40.2 pixels and heights are rounded up, so the difference is at least 40: from
  // 100.5 the reports are 101 and 141, from 100.9 they are 101 and 142.
  EXPECT_GT(r["heights"][2].get<int>(), r["heights"][1].get<int>() + 39);
}

TEST_F(TrayPage, CoverPrefersTheWebpVariantAndFallsBack) {
  TestWebview page(options());
  // An accessor on this one element shadows the prototype's src: it records each assignment and
  // passes it on, so the images still load. The list is cleared before each delivery, and the
  // extra 100 ms catches an assignment that comes after the cover seems settled.
  const json r = run(page, R"js(
    const img = $('cover');
    let sources = [];
    const src = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src');
    Object.defineProperty(img, 'src', { configurable: true, get() { return src.get.call(this); },
                                        set(v) { sources.push(v); src.set.call(this, v); } });
    const cover = async (u, settled) => {
      sources = [];
      send({ kind: 'track', data: track({ thumbnailUrl: u }) });
      await until(settled, 'the cover for ' + u);
      await new Promise(r => setTimeout(r, 100));
      return { sources, hidden: img.classList.contains('opacity-0') };
    };
    const loaded = (src) => () => img.getAttribute('src') === src && img.complete &&
        !img.classList.contains('opacity-0');
    return {
      // The variant turns out to be the 120 x 90 stand-in: the thumbnail itself is used.
      small: await cover(' https://i.ytimg.com/vi/small1/hqdefault.jpg ',
                         loaded('https://i.ytimg.com/vi/small1/hqdefault.jpg')),
      // Both fail: the cover stays hidden.
      gone: await cover('https://i.ytimg.com/vi/gone1/mqdefault.jpg',
                        () => img.getAttribute('src') === 'https://i.ytimg.com/vi/gone1/mqdefault.jpg' && img.complete),
      // A usable variant is kept; the query stays.
      webp: await cover('https://i.ytimg.com/vi/abc/mqdefault.jpg?t=1',
                        loaded('https://i.ytimg.com/vi_webp/abc/mqdefault.webp?t=1')),
      // Not a thumbnail of that host: no variant.
      other: await cover('https://img.orvo.test/vi/abc/hqdefault.jpg',
                         () => img.getAttribute('src') === 'https://img.orvo.test/vi/abc/hqdefault.jpg'),
      placeholder: await cover('   ', () => img.getAttribute('src').startsWith('data:') &&
                                           img.complete && !img.classList.contains('opacity-0')),
      same: await cover('   ', () => true),
    };
  )js");
  // The spaces around the address are trimmed, and the variant differs in both directory and file
  // name: vi/small1/hqdefault.jpg is first tried as vi_webp/small1/mqdefault.webp.
  EXPECT_EQ(r["small"]["sources"],
            json::parse(R"j(["https://i.ytimg.com/vi_webp/small1/mqdefault.webp",
                            "https://i.ytimg.com/vi/small1/hqdefault.jpg"])j"));
  EXPECT_EQ(r["small"]["hidden"], false);
  EXPECT_EQ(r["gone"]["sources"],
            json::parse(R"j(["https://i.ytimg.com/vi_webp/gone1/mqdefault.webp",
                            "https://i.ytimg.com/vi/gone1/mqdefault.jpg"])j"));
  // An image that failed to load also counts as complete, so the wait proves only that the
  // attempts are over. The opacity class is what tells a failure from a cover that is shown.
  EXPECT_EQ(r["gone"]["hidden"], true);
  // A single entry shows that the usable variant was not followed by the original address.
  EXPECT_EQ(r["webp"]["sources"],
            json::parse(R"j(["https://i.ytimg.com/vi_webp/abc/mqdefault.webp?t=1"])j"));
  EXPECT_EQ(r["webp"]["hidden"], false);
  EXPECT_EQ(r["other"]["sources"],
            json::parse(R"j(["https://img.orvo.test/vi/abc/hqdefault.jpg"])j"));
  // Fatal, because the next check reads the first element. A blank address leads to one
  // assignment, an inline SVG that needs no request.
  ASSERT_EQ(r["placeholder"]["sources"].size(), 1u);
  EXPECT_EQ(r["placeholder"]["sources"][0].get<std::string>().rfind("data:image/svg+xml,", 0), 0u);
  EXPECT_EQ(r["placeholder"]["hidden"], false);
  EXPECT_EQ(r["same"]["sources"], json::array());  // the same key does not reload
}

TEST_F(TrayPage, DoesNothingOnAnotherPath) {
  TestWebview page(options("http://localhost:3018/library"));
  // Calls page.run() directly: the prelude behind run() waits for a tray_state call, and here the
  // absence of that call is the expected result. The pause gives the script time to make one.
  const json r = page.run(R"js(
    await new Promise(r => setTimeout(r, 300));
    return T.names();
  )js");
  EXPECT_EQ(r, json::array());
}

}  // namespace
}  // namespace orvo_desktop
