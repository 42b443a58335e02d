'use strict';
// The page side of the player windows: window.orvoDesktop and the listeners behind it.
// This text is the body of a function that receives the framework's page-side `ipc` (invoke,
// callback registry, channel references); `ipc` is undefined where commands cannot be called.

// Taken before any page script runs, so a page that replaces globals later cannot bend them.
var global = window;
var defineProperty = Object.defineProperty;
var freeze = Object.freeze;
var stringify = JSON.stringify;
var resolveWith = Promise.resolve.bind(Promise);
var URLCtor = URL;
var MapCtor = Map;
var CustomEventCtor = CustomEvent;
var MutationObserverCtor = MutationObserver;
var dispatch = EventTarget.prototype.dispatchEvent;
var listen = EventTarget.prototype.addEventListener;
var later = typeof queueMicrotask === 'function'
  ? queueMicrotask.bind(global)
  : function (fn) { resolveWith().then(fn); };

var TRUSTED_ORIGIN = '@ORVO_TRUSTED_ORIGIN@';
var VERSION = '@ORVO_VERSION@';
var RELEASE_NOTES = [
  '### Features',
  '',
  '- Links to other sites open in your web browser.',
  '- Drag the player window by its title area; double-click it to maximize.',
  '- The window follows the light or dark theme of the page.',
  '',
  '### Fixes',
  '',
  '- Player commands sent before the window opens are no longer lost.',
  '- Reconnecting after a page reload no longer repeats old launcher requests.'
].join('\n');
var NO_ROOM = 'Join a room in Orvo first.';
var COULD_NOT = 'Orvo could not complete that action.';

var inScope = ipc !== undefined && ipc !== null && global.top === global &&
  global.location.origin === TRUSTED_ORIGIN;

function call(name, args) {
  return ipc.invoke(name, args);
}

// Commands the bridge makes on its own: results ignored, failures swallowed.
function quiet(name, args) {
  try {
    var p = ipc.invoke(name, args);
    if (p && typeof p.then === 'function') p.then(undefined, function () {});
  } catch (e) {
    // nothing reaches the page
  }
}

function orNull(value) {
  return value === undefined ? null : value;
}

// A link target that belongs in the system browser: a web or mail address on another origin.
function outsideTarget(text) {
  if (text === undefined || text === null) return null;
  text = String(text);
  if (text === '') return null;
  var url;
  try {
    url = new URLCtor(text, global.location.href);
  } catch (e) {
    return null;
  }
  if (url.origin === global.location.origin) return null;
  if (url.protocol !== 'http:' && url.protocol !== 'https:' && url.protocol !== 'mailto:') {
    return null;
  }
  return url.href;
}

function elementOf(target) {
  if (!target) return null;
  if (target.nodeType === 1) return target;
  return target.parentElement || null;
}

function isDragRegion(target) {
  var el = elementOf(target);
  if (!el || typeof el.closest !== 'function') return false;
  return el.closest('.desktop-drag') !== null &&
    el.closest('a,button,form,input,label,nav,[role="menu"]') === null;
}

