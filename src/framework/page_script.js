// The framework's page-side half of every window's document-start script. It runs in the
// top frame only, before the page's own scripts, and gives the window's init script (the
// innermost function) the internal `ipc`: invoke, the callback registry and channel
// references. It holds no secret: requests go as events on the document to the framework's
// private script, which alone can reach the application, and it arms itself on the same
// origins and paths as that script.
(function () {
  'use strict';
  var ipc;
  var origins = ['@ORVO_TRUSTED_ORIGIN@'];
  var excluded = @ORVO_SERVICE_PATHS@;
  var armed = window.top === window && origins.indexOf(window.location.origin) >= 0;
  var path = window.location.pathname;
  for (var i = 0; armed && i < excluded.length; i++) {
    if (path === excluded[i] || path.indexOf(excluded[i] + '/') === 0) armed = false;
  }
  // WebKit runs this again when a document opened again gets a new root element, in the same
  // window: the ipc made the first time stays, and arms itself again (see below). The mark is
  // set before any page script runs and cannot be taken away.
  var again = armed && Object.prototype.hasOwnProperty.call(window, 'orvoPageArmed');
  if (again) return;
  if (armed) {
    Object.defineProperty(window, 'orvoPageArmed', { value: true });
    var doc = document;
    var stringify = JSON.stringify;
    var parse = JSON.parse;
    var PromiseCtor = Promise;
    var MapCtor = Map;
    var EventCtor = CustomEvent;
    var listen = EventTarget.prototype.addEventListener;
    var dispatch = EventTarget.prototype.dispatchEvent;
    var serializeKey = Symbol('orvo-serialize');
    var callbacks = new MapCtor();
    var pending = new MapCtor();
    var nextCallback = 1;
    var nextRequest = 1;
    var ready = false;
    var queued = [];
    var toPrivate = function (type, detail) {
      dispatch.call(doc, new EventCtor(type, { detail: detail }));
    };
    var heard = false;
    var listening = function () {
      heard = false;
      toPrivate('orvo-ipc-ping', '');
      return heard;
    };
    var send = function (text) {
      if (ready && !listening()) arm();
      if (ready) toPrivate('orvo-ipc-request', text);
      else queued.push(text);
    };
    var replacer = function (key, value) {
      if (value !== null && typeof value === 'object' && typeof value[serializeKey] === 'function') {
        return value[serializeKey]();
      }
      return value;
    };
    var onReady = function () {
      heard = true;
      if (ready) return;
      ready = true;
      var waiting = queued;
      queued = [];
      for (var i = 0; i < waiting.length; i++) toPrivate('orvo-ipc-request', waiting[i]);
    };
    var onReply = function (event) {
      var answer;
      try {
        answer = parse(String(event.detail));
      } catch (e) {
        return;
      }
      var waiter = pending.get(answer.id);
      if (!waiter) return;
      pending.delete(answer.id);
      var reply = answer.reply;
      if (reply !== null && typeof reply === 'object' && reply.ok === true) waiter.resolve(reply.value);
      else waiter.reject(reply !== null && typeof reply === 'object' ? reply.error : reply);
    };
    var onDeliveries = function (event) {
      var batch;
      try {
        batch = parse(String(event.detail));
      } catch (e) {
        return;
      }
      var deliveries = batch !== null && typeof batch === 'object' ? batch.value : null;
      if (!Array.isArray(deliveries)) return;
      for (var i = 0; i < deliveries.length; i++) {
        var d = deliveries[i];
        var cb = callbacks.get(d.id);
        if (!cb) continue;
        var payload = d.end ? { index: d.index, end: true } : { index: d.index, message: d.message };
        try {
          cb(payload);
        } catch (e) {
          PromiseCtor.resolve().then(function () { throw e; });
        }
      }
    };
    // Arms this side (again): requests wait until the private side answers the ping, which
    // it does at once while it listens, or when it arms itself again after an open.
    var arm = function () {
      listen.call(doc, 'orvo-ipc-ready', onReady);
      listen.call(doc, 'orvo-ipc-reply', onReply);
      listen.call(doc, 'orvo-ipc-deliveries', onDeliveries);
      ready = false;
      toPrivate('orvo-ipc-ping', '');
    };
    arm();
    // Opening the document again (document.open, or document.write after load) takes every
    // listener off it, on both sides. The observer arms this side again once the open is
    // over; a request made before then (a script the write runs, say) finds the private side
    // deaf to the ping that precedes it and waits for that side to arm itself again.
    new MutationObserver(arm).observe(doc, { childList: true });
    ipc = Object.freeze({
      invoke: function (name, args) {
        var text;
        try {
          text = stringify(args === undefined ? {} : args, replacer);
        } catch (e) {
          return PromiseCtor.reject(String(e));
        }
        if (typeof text !== 'string') text = '{}';
        var id = nextRequest++;
        return new PromiseCtor(function (resolve, reject) {
          pending.set(id, { resolve: resolve, reject: reject });
          send(id + ':' + stringify({ name: String(name), args: text }));
        });
      },
      registerCallback: function (fn) {
        var id = nextCallback++;
        callbacks.set(id, fn);
        return id;
      },
      unregisterCallback: function (id) {
        callbacks.delete(id);
      },
      channelReference: function (id) {
        return '__ORVO_CHANNEL__:' + id;
      },
      serializeKey: serializeKey
    });
  }
  (function (ipc) {
@INIT@
  })(ipc);
})();
