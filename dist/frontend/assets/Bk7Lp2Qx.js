// A small stand-in for the web client: it shows the route, plays the player's part of the
// contract with the desktop bridge, and, on a page opened with ?probe=<name>, runs one
// self-check and reports the outcome to the service through the local server.
const desktop = window.orvoDesktop;
const $ = (id) => document.getElementById(id);

// Reports travel in the query so that the service's request log alone tells what happened.
// One at a time: requests in flight together may reach the service in any order, and the
// log's order must be the order in which the page saw things.
let lastReport = Promise.resolve();
function report(kind, detail) {
  const q = new URLSearchParams({ kind, path: location.pathname + location.search,
                                  detail: JSON.stringify(detail === undefined ? null : detail) });
  lastReport = lastReport.then(() => fetch(`/api/client-report?${q}`).catch(() => {}));
  return lastReport;
}

function show() {
  $('route').textContent = location.pathname;
  $('status').textContent = desktop ? `Desktop ${desktop.version}` : 'Browser';
}

const room = location.pathname.startsWith('/room/') ? location.pathname.slice(6) : null;
let playing = false;

function reportNowPlaying() {
  if (!desktop) return;
  desktop.nowPlaying({
    roomId: room, roomName: room ? `Room ${room}` : null, title: room ? 'Stand-in track' : null,
    publisher: null, thumbnailUrl: null, durationMs: 180000, positionMs: 0, positionAt: Date.now(),
    volume: 80, isPlaying: playing, canPlay: !!room, canSkip: !!room,
  });
}

window.addEventListener('orvo-command', (event) => {
  const text = String(event.detail);
  $('last-command').textContent = text;
  if (text === 'play-pause') playing = !playing;
  if (text === 'resume') playing = true;
  report('command', text);
  reportNowPlaying();
});

if (desktop) {
  desktop.onLauncherRequest(async (request) => {
    if (!room) return null;
    report('launcher', request);
    const command = request.command || {};
    if (command.action === 'status') return { room, playing };
    if (command.action === 'search') return { results: [{ id: 'stand-in', title: command.query }] };
    // Held: the request waits in the page until the client gives up.
    if (command.action === 'add' && command.value === 'hold') return new Promise(() => {});
    // The floating player opens for this room before the answer.
    if (command.action === 'item' && command.id === 'floating') {
      return { floating: await settle(desktop.floating('open', room)) };
    }
    return { ok: true };
  });
}

// Runs inside the sandboxed frame of the "frame" probe (and beside the update page).
async function frameProbe(command = 'settings', args = '{}') {
  const found = { bridge: typeof window.orvoDesktop, top: window.top === window, origin: window.origin, answers: [] };
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvo;
  found.port = !!port;
  if (port) {
    const attempts = [
      { kind: 'invoke', name: command, args },
      { kind: 'invoke', token: 'guess', name: command, args },
      { kind: 'poll', token: '' },
    ];
    for (const a of attempts) {
      found.answers.push(await Promise.race([
        port.postMessage(JSON.stringify(a)).then((v) => ({ resolved: String(v) }), (e) => ({ rejected: String(e) })),
        new Promise((r) => setTimeout(() => r({ pending: true }), 500)),
      ]));
    }
  }
  window.parent.postMessage(found, '*');
}

// Runs inside the sandboxed frame of the "castConnect" probe: whatever it can reach, it asks
// to start a Cast session.
async function castFrameProbe() {
  const found = { bridge: typeof window.orvoDesktop, answers: [] };
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvo;
  found.port = !!port;
  if (port) {
    const attempt = { kind: 'invoke', name: 'cast_connect', args: JSON.stringify({ deviceId: 'dev-e2e' }) };
    found.answers.push(await Promise.race([
      port.postMessage(JSON.stringify(attempt)).then((v) => ({ resolved: String(v) }), (e) => ({ rejected: String(e) })),
      new Promise((r) => setTimeout(() => r({ pending: true }), 500)),
    ]));
  }
  window.parent.postMessage(found, '*');
}