function setUp() {
  var platform = String(global.navigator.platform);
  // The floating player's user agent carries this marker; every other page is "main". The
  // title bar, idle reporting and double-press maximizing of Windows are not part of this
  // platform's bridge.
  var isMain = String(global.navigator.userAgent).indexOf('OrvoFloating') < 0;
  var lastUpdateState = null;
  var launcherHandler = null;
  var cinemaEntered = false;
  var cinemaQueue = resolveWith();
  var lastTheme = '';

  function reply(id, value) {
    var text;
    try {
      text = stringify(value);
    } catch (e) {
      text = undefined;
    }
    // A reply the application could not read would leave the request unanswered.
    if (text === undefined) value = { error: COULD_NOT };
    quiet('launcher_reply', { id: id, reply: value });
  }

  function onLauncherMessage(message) {
    var id = message !== null && typeof message === 'object' ? message.id : undefined;
    var value;
    try {
      var handler = launcherHandler;
      value = handler ? handler(message) : null;
    } catch (e) {
      reply(id, { error: COULD_NOT });
      return;
    }
    if (value === null || value === undefined) value = { error: NO_ROOM };
    var waited;
    try {
      waited = resolveWith(value);
    } catch (e) {
      reply(id, { error: COULD_NOT });
      return;
    }
    waited.then(function (result) {
      reply(id, result === null || result === undefined ? { error: COULD_NOT } : result);
    }, function () {
      reply(id, { error: COULD_NOT });
    });
  }

  function launcherSetUp() {
    var channel = makeChannel(onLauncherMessage);
    quiet('launcher_connect', { channel: channel });
    return function onLauncherRequest(handler) {
      launcherHandler = handler;
      return function () {
        if (launcherHandler === handler) launcherHandler = null;
      };
    };
  }

  // One cinema change at a time, so a second call sees what the first one did.
  function cinema(on) {
    var step = function () {
      if (on && !cinemaEntered) {
        return call('window_action', { action: 'enter-cinema' }).then(function (entered) {
          cinemaEntered = entered === true;
        });
      }
      if (!on && cinemaEntered) {
        return call('window_action', { action: 'exit-cinema' }).then(function () {
          cinemaEntered = false;
        });
      }
      return undefined;
    };
    var result = cinemaQueue.then(step).then(function () { return undefined; });
    cinemaQueue = result.then(undefined, function () {});
    return result;
  }

  var desktop = {};
  desktop.version = VERSION;
  desktop.releaseNotes = RELEASE_NOTES;
  desktop.platform = platform;
  if (platform.indexOf('Win') !== 0) desktop.onLauncherRequest = launcherSetUp();
  desktop.updateState = function () { return lastUpdateState; };
  desktop.checkUpdate = function () { return call('desktop_update', { action: 'check' }); };
  desktop.installUpdate = function () { return call('desktop_update', { action: 'install' }); };
  desktop.menu = function (items, at) { return call('popup_menu', { items: items, at: orNull(at) }); };
  desktop.settings = function () { return call('settings', {}); };
  desktop.updateSettings = function (patch) { return call('update_settings', { patch: patch }); };
  desktop.openAccessibilitySettings = function () { return call('accessibility', {}); };
  desktop.nowPlaying = function (state) { quiet('now_playing', { state: state }); };
  desktop.floating = function (action, roomId) {
    return call('floating', { action: action, roomId: orNull(roomId) });
  };
  desktop.cinema = cinema;
  desktop.cast = freeze({
    startDiscovery: function (callback) {
      return call('cast_devices', { onDevices: makeChannel(callback) });
    },
    stopDiscovery: function () { return call('cast_stop_discovery', {}); },
    connect: function (deviceId, callback) {
      return call('cast_connect', { deviceId: deviceId, onEvent: makeChannel(callback) });
    },
    send: function (message) { return call('cast_send', { message: message }); },
    disconnect: function () { return call('cast_disconnect', {}); }
  });
  defineProperty(global, 'orvoDesktop', {
    value: freeze(desktop),
    writable: false,
    enumerable: false,
    configurable: false
  });

  if (isMain) {
    var updates = makeChannel(function (state) {
      var frozen = freeze(state);
      lastUpdateState = frozen;
      dispatch.call(global, new CustomEventCtor('orvo-update', { detail: frozen }));
    });
    quiet('desktop_update', { action: 'connect', onState: updates });
  }

  function onClick(event) {
    if (event.button !== 0) return;
    var el = elementOf(event.target);
    var anchor = el && typeof el.closest === 'function' ? el.closest('a') : null;
    if (!anchor || !anchor.hasAttribute('href') || anchor.hasAttribute('download')) return;
    var target = outsideTarget(anchor.getAttribute('href'));
    if (target === null) return;
    event.preventDefault();
    quiet('open_external', { url: target });
  }

  var originalOpen = global.open;
  global.open = function open(url) {
    var target = outsideTarget(url);
    if (target !== null) {
      quiet('open_external', { url: target });
      return null;
    }
    return originalOpen.apply(global, arguments);
  };

  function onMouseDown(event) {
    if (event.button === 0 && event.detail === 1 && isDragRegion(event.target)) {
      quiet('window_action', { action: 'drag' });
    }
  }
  function onDoubleClick(event) {
    if (event.button === 0 && isDragRegion(event.target)) {
      quiet('window_action', { action: 'toggle-maximize' });
    }
  }

  function reportTheme() {
    var root = global.document.documentElement;
    var current = root && root.classList.contains('dark') ? 'dark' : 'light';
    if (current === lastTheme) return;
    lastTheme = current;
    quiet('window_theme', { dark: current === 'dark' });
  }
  var themeObserver = new MutationObserverCtor(reportTheme);
  var loadedOnce = false;
  function watchTheme() {
    loadedOnce = true;
    var root = global.document.documentElement;
    if (!root) return;
    themeObserver.disconnect();
    themeObserver.observe(root, { attributes: true, attributeFilter: ['class'] });
    reportTheme();
  }

  // Opening the document again (document.open, or document.write after load) takes every
  // listener off the window and the document and gives the document a new root: arm them
  // again once it has. Adding a listener that is already there changes nothing.
  function arm() {
    listen.call(global, 'click', onClick, true);
    listen.call(global.document, 'mousedown', onMouseDown, true);
    if (isMain) listen.call(global.document, 'dblclick', onDoubleClick, true);
  }
  arm();
  new MutationObserverCtor(function () {
    arm();
    if (loadedOnce) watchTheme();
  }).observe(global.document, { childList: true });
  listen.call(global.document, 'DOMContentLoaded', watchTheme, { once: true });
}

if (inScope) setUp();

// makeChannel comes from page_channel.js, appended when the script is built in.
