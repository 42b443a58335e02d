'use strict';
// The popover's page: draws the tray feed into the page's controls and turns clicks, the
// volume slider and size changes into the tray commands. This text is the body of a function
// that receives the framework's page-side `ipc`; `ipc` is undefined where commands cannot be
// called.

var TRAY_ORIGIN = '@ORVO_TRUSTED_ORIGIN@';
var TRAY_PATH = '/tray.html';
var THUMB_HOST = 'i.ytimg.com';
var PLACEHOLDER = "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='200' " +
  "height='200' viewBox='0 0 200 200'%3E%3Crect width='200' height='200' rx='24' " +
  "fill='%2316161c'/%3E%3Ccircle cx='100' cy='100' r='72' fill='%231f1f27'/%3E%3Ccircle " +
  "cx='100' cy='100' r='52' fill='%232a2a34'/%3E%3Ccircle cx='100' cy='100' r='18' " +
  "fill='%23141418'/%3E%3Ccircle cx='100' cy='100' r='6' fill='%23c7c7d1'/%3E%3Cpath " +
  "d='M100 28 A72 72 0 0 1 172 100' stroke='%233a3a46' stroke-width='6' " +
  "stroke-linecap='round' fill='none'/%3E%3C/svg%3E";

var later = function (fn) { Promise.resolve().then(fn); };
var MapCtor = Map;
var defineProperty = Object.defineProperty;

function quiet(name, args) {
  try {
    var p = ipc.invoke(name, args);
    if (p && typeof p.then === 'function') p.then(undefined, function () {});
  } catch (e) {
    // the page ignores every answer
  }
}

// Through the attribute: the play, pause and volume icons are SVG elements, which have no
// `hidden` property (assigning one only adds a script field), and the markup's [hidden] rule
// follows the attribute.
function setHidden(el, hidden) {
  el.toggleAttribute('hidden', !!hidden);
}

function need(id) {
  var el = document.getElementById(id);
  if (!el) throw new Error('Missing tray control ' + id);
  return el;
}

var THUMB = /^https:\/\/([^/?#]+)\/(vi|vi_webp)\/([A-Za-z0-9_-]+)\/([^/?#]+)(\?[^#]*)?$/;

function thumbnailName(url) {
  var m = THUMB.exec(url);
  if (!m || m[1].toLowerCase() !== THUMB_HOST) return null;
  return { dir: m[2], name: m[4] };
}

function plainSource(key) {
  var s = key.trim();
  return s === '' ? PLACEHOLDER : s;
}

function webpVariant(key) {
  var url = plainSource(key);
  var t = thumbnailName(url);
  if (t && t.dir === 'vi' && t.name === 'hqdefault.jpg') {
    url = url.replace('hqdefault.jpg', 'mqdefault.jpg');
    t = thumbnailName(url);
  }
  if (!t || t.dir !== 'vi' || t.name !== 'mqdefault.jpg') return null;
  return url.replace('/vi/', '/vi_webp/').replace('mqdefault.jpg', 'mqdefault.webp');
}

function makeCover() {
  var img = need('cover');
  var lastKey = null;
  var preferred = null;
  var fallback = null;
  function useFallback() {
    preferred = null;
    img.src = fallback;
  }
  img.addEventListener('error', function () {
    if (preferred !== null && img.src === preferred) useFallback();
  });
  img.addEventListener('load', function () {
    if (preferred !== null && img.naturalWidth === 120 && img.naturalHeight === 90) {
      if (img.src === preferred) useFallback();
      return;
    }
    img.classList.remove('opacity-0');
  });
  return function set(u) {
    var key = typeof u === 'string' ? u : '';
    if (key === lastKey) return;
    lastKey = key;
    preferred = webpVariant(key);
    fallback = plainSource(key);
    img.classList.add('opacity-0');
    img.src = preferred !== null ? preferred : fallback;
  };
}

function setup() {
  var main = document.querySelector('main');
  if (!main) return;
  var playback = need('playback');
  var skip = need('skip');
  var mute = need('mute');
  var volume = need('volume');
  var setCover = makeCover();
  var bar = need('position').parentElement;

  function showVolume(s) {
    volume.value = String(s);
    volume.setAttribute('aria-valuetext', s + ' percent');
    need('volume-fill').style.clipPath = 'inset(0 ' + (100 - s) + '% 0 0)';
    var label = s === 0 ? 'Unmute' : 'Mute';
    mute.title = label;
    mute.setAttribute('aria-label', label);
    setHidden(need('muted'), s !== 0);
    setHidden(need('audible'), s === 0);
  }

  function onEvent(event) {
    var data = event.data;
    if (event.kind === 'progress') {
      need('elapsed').textContent = data.elapsed;
      need('duration').textContent = data.duration;
      need('position').style.transform = 'scaleX(' + data.fraction + ')';
      if (bar) {
        bar.setAttribute('aria-valuenow', String(data.seconds));
        bar.setAttribute('aria-valuemax', String(data.total));
      }
      return;
    }
    var o = data;
    setHidden(need('track'), o === null);
    setHidden(need('empty'), o !== null);
    if (o === null) return;
    need('title').textContent = o.title;
    need('artist').textContent =
      typeof o.publisher === 'string' && o.publisher !== '' ? o.publisher : o.roomName;
    setCover(o.thumbnailUrl);
    setHidden(need('progress'), !(o.durationMs > 0));
    playback.disabled = !o.canPlay;
    var action = o.isPlaying ? 'Pause' : 'Play';
    playback.title = action;
    playback.setAttribute('aria-label', action);
    setHidden(need('play'), !!o.isPlaying);
    setHidden(need('pause'), !o.isPlaying);
    skip.disabled = !o.canSkip;
    var hint = o.canSkip ? 'Skip' : 'Skipping is off in this room';
    skip.setAttribute('aria-label', hint);
    need('skip-hint').title = hint;
    showVolume(o.volume);
  }

  var channel = makeChannel(onEvent);

  main.addEventListener('click', function (e) {
    var target = e.target;
    if (!(target instanceof Element)) return;
    var button = target.closest('button:enabled');
    if (!button) return;
    var command = button.getAttribute('data-command');
    if (command) quiet('tray_command', { command: command });
  });

  volume.addEventListener('input', function () {
    showVolume(Number(volume.value));
    quiet('tray_command', { command: 'volume:' + volume.value });
  });

  var lastHeight = 0;
  new ResizeObserver(function () {
    var h = Math.ceil(main.getBoundingClientRect().height);
    if (h !== lastHeight) {
      lastHeight = h;
      quiet('tray_resize', { height: h });
    }
  }).observe(main);

  quiet('tray_state', { onState: channel });
}

if (ipc !== undefined && ipc !== null && window.top === window &&
    window.location.origin === TRAY_ORIGIN && window.location.pathname === TRAY_PATH) {
  document.addEventListener('DOMContentLoaded', setup, { once: true });
}

// makeChannel comes from page_channel.js, appended when the script is built in.
