// The bridge script in a real WebKitGTK page, behind a fake of the framework's page-side ipc.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/tests/bridge_webview.h"

namespace orvo_desktop {
namespace {

using nlohmann::json;
using testing::PageOptions;
using testing::TestWebview;

// A page given this user agent gets the bridge in its floating form:
// FloatingHasTheMembersButNoUpdatesOrDoubleClick uses it. The pieces are joined by
// adjacent-literal concatenation, so ORVO_VERSION_TEXT has to stay a string literal.
constexpr const char* kFloatingAgent =
    "Mozilla/5.0 (X11; Linux x86_64) OrvoDesktop/" ORVO_VERSION_TEXT " OrvoFloating";

// Subtracts the names in T.before from the window's own property names, so a helper that the
// bridge leaks into the global scope turns up in `added`. getOwnPropertyNames also lists
// non-enumerable properties; Object.keys would miss the bridge itself.
TEST(BridgeScope, MembersInOrderAndNothingElseOnWindow) {
  TestWebview page({});
  const json r = page.run(R"js(
    const d = Object.getOwnPropertyDescriptor(window, 'orvoDesktop');
    // Frames show up as window[0], window[1]... once attached; those are not the bridge's.
    const added = Object.getOwnPropertyNames(window)
        .filter(n => !T.before.includes(n) && !/^[0-9]+$/.test(n));
    return {
      keys: Object.keys(orvoDesktop),
      cast: Object.keys(orvoDesktop.cast),
      version: orvoDesktop.version,
      platform: orvoDesktop.platform === navigator.platform,
      notes: /### Features[\s\S]*### Fixes/.test(orvoDesktop.releaseNotes),
      writable: d.writable, enumerable: d.enumerable, configurable: d.configurable,
      inKeys: Object.keys(window).includes('orvoDesktop'),
      added: added,
      openReplaced: window.open !== T.open,
    };
  )js");
  // Object.keys gives string keys in creation order and JSON arrays compare element by element, so
  // adding, dropping or moving a member in the bridge fails here. The list has 15 names, the
  // number the floating test expects too.
  EXPECT_EQ(r["keys"], json::parse(R"(["version","releaseNotes","platform","onLauncherRequest",
    "updateState","checkUpdate","installUpdate","menu","settings","updateSettings",
    "openAccessibilitySettings","nowPlaying","floating","cinema","cast"])"));
  EXPECT_EQ(r["cast"],
            json::parse(R"(["startDiscovery","stopDiscovery","connect","send","disconnect"])"));
  EXPECT_EQ(r["version"], build::kVersion);
  EXPECT_EQ(r["platform"], true);
  EXPECT_EQ(r["notes"], true);
  // The three descriptor flags are checked one by one because each closes a different way in:
  // assignment, enumeration, and redefinition or deletion. The false `inKeys` below follows from
  // the enumerable flag.
  EXPECT_EQ(r["writable"], false);
  EXPECT_EQ(r["enumerable"], false);
  EXPECT_EQ(r["configurable"], false);
  EXPECT_EQ(r["inKeys"], false);
  EXPECT_EQ(r["added"], json::parse(R"(["orvoDesktop"])"));
  // window.open exists before the bridge runs, so replacing it adds no name to `added`; comparing
  // it with the function saved in T.open is what shows the replacement.
  EXPECT_EQ(r["openReplaced"], true);
}

// Each assignment or delete runs in a function with its own 'use strict'. In sloppy mode a refused
// write is silently ignored and the attempt would be recorded as 'no error'. Object.defineProperty
// throws in either mode and needs no directive.
TEST(BridgeScope, FrozenAndNotRedefinable) {
  TestWebview page({});
  const json r = page.run(R"js(
    const original = orvoDesktop;
    const attempts = [];
    const attempt = fn => { try { fn(); attempts.push('no error'); } catch (e) { attempts.push(e.name); } };
    attempt(() => { 'use strict'; window.orvoDesktop = {}; });
    attempt(() => Object.defineProperty(window, 'orvoDesktop', { value: {} }));
    attempt(() => { 'use strict'; orvoDesktop.version = 'x'; });
    attempt(() => { 'use strict'; orvoDesktop.cast.send = null; });
    attempt(() => { 'use strict'; orvoDesktop.extra = 1; });
    attempt(() => { 'use strict'; delete window.orvoDesktop; });
    return {
      attempts: attempts,
      same: window.orvoDesktop === original,
      frozen: Object.isFrozen(orvoDesktop), castFrozen: Object.isFrozen(orvoDesktop.cast),
      version: orvoDesktop.version,
    };
  )js");
  // One entry per attempt, in order: replace the global, redefine it, overwrite version, overwrite
  // cast.send, add a member, delete the global.
  EXPECT_EQ(r["attempts"], json::parse(R"(["TypeError","TypeError","TypeError","TypeError",
    "TypeError","TypeError"])"));
  EXPECT_EQ(r["same"], true);
  EXPECT_EQ(r["frozen"], true);
  // Object.freeze is shallow, so a frozen orvoDesktop says nothing about the cast object inside
  // it; that one has to be frozen separately.
  EXPECT_EQ(r["castFrozen"], true);
  EXPECT_EQ(r["version"], build::kVersion);
}

// Covers the two conditions for the bridge to appear: the top-level document and the exact origin.
// A page that fails either must have neither the object nor any of its side effects.
TEST(BridgeScope, AbsentInFramesAndAtOtherOrigins) {
  {
    TestWebview page({});
    const json r = page.run(R"js(
      const frame = document.getElementById('frame').contentWindow;
      await tick();
      return { inner: 'orvoDesktop' in frame,
               innerCalls: frame.__bridgeTest ? frame.__bridgeTest.calls.length : -1,
               top: 'orvoDesktop' in window };
    )js");
    EXPECT_EQ(r["inner"], false);
    // The script gives -1 when the frame lacks the fake ipc, so 0 shows two things: the fake was
    // there to record calls, and none was made.
    EXPECT_EQ(r["innerCalls"], 0);
    EXPECT_EQ(r["top"], true);
  }
  // Each address departs from the trusted origin in one part: the port, the scheme, then the host.
  // The numeric loopback host is refused as well, although it names the same machine as localhost.
  const char* other_origins[] = {"http://localhost:3019/library", "https://localhost:3018/",
                                 "http://127.0.0.1:3018/"};
  for (const char* url : other_origins) {
    PageOptions o;
    o.url = url;
    TestWebview page(o);
    // At the trusted origin the click would send open_external and the dark class would send
    // window_theme. Doing both here means that a listener installed in spite of the wrong origin
    // shows up as a call.
    const json r = page.run(R"js(
      await tick();
      document.getElementById('outside').click();
      document.documentElement.classList.add('dark');
      await tick();
      return { present: 'orvoDesktop' in window, calls: T.calls.length,
               openKept: window.open === T.open };
    )js");
    EXPECT_EQ(r["present"], false) << url;
    EXPECT_EQ(r["calls"], 0) << url;
    EXPECT_EQ(r["openKept"], true) << url;
  }
}

// Pins the three calls a main page makes unprompted, and their order: launcher channel, update
// channel, then the current theme.
TEST(BridgeSetUp, MainConnectsLauncherUpdatesAndReportsTheme) {
  TestWebview page({});
  const json r = page.run(R"js(
    await tick();
    return T.calls;
  )js");
  // An ASSERT, since the lines below index a const json array, where an index past the end is
  // undefined behaviour. The dump shows what was sent instead.
  ASSERT_EQ(r.size(), 3u) << r.dump();
  EXPECT_EQ(r[0]["name"], "launcher_connect");
  // The fake writes a channel argument as a string with this prefix; T.channelId turns such a
  // string back into the id that T.deliver takes.
  EXPECT_TRUE(r[0]["args"]["channel"].get<std::string>().starts_with("__TEST_CHANNEL__:"));
  EXPECT_EQ(r[1]["name"], "desktop_update");
  EXPECT_EQ(r[1]["args"]["action"], "connect");
  EXPECT_TRUE(r[1]["args"]["onState"].is_string());
  // The theme is reported once at set-up even though no class has changed yet; later reports come
  // only when the dark state changes.
  EXPECT_EQ(r[2], json::parse(R"({"name":"window_theme","args":{"dark":false}})"));
}

// The two messages are delivered in reverse, index 1 before index 0, so the test covers the
// channel's reordering as well as the event. The listener is added before either delivery, because
// an event sent earlier would be lost to it.
TEST(BridgeSetUp, UpdateStateIsRedispatchedFrozen) {
  TestWebview page({});
  const json r = page.run(R"js(
    const before = orvoDesktop.updateState();
    const seen = [];
    addEventListener('orvo-update', e => seen.push({ detail: e.detail, frozen: Object.isFrozen(e.detail) }));
    const id = T.channelId(T.named('desktop_update')[0].args.onState);
    T.deliver(id, { index: 1, message: { kind: 'ready', version: '0.2.0' } });
    T.deliver(id, { index: 0, message: { kind: 'checking' } });
    return { before: before, seen: seen, last: orvoDesktop.updateState(),
             lastFrozen: Object.isFrozen(orvoDesktop.updateState()) };
  )js");
  EXPECT_TRUE(r["before"].is_null());
  // 'ready' (index 1) is held until 'checking' (index 0) has arrived, so the page sees checking
  // first and ready second.
  EXPECT_EQ(r["seen"], json::parse(R"([{"detail":{"kind":"checking"},"frozen":true},
    {"detail":{"kind":"ready","version":"0.2.0"},"frozen":true}])"));
  // updateState() follows index order, not arrival: 'checking' was delivered last, yet 'ready' is
  // the state that stays.
  EXPECT_EQ(r["last"], json::parse(R"({"kind":"ready","version":"0.2.0"})"));
  EXPECT_EQ(r["lastFrozen"], true);
}

TEST(BridgeSetUp, FloatingHasTheMembersButNoUpdatesOrDoubleClick) {
  PageOptions o;
  o.user_agent = kFloatingAgent;
  TestWebview page(o);
  const json r = page.run(R"js(
    await tick();
    const grip = document.getElementById('grip');
    grip.dispatchEvent(new MouseEvent('dblclick', { bubbles: true, button: 0, detail: 2 }));
    await tick();
    return { keys: Object.keys(orvoDesktop).length, names: T.names(),
             state: orvoDesktop.updateState() };
  )js");
  // The floating page has the same number of members as the main page, so page code can use one
  // interface in both; what differs is what the bridge does by itself.
  EXPECT_EQ(r["keys"], 15);
  // Against the main page's start-up calls, desktop_update is absent. There is no window_action
  // either, although the same double click on 'grip' sends toggle-maximize in a main page.
  EXPECT_EQ(r["names"], json::parse(R"(["launcher_connect","window_theme"])"));
  // With no update channel connected nothing can set the state, so it keeps its initial null.
  EXPECT_TRUE(r["state"].is_null());
}

// Empties T.calls in place after set-up, so the list below starts with checkUpdate. Calls are
// recorded in the order the members are used, including nowPlaying, which is not awaited.
TEST(BridgeMembers, SendTheirCommandsWithNullForMissingArguments) {
  TestWebview page({});
  const json r = page.run(R"js(
    await tick();
    T.calls.length = 0;
    T.answers.settings = () => ({ trayIcon: true });
    T.answers.floating = () => { throw 'Room required'; };
    const results = {};
    results.check = await orvoDesktop.checkUpdate();
    await orvoDesktop.installUpdate();
    await orvoDesktop.menu([{ id: 'a' }]);
    await orvoDesktop.menu([], { x: 1, y: 2 });
    results.settings = await orvoDesktop.settings();
    await orvoDesktop.updateSettings({ trayIcon: false });
    await orvoDesktop.openAccessibilitySettings();
    results.nowPlaying = orvoDesktop.nowPlaying({ roomId: 'r' });
    results.floating = await orvoDesktop.floating('open').then(() => 'resolved', e => e);
    delete T.answers.floating;
    await orvoDesktop.floating('open', 'room 1');
    await orvoDesktop.cast.stopDiscovery();
    await orvoDesktop.cast.send('{"type":"PING"}');
    await orvoDesktop.cast.disconnect();
    await tick();
    return { calls: T.calls, results: results };
  )js");
  // An omitted argument goes out as an explicit null (`at`, `roomId`); undefined would vanish from
  // the JSON. The first floating entry is the call whose answer throws: a failed command is still
  // recorded. cast.send passes its text through as a string, without parsing it.
  EXPECT_EQ(r["calls"], json::parse(R"([
    {"name":"desktop_update","args":{"action":"check"}},
    {"name":"desktop_update","args":{"action":"install"}},
    {"name":"popup_menu","args":{"items":[{"id":"a"}],"at":null}},
    {"name":"popup_menu","args":{"items":[],"at":{"x":1,"y":2}}},
    {"name":"settings","args":{}},
    {"name":"update_settings","args":{"patch":{"trayIcon":false}}},
    {"name":"accessibility","args":{}},
    {"name":"now_playing","args":{"state":{"roomId":"r"}}},
    {"name":"floating","args":{"action":"open","roomId":null}},
    {"name":"floating","args":{"action":"open","roomId":"room 1"}},
    {"name":"cast_stop_discovery","args":{}},
    {"name":"cast_send","args":{"message":"{\"type\":\"PING\"}"}},
    {"name":"cast_disconnect","args":{}}])"));
  // A command's failure text becomes the rejection value unchanged, here 'Room required'.
  // nowPlaying returned undefined, which JSON drops from an object, so `results` has three keys
  // rather than four.
  EXPECT_EQ(
      r["results"],
      json::parse(R"({"check":null,"settings":{"trayIcon":true},"floating":"Room required"})"));
}

// nowPlaying returns nothing the caller could attach a catch to, so a failure must be absorbed
// inside the bridge. The two ticks leave time for an unhandledrejection event to fire if it is
// not.
TEST(BridgeMembers, NowPlayingSwallowsFailures) {
  TestWebview page({});
  const json r = page.run(R"js(
    let unhandled = 0;
    addEventListener('unhandledrejection', () => unhandled++);
    T.answers.now_playing = () => { throw 'Untrusted desktop origin'; };
    const value = orvoDesktop.nowPlaying({});
    await tick(); await tick();
    return { value: value === undefined, unhandled: unhandled };
  )js");
  // The comparison with undefined is made in the page, because JSON has no way to carry undefined
  // back.
  EXPECT_EQ(r["value"], true);
  EXPECT_EQ(r["unhandled"], 0);
}

// Both cast channels number their messages from 0, and the end marker takes the next free index.
// The first channel gets its messages and end out of order, the second in order.
TEST(BridgeChannels, DeliverInIndexOrderAndEndAfterTheLastMessage) {
  TestWebview page({});
  const json r = page.run(R"js(
    const got = [];
    await orvoDesktop.cast.startDiscovery(m => got.push(m));
    const id = T.channelId(T.named('cast_devices')[0].args.onDevices);
    T.deliver(id, { index: 1, message: 'b' });
    const afterEarly = got.slice();
    T.deliver(id, { index: 0, message: 'a' });
    T.deliver(id, { index: 3, end: true });
    const openAfterEarlyEnd = T.callbacks.has(id);
    T.deliver(id, { index: 2, message: 'c' });
    const openAfterLast = T.callbacks.has(id);

    const other = [];
    await orvoDesktop.cast.connect('dev-1', m => other.push(m));
    const call = T.named('cast_connect')[0];
    const id2 = T.channelId(call.args.onEvent);
    T.deliver(id2, { index: 0, message: { type: 'connected' } });
    T.deliver(id2, { index: 1, end: true });
    return { afterEarly, got, openAfterEarlyEnd, openAfterLast, other, deviceId: call.args.deviceId,
             secondOpen: T.callbacks.has(id2) };
  )js");
  // 'b' has index 1 and arrived first, so the handler has seen nothing until index 0 comes.
  EXPECT_EQ(r["afterEarly"], json::array());
  EXPECT_EQ(r["got"], json::parse(R"(["a","b","c"])"));
  // The end marker carries index 3 while index 2 is still missing. Dropping the callback at this
  // point would lose 'c', so it stays registered until 'c' has been handed over.
  EXPECT_EQ(r["openAfterEarlyEnd"], true);
  EXPECT_EQ(r["openAfterLast"], false);
  EXPECT_EQ(r["other"], json::parse(R"([{"type":"connected"}])"));
  EXPECT_EQ(r["deviceId"], "dev-1");
  // The ordinary case: one message at index 0, then the end at index 1, which releases the
  // callback at once.
  EXPECT_EQ(r["secondOpen"], false);
}

// 'next' (index 1) waits for 'bad' (index 0), so a single T.deliver call hands over both. If the
// handler's exception escaped that loop, 'next' would never reach it.
TEST(BridgeChannels, HandlerExceptionsAreRethrownLaterAndDeliveryGoesOn) {
  TestWebview page({});
  const json r = page.run(R"js(
    const order = [];
    // Errors of injected scripts reach the page muted, without their message.
    addEventListener('error', e => { order.push('error'); e.preventDefault(); });
    await orvoDesktop.cast.startDiscovery(m => {
      order.push('got:' + m);
      if (m === 'bad') throw new Error('boom');
    });
    const id = T.channelId(T.named('cast_devices')[0].args.onDevices);
    T.deliver(id, { index: 1, message: 'next' });
    T.deliver(id, { index: 0, message: 'bad' });
    order.push('returned');
    await tick();
    return order;
  )js");
  // 'returned' comes after both messages, so delivery is synchronous, and before 'error', so the
  // exception is thrown again in a later turn rather than into the code that delivers.
  EXPECT_EQ(r, json::parse(R"(["got:bad","got:next","returned","error"])"));
}

// Request ids select the handler's behaviour, while `index` numbers the channel messages from 0
// without gaps, since a skipped index would hold back all later requests. Request 7 stays open
// until finishSlow() runs, after 8 has been answered.
TEST(BridgeLauncher, EveryRequestGetsExactlyOneReply) {
  TestWebview page({});
  const json r = page.run(R"js(
    await tick();
    const id = T.channelId(T.named('launcher_connect')[0].args.channel);
    let index = 0;
    const send = m => T.deliver(id, { index: index++, message: m });
    const settle = async () => { for (let i = 0; i < 5; i++) await tick(); };
    let finishSlow = null;

    send({ id: 1, kind: 'status' });  // no handler yet
    await settle();
    const off = orvoDesktop.onLauncherRequest(m => {
      switch (m.id) {
        case 2: return null;
        case 3: return Promise.resolve(null);
        case 4: throw new Error('broken');
        case 5: return Promise.reject('nope');
        case 6: return { ok: true, title: m.kind };
        case 7: return new Promise(resolve => { finishSlow = () => resolve({ slow: true }); });
        case 8: return { fast: true };
        case 9: return { cyclic: window };
      }
    });
    for (let n = 2; n <= 6; n++) send({ id: n, kind: 'k' + n });
    await settle();
    send({ id: 7 });
    send({ id: 8 });
    await settle();
    finishSlow();
    await settle();
    send({ id: 9 });
    await settle();
    const replacement = orvoDesktop.onLauncherRequest(() => ({ replaced: true }));
    off();  // no longer the handler: must not clear the replacement
    send({ id: 10 });
    await settle();
    replacement();
    send({ id: 11 });
    await settle();
    const replies = T.named('launcher_reply').map(c => c.args);
    const ids = replies.map(a => a.id);
    return { slowLast: ids.indexOf(8) < ids.indexOf(7),
             byId: replies.sort((a, b) => a.id - b.id) };
  )js");
  // Replies go out as each handler finishes, so only their content per request is fixed,
  // and a slow request must not hold back a later fast one.
  EXPECT_EQ(r["slowLast"], true);
  // No handler (1, 11) and a plain null (2) give the room message. A promise of null (3), a throw
  // (4), a rejection (5) and a value that cannot be serialised (9) give the general one. Request
  // 10 shows that the old handler's off() leaves its replacement in place.
  EXPECT_EQ(r["byId"], json::parse(R"([
    {"id":1,"reply":{"error":"Join a room in Orvo first."}},
    {"id":2,"reply":{"error":"Join a room in Orvo first."}},
    {"id":3,"reply":{"error":"Orvo could not complete that action."}},
    {"id":4,"reply":{"error":"Orvo could not complete that action."}},
    {"id":5,"reply":{"error":"Orvo could not complete that action."}},
    {"id":6,"reply":{"ok":true,"title":"k6"}},
    {"id":7,"reply":{"slow":true}},
    {"id":8,"reply":{"fast":true}},
    {"id":9,"reply":{"error":"Orvo could not complete that action."}},
    {"id":10,"reply":{"replaced":true}},
    {"id":11,"reply":{"error":"Join a room in Orvo first."}}])"));
}

// Synthetic clicks are dispatched synchronously, so `outcome` gets one entry per case, in the
// order of `cases`. The reading is of defaultPrevented before the test's own preventDefault.
TEST(BridgeLinks, OutsideLinksGoToTheSystemBrowserAndTheRestIsLeftAlone) {
  TestWebview page({});
  const json r = page.run(R"js(
    await tick();
    T.calls.length = 0;
    const outcome = [];
    // Runs after the bridge's capture listener: records what the bridge did, then keeps the
    // page where it is so every case starts from the same document.
    addEventListener('click', e => {
      outcome.push(e.defaultPrevented);
      e.preventDefault();
    });
    const click = (id, init) => document.getElementById(id).dispatchEvent(
        new MouseEvent('click', Object.assign({ bubbles: true, cancelable: true, button: 0 }, init)));
    const cases = [
      ['outside-inner', {}], ['relative-outside', {}], ['mail', {}],
      ['own', {}], ['own-absolute', {}], ['download', {}], ['ftp', {}], ['nohref', {}],
      ['outside', { button: 1 }], ['plain', {}]];
    for (const [id, init] of cases) click(id, init);
    await tick();
    return { prevented: outcome, opened: T.named('open_external').map(c => c.args.url) };
  )js");
  // The first three cases are taken over by the bridge. The seven left alone are the two
  // same-origin links, the download, the ftp address, the link without href, a middle-button click
  // on an outside link, and an element outside any link.
  EXPECT_EQ(r["prevented"],
            json::parse("[true,true,true,false,false,false,false,false,false,false]"));
  // Addresses reach open_external as absolute URLs, with percent-encoding kept as it is.
  EXPECT_EQ(r["opened"], json::parse(R"(["https://example.com/a%20b","http://example.org/x",
    "mailto:someone@example.com"])"));
}

// Unlike the previous test, nothing here calls preventDefault except the bridge, so the click
// would really navigate if the bridge only forwarded the address.
TEST(BridgeLinks, PreventedClickDoesNotNavigate) {
  TestWebview page({});
  const json r = page.run(R"js(
    await tick();
    document.getElementById('outside').click();
    await tick();
    return T.named('open_external').length;
  )js");
  EXPECT_EQ(r, 1);
  // A navigation the bridge failed to stop would reach the policy decision quickly; give it a
  // few main-loop turns and a round trip to the page.
  page.run("await tick(); await tick();");
  // GoogleTest evaluates the streamed text only when the expectation fails, so front() is never
  // called on an empty vector.
  EXPECT_TRUE(page.navigations().empty()) << page.navigations().front();
}

// Page code can also leave the application through window.open, which causes no click for the link
// listener to see; hence the replaced function has its own test.
TEST(BridgeLinks, WindowOpenOfOutsideAddressesReturnsNull) {
  TestWebview page({});
  const json r = page.run(R"js(
    await tick();
    T.calls.length = 0;
    const results = [window.open('https://example.com/share?x=1'),
                     window.open('mailto:a@example.com', '_blank')];
    await tick();
    return { results, opened: T.named('open_external').map(c => c.args.url) };
  )js");
  // The caller gets null, the value window.open gives when no window results, so page code must
  // not expect a window handle for an outside address.
  EXPECT_EQ(r["results"], json::parse("[null,null]"));
  EXPECT_EQ(r["opened"],
            json::parse(R"(["https://example.com/share?x=1","mailto:a@example.com"])"));

  // A same-origin address goes to the original window.open, not to the system browser.
  const json same = page.run(R"js(
    T.calls.length = 0;
    window.open('/rooms/1');
    await tick();
    return T.named('open_external').length;
  )js");
  EXPECT_EQ(same, 0);
  // navigations() covers the page's whole life, so this single entry also shows that the two
  // outside calls above started no navigation. The relative address was resolved against the
  // page's own.
  EXPECT_EQ(page.navigations(), std::vector<std::string>{"http://localhost:3018/rooms/1"});
}

TEST(BridgeWindow, DragRegionsAndDoubleClick) {
  TestWebview page({});
  const json r = page.run(R"js(
    await tick();
    T.calls.length = 0;
    const press = (id, type, init) => document.getElementById(id).dispatchEvent(
        new MouseEvent(type, Object.assign({ bubbles: true, cancelable: true, button: 0, detail: 1 }, init)));
    press('grip', 'mousedown', {});
    press('bar', 'mousedown', {});
    press('grip', 'mousedown', { detail: 2 });
    press('grip', 'mousedown', { button: 2 });
    press('bar-button', 'mousedown', {});
    press('bar-nav', 'mousedown', {});
    press('plain', 'mousedown', {});
    press('grip', 'dblclick', { detail: 2 });
    press('bar-button', 'dblclick', { detail: 2 });
    press('plain', 'dblclick', { detail: 2 });
    await tick();
    return T.calls.map(c => c.args.action);
  )js");
  // Of ten events three act: the single left presses on 'grip' and 'bar', and the double click on
  // 'grip'. The press with detail 2, the second of a double click, starts no drag. The right
  // button, the controls inside the bar and the plain element send nothing.
  EXPECT_EQ(r, json::parse(R"(["drag","drag","toggle-maximize"])"));
}

TEST(BridgeWindow, ThemeFollowsTheDarkClassOnly) {
  TestWebview page({});
  const json r = page.run(R"js(
    await tick();
    const root = document.documentElement;
    const step = async fn => { fn(); await tick(); };
    await step(() => root.classList.add('dark'));
    await step(() => root.classList.add('wide'));
    await step(() => root.classList.remove('theme-base'));
    await step(() => root.classList.remove('dark'));
    await step(() => root.setAttribute('data-x', 'dark'));
    await step(() => root.classList.toggle('dark'));
    return T.named('window_theme').map(c => c.args.dark);
  )js");
  // Set-up reports false; adding 'dark' gives true, removing it false, toggling it true. The other
  // three steps change another class or a different attribute and add no entry, so six steps yield
  // three reports.
  EXPECT_EQ(r, json::parse("[false,true,false,true]"));
}

// The fake answers enter-cinema with whether it really went fullscreen. The bridge has to remember
// that answer, since it decides whether a later cinema(false) may leave fullscreen.
TEST(BridgeWindow, CinemaEntersOnceAndExitsOnlyWhatItEntered) {
  TestWebview page({});
  const json r = page.run(R"js(
    await tick();
    T.calls.length = 0;
    let fullscreen = false;
    T.answers.window_action = args => {
      if (args.action === 'enter-cinema') { const went = !fullscreen; fullscreen = true; return went; }
      if (args.action === 'exit-cinema') { fullscreen = false; return null; }
      return null;
    };
    const actions = () => T.named('window_action').map(c => c.args.action);
    const results = await Promise.all([orvoDesktop.cinema(true), orvoDesktop.cinema(true)]);
    const afterTwice = actions();
    await orvoDesktop.cinema(false);
    await orvoDesktop.cinema(false);
    const afterExit = actions();

    // Already fullscreen when asked: nothing to undo afterwards.
    fullscreen = true;
    await orvoDesktop.cinema(true);
    await orvoDesktop.cinema(false);
    const afterAlready = actions();

    // A failing call rejects and changes nothing.
    fullscreen = false;
    T.answers.window_action = () => { throw 'Action unavailable for this window'; };
    const failure = await orvoDesktop.cinema(true).then(() => 'resolved', e => e);
    T.answers.window_action = () => true;
    await orvoDesktop.cinema(true);
    return { results, afterTwice, afterExit, afterAlready, failure, last: actions() };
  )js");
  EXPECT_EQ(r["results"], json::parse("[null,null]"));
  // Both calls are made before the first is answered, yet only one command goes out.
  EXPECT_EQ(r["afterTwice"], json::parse(R"(["enter-cinema"])"));
  // The first cinema(false) undoes the entry; the second finds nothing entered and sends nothing.
  EXPECT_EQ(r["afterExit"], json::parse(R"(["enter-cinema","exit-cinema"])"));
  // enter-cinema was answered with false because the window was fullscreen already, so the
  // following cinema(false) adds no exit-cinema and leaves the window as it was.
  EXPECT_EQ(r["afterAlready"], json::parse(R"(["enter-cinema","exit-cinema","enter-cinema"])"));
  EXPECT_EQ(r["failure"], "Action unavailable for this window");
  // The fourth entry is the call that failed, the fifth the retry. The retry goes out only because
  // a failure does not count as having entered.
  EXPECT_EQ(r["last"], json::parse(R"(["enter-cinema","exit-cinema","enter-cinema",
    "enter-cinema","enter-cinema"])"));
}

// Opening the document again takes every listener off the window and the document and
// replaces the root: links, drag regions and the theme still reach the application after.
TEST(BridgeWindow, ListenersOutliveTheDocumentBeingOpenedAgain) {
  TestWebview page({});
  // The tick after document.close() lets the bridge attach itself again, and anything it sends
  // meanwhile is cleared with T.calls. 'grip' is looked up afresh, because the earlier element
  // went with the old document.
  const json r = page.run(R"js(
    await tick();
    document.open();
    document.write('<html class="dark"><body><header class="desktop-drag"><span id="grip">' +
                   'Orvo</span></header><a id="away" href="https://example.com/x">x</a>' +
                   '</body></html>');
    document.close();
    await tick();
    T.calls.length = 0;
    const grip = document.getElementById('grip');
    grip.dispatchEvent(new MouseEvent('mousedown',
        { bubbles: true, cancelable: true, button: 0, detail: 1 }));
    grip.dispatchEvent(new MouseEvent('dblclick',
        { bubbles: true, cancelable: true, button: 0, detail: 2 }));
    const link = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 });
    document.getElementById('away').dispatchEvent(link);
    await tick();
    document.documentElement.classList.remove('dark');
    await tick();
    return { actions: T.named('window_action').map(c => c.args.action),
             opened: T.named('open_external').map(c => c.args.url),
             prevented: link.defaultPrevented,
             themes: T.named('window_theme').map(c => c.args.dark) };
  )js");
  EXPECT_EQ(r["actions"], json::parse(R"(["drag","toggle-maximize"])"));
  EXPECT_EQ(r["opened"], json::parse(R"(["https://example.com/x"])"));
  EXPECT_EQ(r["prevented"], true);
  // The new root starts out dark, so removing the class is one change and gives one false. An
  // observer still bound to the old root would report nothing.
  EXPECT_EQ(r["themes"], json::parse("[false]"));
}

}  // namespace
}  // namespace orvo_desktop
