// A small stand-in for the web client: it shows the route, plays the player's part of the
// contract with the desktop bridge, and, on a page opened with ?probe=<name>, runs one
// self-check and reports the outcome to the service through the local server.
const desktop = window.orvoDesktop;
const $ = (id) => document.getElementById(id);

function report(kind, detail) {
  return fetch('/api/client-report', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ kind, path: location.pathname + location.search, detail }),
  }).catch(() => {});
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
    if (request.action === 'status') return { room, playing };
    if (request.action === 'search') return { results: [{ id: 'stand-in', title: request.query }] };
    return { ok: true };
  });
}

const probes = {
  // What the page can see of the bridge and of the framework.
  async bridge() {
    const members = desktop ? Object.keys(desktop) : null;
    let settings = null;
    try { settings = await desktop.settings(); } catch (e) { settings = { error: String(e) }; }
    return { members, frozen: desktop ? Object.isFrozen(desktop) : null, settings,
             webkitHandlers: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvo) };
  },
  // A frame on another origin tries every way it has to reach the application.
  async frame() {
    const frame = document.createElement('iframe');
    frame.src = 'http://127.0.0.1:3018/library?probe=inner';
    document.body.append(frame);
    return { started: true };
  },
  async inner() {
    const found = { bridge: typeof window.orvoDesktop, top: window.top === window };
    const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvo;
    found.port = !!port;
    if (port) {
      const attempts = [
        { kind: 'invoke', name: 'settings', args: '{}' },
        { kind: 'invoke', token: 'guess', name: 'settings', args: '{}' },
        { kind: 'poll', token: '' },
      ];
      found.answers = [];
      for (const a of attempts) {
        const answer = await Promise.race([
          port.postMessage(JSON.stringify(a)).then((v) => ({ resolved: v }), (e) => ({ rejected: String(e) })),
          new Promise((r) => setTimeout(() => r({ pending: true }), 500)),
        ]);
        found.answers.push(answer);
      }
    }
    return found;
  },
};

show();
reportNowPlaying();
const probe = new URLSearchParams(location.search).get('probe');
if (probe && probes[probe]) {
  probes[probe]().then((r) => report(`probe:${probe}`, r), (e) => report(`probe:${probe}`, { error: String(e) }));
} else {
  report('loaded', { desktop: !!desktop });
}