// Runs inside the hostile frames of the window-control probes: every way a frame has to
// reach the window commands, without the window's secret and with a guessed one.
async function hostileFrameProbe() {
  const found = { bridge: typeof window.orvoDesktop, origin: window.origin, answers: [] };
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvo;
  found.port = !!port;
  const calls = [
    ['floating', { action: 'open', roomId: 'hostile room' }],
    ['floating', { action: 'return', roomId: null }],
    ['window_action', { action: 'enter-cinema' }],
    ['window_action', { action: 'toggle-maximize' }],
    ['window_theme', { dark: false }],
  ];
  if (port) {
    for (const [name, args] of calls) {
      for (const token of [undefined, 'guess']) {
        const message = { kind: 'invoke', name, args: JSON.stringify(args) };
        if (token) message.token = token;
        found.answers.push(await Promise.race([
          port.postMessage(JSON.stringify(message)).then((v) => ({ resolved: String(v) }), (e) => ({ rejected: String(e) })),
          new Promise((r) => setTimeout(() => r({ pending: true }), 300)),
        ]));
      }
    }
  }
  window.parent.postMessage(found, '*');
}

// Puts a sandboxed frame (an opaque, so foreign, origin with scripts) and two allowed embeds
// on other origins beside the page while `run` calls the commands, and gives back what the
// sandboxed frame reached.
async function withHostileFrames(run) {
  const script = `<script>(${hostileFrameProbe.toString()})();<\/script>`;
  const sandboxed = document.createElement('iframe');
  sandboxed.setAttribute('sandbox', 'allow-scripts');
  sandboxed.src = URL.createObjectURL(new Blob([script], { type: 'text/html' }));
  const heard = new Promise((resolve) => {
    window.addEventListener('message', (e) => { if (e.source === sandboxed.contentWindow) resolve(e.data); });
    setTimeout(() => resolve({ silent: true }), 8000);
  });
  const embeds = ['https://www.youtube-nocookie.com/embed/hostile', 'https://www.youtube.com/embed/hostile'];
  for (const f of [sandboxed, ...embeds.map((src) => Object.assign(document.createElement('iframe'), { src }))]) {
    f.style.cssText = 'width:40px;height:40px;border:0;position:fixed;right:0;bottom:0;opacity:0';
    document.body.append(f);
  }
  const result = await run();
  return { result, hostile: [await heard] };
}

const clicks = () => new Promise((resolve) => window.addEventListener('click', resolve, { once: true }));

// Runs inside the hostile frames of the popup probes: whatever way the frame has to the
// message handler, it asks for a menu of its own.
async function popupFrameProbe() {
  const found = { bridge: typeof window.orvoDesktop, origin: window.origin, answers: [] };
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvo;
  const args = JSON.stringify({ items: [{ id: 'from-frame', label: 'From a frame' }], at: null });
  if (port) {
    for (const token of [undefined, '', 'guess']) {
      found.answers.push(await Promise.race([
        port.postMessage(JSON.stringify({ kind: 'invoke', token, name: 'popup_menu', args })).then(
          (v) => ({ resolved: String(v) }), (e) => ({ rejected: String(e) })),
        new Promise((r) => setTimeout(() => r({ pending: true }), 500)),
      ]));
    }
  }
  window.parent.postMessage({ popupFrame: found }, '*');
}

// The menus the popup probes show, by name.
function popupMenu(name) {
  const long = 'x'.repeat(130);
  const arrows = '\u2192'.repeat(120);
  if (name === 'huge') {
    // 61 entries in a submenu; 300 nested submenus; 20000 entries at the top.
    const wide = Array.from({ length: 61 }, (_, i) => ({ id: `w${i}`, label: i === 0 ? long : i === 1 ? arrows : `Entry ${i}` }));
    let deep = [{ id: 'bottom', label: 'Bottom' }];
    for (let level = 299; level >= 0; level--) deep = [{ label: `Level ${level}`, submenu: deep }];
    const array = ['checkbox', 'as-array', 'As array', true, true, null, null];
    return [{ label: 'Deep', submenu: deep }, array, { label: 'Wide', submenu: wide }, ...wide,
            ...Array.from({ length: 20000 }, (_, i) => ({ id: `flood${i}`, label: long, submenu: i % 2 ? [] : null }))];
  }
  if (name === 'cube') {
    // 60 submenus of 60 submenus of 60 entries, about 750 KB: the entries are empty but one,
    // "Entry 1.2.3".
    const row = (make) => Array.from({ length: 60 }, (_, i) => make(i));
    return row((a) => ({ label: `Menu ${a}`, submenu: row((b) => ({ label: `Menu ${a}.${b}`,
      submenu: row((c) => (a === 1 && b === 2 && c === 3 ? { id: 'e1.2.3', label: 'Entry 1.2.3' } : {})) })) }));
  }
  return [
    { id: 'first', label: 'First' },
    { type: 'separator', id: 'not-counted', label: 'Separator' },
    ['normal', 'second', 'Second', null, null, null, null],
    { type: 'share', id: 'share-id', label: 'Share room', url: 'https://service.orvo.test/room/abc?from=menu' },
    { type: 'share', id: 'plain-http', label: 'Share over http', url: 'http://service.orvo.test/room/abc' },
    { label: 'More', submenu: [{ id: 'child', label: 'Child' }] },
  ];
}

