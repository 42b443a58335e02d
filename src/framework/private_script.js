// The framework's private half of every window's document-start script. It runs in the top
// frame only, in a script world of its own: neither the page nor any frame can see its
// variables or the message handler, which exists in this world alone. The page-side script
// talks to it through events on the document whose details are strings. Only a document on
// an origin some grant names, and not under one of the paths on it that are not pages of
// the application, is armed.
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.orvo;
  if (!port || window.top !== window) return;
  var origins = ['@ORVO_TRUSTED_ORIGIN@'];
  var excluded = @ORVO_SERVICE_PATHS@;
  var path = window.location.pathname;
  if (origins.indexOf(window.location.origin) < 0) return;
  for (var i = 0; i < excluded.length; i++) {
    var prefix = excluded[i];
    if (path === prefix || path.indexOf(prefix + '/') === 0) return;
  }
  // WebKit runs the document-start scripts again when a document opened again (document.open,
  // document.write after load) gets a new root element, in the same window and world. The
  // side that armed itself first stays, with its token and channels, and arms itself again.
  if (window.orvoPrivateArmed) return;
  Object.defineProperty(window, 'orvoPrivateArmed', { value: true });
  var MAX = @MAX@;
  var doc = document;
  var post = port.postMessage.bind(port);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var listen = EventTarget.prototype.addEventListener;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var Event = CustomEvent;
  var prefix = null;  // the envelope's opening, token included, once the document has one
  var waiting = [];

  var toPage = function (type, detail) {
    dispatch.call(doc, new Event(type, { detail: detail }));
  };
  var answer = function (id, replyText) {
    toPage('orvo-ipc-reply', '{"id":' + id + ',"reply":' + replyText + '}');
  };
  var refuse = function (id, text) {
    answer(id, stringify({ ok: false, error: text }));
  };
  var forward = function (request) {
    post(prefix + '"kind":"invoke","name":' + stringify(request.name) + ',"args":' +
         stringify(request.args) + '}').then(function (text) {
      answer(request.id, text);
    }, function () {
      refuse(request.id, 'the application did not answer');
    });
  };
  var poll = function () {
    post(prefix + '"kind":"poll"}').then(function (text) {
      toPage('orvo-ipc-deliveries', text);
      poll();
    }, function () {});
  };

  // A request is "<id>:" and the JSON text of {name, args}; the length is checked before the
  // text is read, so an oversized one costs nothing but its refusal.
  var onRequest = function (event) {
    var text = event.detail;
    if (typeof text !== 'string') return;
    var colon = text.indexOf(':');
    if (colon < 1 || colon > 15) return;
    var id = Number(text.slice(0, colon));
    if (!(id >= 1) || id % 1 !== 0) return;
    if (text.length > MAX) {
      refuse(id, 'the arguments of this command are too large');
      return;
    }
    var request;
    try {
      request = parse(text.slice(colon + 1));
    } catch (e) {
      return;
    }
    if (request === null || typeof request !== 'object' || typeof request.name !== 'string' ||
        typeof request.args !== 'string') {
      return;
    }
    request = { id: id, name: request.name, args: request.args };
    if (prefix === null) waiting.push(request);
    else forward(request);
  };
  var onPing = function () {
    toPage('orvo-ipc-ready', '');
  };
  // Adding a listener that is already there changes nothing, so arming again is harmless.
  var arm = function () {
    listen.call(doc, 'orvo-ipc-request', onRequest);
    listen.call(doc, 'orvo-ipc-ping', onPing);
    toPage('orvo-ipc-ready', '');
  };
  arm();
  // Opening the document again (document.open, or document.write once it has loaded) takes
  // every listener off it and its children with them; the children going is the sign to
  // listen again. Observers stay through an open.
  new MutationObserver(arm).observe(doc, { childList: true });

  post('{"kind":"hello"}').then(function (text) {
    var reply = parse(text);
    if (!reply.ok || typeof reply.value !== 'string') return;
    prefix = '{"token":"' + reply.value + '",';
    var queued = waiting;
    waiting = [];
    for (var i = 0; i < queued.length; i++) forward(queued[i]);
    poll();
  }, function () {});
})();