// Puts hostile frames beside the page (a sandboxed one, and one of an allowed outside host)
// and waits for the sandboxed one's report.
async function hostileFrames() {
  const inner = new Blob([`<script>(${popupFrameProbe.toString()})();<\/script>`], { type: 'text/html' });
  const sandboxed = document.createElement('iframe');
  sandboxed.setAttribute('sandbox', 'allow-scripts');
  sandboxed.src = URL.createObjectURL(inner);
  const embed = document.createElement('iframe');
  embed.src = 'https://www.youtube-nocookie.com/embed/stand-in';
  const answer = new Promise((resolve) => {
    window.addEventListener('message', (e) => { if (e.data && e.data.popupFrame) resolve(e.data.popupFrame); });
  });
  document.body.append(sandboxed, embed);
  return answer;
}

// Opens the named menu (at a point, or at the pointer with at=pointer) once the frames have
// tried theirs; with twice=1 a second menu is asked for when the page command "search"
// arrives (the test sends it once the first menu shows).
async function popupProbe(params) {
  const frames = await hostileFrames();
  report('probe:popup-frames', frames);
  // at=far: a point no window has, as a page's arithmetic may give.
  const points = { pointer: null, far: { x: 1e300, y: -1e300 } };
  const at = params.get('at') in points ? points[params.get('at')] : { x: 40, y: 60 };
  if (params.get('twice')) {
    window.addEventListener('orvo-command', async (event) => {
      if (event.detail !== 'search') return;
      const second = await settle(desktop.menu([{ id: 'second-menu', label: 'Second menu' }], null));
      report('probe:popup-second', second);
    });
  }
  if (params.get('on')) {
    // The menu opens each time the named page command arrives (from its accelerator).
    window.addEventListener('orvo-command', async (event) => {
      if (event.detail !== params.get('on')) return;
      report('probe:popup-open', null);
      report('probe:popup', await settle(desktop.menu(popupMenu(params.get('menu') || 'basic'), at)));
    });
    return new Promise(() => {});
  }
  const first = settle(desktop.menu(popupMenu(params.get('menu') || 'basic'), at));
  report('probe:popup-open', null);
  return first;
}

const settle = (p) => Promise.resolve(p).then((v) => ({ ok: v === undefined ? null : v }), (e) => ({ error: String(e) }));

const probes = {
  // Applies the settings patch the page's query names.
  async patch() {
    const patch = JSON.parse(new URLSearchParams(location.search).get('patch'));
    return settle(desktop.updateSettings(patch));
  },
  // Cast through the real commands: the device list arrives on subscription, and the
  // session commands answer for a room that is not casting.
  async cast() {
    const lists = [];
    const first = new Promise((resolve) => {
      desktop.cast.startDiscovery((devices) => { lists.push(devices); resolve(); });
    });
    const subscribed = await settle(first.then(() => null));
    return {
      subscribed,
      lists,
      send: await settle(desktop.cast.send('{}')),
      tooLarge: await settle(desktop.cast.send('x'.repeat(1048577))),
      connect: await settle(desktop.cast.connect('nope', () => {})),
      disconnect: await settle(desktop.cast.disconnect()),
      stop: await settle(desktop.cast.stopDiscovery()),
    };
  },
  // A Cast session on the device named by ?device=, beside a sandboxed frame and an embed of
  // this origin; the connect result is reported as the text the page got.
  async castConnect() {
    const wanted = new URLSearchParams(location.search).get('device');
    const inner = new Blob([`<script>(${castFrameProbe.toString()})();<\/script>`], { type: 'text/html' });
    const sandboxed = document.createElement('iframe');
    sandboxed.setAttribute('sandbox', 'allow-scripts');
    sandboxed.src = URL.createObjectURL(inner);
    const sandboxedAnswer = new Promise((resolve) => {
      window.addEventListener('message', (e) => { if (e.source === sandboxed.contentWindow) resolve(e.data); });
    });
    const embed = document.createElement('iframe');
    embed.src = '/library?embed=cast';
    const embedLoaded = new Promise((resolve) => embed.addEventListener('load', resolve));
    document.body.append(sandboxed, embed);
    await embedLoaded;
    const embedBridge = typeof embed.contentWindow.orvoDesktop;

    const listed = await new Promise((resolve) => {
      desktop.cast.startDiscovery((devices) => { if (devices.some((d) => d.id === wanted)) resolve(devices); });
    });
    const events = [];
    let ended;
    const closed = new Promise((resolve) => { ended = resolve; });
    const connected = await settle(desktop.cast.connect(wanted, (event) => {
      events.push(event);
      if (event.type === 'closed') ended();
    }));
    const disconnect = await settle(desktop.cast.disconnect());
    await Promise.race([closed, new Promise((r) => setTimeout(r, 20000))]);
    await settle(desktop.cast.stopDiscovery());
    return {
      listed: JSON.stringify(listed),
      connected: connected.ok ? JSON.stringify(connected.ok) : connected,
      disconnect, events, embedBridge, sandboxed: await sandboxedAnswer,
    };
  },
  // Commands called with arguments of the wrong kind, and commands that do not exist.
  async bad() {
    const d = desktop;
    return {
      updateSettings: await settle(d.updateSettings()),
      updateSettingsShape: await settle(d.updateSettings([1, { trayIcon: 'yes' }])),
      floating: await settle(d.floating(42)),
      connect: await settle(d.cast.connect(123, () => {})),
      send: await settle(d.cast.send({ not: 'text' })),
      menu: await settle(d.menu('items')),
      settings: await settle(d.settings()),
    };
  },
  // Start at login switched on, and the settings as the application then holds them.
  async login() {
    return { update: await settle(desktop.updateSettings({ openAtLogin: true })),
             settings: await settle(desktop.settings()) };
  },
  // The floating player: opened for a room (the query's room, else two words), closed,
  // and handed back to this window.
  async 'floating-open'() {
    const roomId = new URLSearchParams(location.search).get('room') || 'two words';
    return withHostileFrames(async () => ({ open: await settle(desktop.floating('open', roomId)) }));
  },
  async 'floating-close'() {
    return withHostileFrames(async () => ({ close: await settle(desktop.floating('close')) }));
  },
  async 'floating-return'() {
    return withHostileFrames(async () => ({ return: await settle(desktop.floating('return')) }));
  },
  async 'floating-bad'() {
    const f = desktop.floating;
    return withHostileFrames(async () => ({
      actionNumber: await settle(f(42)),
      actionNull: await settle(f(null)),
      actionObject: await settle(f({ action: 'open' }, 'x')),
      roomNumber: await settle(f('open', 7)),
      roomObject: await settle(f('open', { id: 'x' })),
      roomList: await settle(f('open', ['x'])),
      unknown: await settle(f('opened', 'x')),
      noRoom: await settle(f('open')),
      emptyRoom: await settle(f('open', '')),
      dotDot: await settle(f('open', '..')),
    }));
  },
  // The page's theme, driven by clicks: a transparent page shows the window's background.
  async theme() {
    for (const el of [document.documentElement, document.body, document.querySelector('header')]) {
      el.style.background = 'transparent';
    }
    return withHostileFrames(async () => {
      window.addEventListener('click', () => {
        document.documentElement.classList.toggle('dark');
        report('theme', document.documentElement.classList.contains('dark'));
      });
      return null;
    });
  },
  // The page's theme switching by itself every second, for a window that must keep the focus.
  async 'theme-cycle'() {
    return withHostileFrames(async () => {
      setInterval(() => document.documentElement.classList.toggle('dark'), 1000);
      return null;
    });
  },
  // Cinema: entered, left after a click, entered again after the next.
  async cinema() {
    return withHostileFrames(async () => {
      const entered = await settle(desktop.cinema(true));
      clicks().then(async () => {
        report('cinema', { left: await settle(desktop.cinema(false)) });
        await clicks();
        report('cinema', { again: await settle(desktop.cinema(true)) });
      });
      return { entered };
    });
  },
  // A page that finds the window already fullscreen: its cinema(true) does not switch, so
  // its cinema(false) has nothing to undo.
  async 'cinema-again'() {
    return withHostileFrames(async () => ({
      enter: await settle(desktop.cinema(true)),
      leave: await settle(desktop.cinema(false)),
    }));
  },
  // The whole page is a drag region: a press moves the window, a double click maximizes it.
  async 'drag-everywhere'() {
    document.body.classList.add('desktop-drag');
    document.body.style.minHeight = '100vh';
    return withHostileFrames(async () => null);
  },
  // What the page can see of the bridge and of the framework.
  async bridge() {
    const members = desktop ? Object.keys(desktop) : null;
    let settings = null;
    try { settings = await desktop.settings(); } catch (e) { settings = { error: String(e) }; }
    return { members, frozen: desktop ? Object.isFrozen(desktop) : null, settings,
             webkitHandlers: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvo) };
  },
  popup() { return popupProbe(new URLSearchParams(location.search)); },
  // A frame on another origin (a sandboxed document has an opaque one) tries every way it
  // has to reach the application, and tells this page what it got.
  async frame() {
    const inner = new Blob([`<script>(${frameProbe.toString()})();<\/script>`], { type: 'text/html' });
    const frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-scripts');
    frame.src = URL.createObjectURL(inner);
    const answer = new Promise((resolve) => {
      window.addEventListener('message', (e) => { if (e.source === frame.contentWindow) resolve(e.data); });
    });
    document.body.append(frame);
    report('probe:inner', await answer);
    return { started: true };
  },
};

// On a page opened with ?updates=<mode>, every update state the page receives is reported
// with its place in the order. "watch" only reports; "check" asks for a check once the first
// state is in; "install" also installs the update that check offers; "install-check" asks
// for another check while the download runs. Beside the page sit a sandboxed frame that
// tries the update command itself, a frame of another origin and an allowed embed.
function followUpdates(mode) {
  let n = 0;
  let checked = false, installed = false, checkedWhileDownloading = false;
  const seen = new Set();
  const ask = (kind, p) => settle(p).then((r) => report(kind, r));
  const onState = (state) => {
    if (!state || seen.has(state)) return;
    seen.add(state);
    report('update', { n: n++, state, latest: desktop.updateState() === state });
    if (mode !== 'watch' && !checked) { checked = true; ask('update:check', desktop.checkUpdate()); }
    if (mode.startsWith('install') && state.status === 'available' && !installed) {
      installed = true;
      ask('update:install', desktop.installUpdate());
    }
    if (mode === 'install-check' && state.status === 'downloading' && !checkedWhileDownloading) {
      checkedWhileDownloading = true;
      ask('update:check-while-downloading', desktop.checkUpdate());
    }
  };
  window.addEventListener('orvo-update', (event) => onState(event.detail));
  onState(desktop.updateState());  // a state that arrived before this script ran

  const inner = new Blob([`<script>(${frameProbe.toString()})('desktop_update', '{"action":"check"}');<\/script>`],
                         { type: 'text/html' });
  const sandboxed = document.createElement('iframe');
  sandboxed.setAttribute('sandbox', 'allow-scripts');
  sandboxed.src = URL.createObjectURL(inner);
  window.addEventListener('message', (e) => {
    if (e.source === sandboxed.contentWindow) report('update:frame', e.data);
  });
  const other = document.createElement('iframe');
  other.src = 'http://127.0.0.1:3018/library?frame=other-origin';
  const embed = document.createElement('iframe');
  embed.src = 'https://www.youtube-nocookie.com/embed/orvo';
  document.body.append(sandboxed, other, embed);
}

// The floating player offers its way back: a button in its bottom-left corner.
if (desktop && navigator.userAgent.indexOf('OrvoFloating') >= 0) {
  const back = document.createElement('button');
  back.id = 'return';
  back.textContent = 'Back to Orvo';
  back.style.cssText = 'position:fixed;left:0;bottom:0;width:160px;height:48px';
  back.addEventListener('click', () => {
    desktop.floating('return').then((v) => report('floating:return', { ok: v === undefined ? null : v }),
                                    (e) => report('floating:return', { error: String(e) }));
  });
  document.body.append(back);
  // And cinema, switched on and off by a button in its bottom-right corner.
  let cinema = false;
  const wide = document.createElement('button');
  wide.id = 'cinema';
  wide.textContent = 'Cinema';
  wide.style.cssText = 'position:fixed;right:0;bottom:0;width:160px;height:48px';
  wide.addEventListener('click', () => {
    cinema = !cinema;
    settle(desktop.cinema(cinema)).then((r) => report('floating:cinema', { on: cinema, result: r }));
  });
  document.body.append(wide);
}

show();
reportNowPlaying();
const updatesMode = new URLSearchParams(location.search).get('updates');
if (desktop && updatesMode) followUpdates(updatesMode);
const probe = new URLSearchParams(location.search).get('probe');
if (probe && probes[probe]) {
  probes[probe]().then((r) => report(`probe:${probe}`, r), (e) => report(`probe:${probe}`, { error: String(e) }));
} else {
  report('loaded', { desktop: !!desktop });
}
