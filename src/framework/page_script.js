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
  if (armed) {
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
    var send = function (text) {
      if (ready) toPrivate('orvo-ipc-request', text);
      else queued.push(text);
    };
    var replacer = function (key, value) {
      if (value !== null && typeof value === 'object' && typeof value[serializeKey] === 'function') {
        return value[serializeKey]();
      }
      return value;
    };
    listen.call(doc, 'orvo-ipc-ready', function () {
      if (ready) return;
      ready = true;
      var waiting = queued;
      queued = [];
      for (var i = 0; i < waiting.length; i++) toPrivate('orvo-ipc-request', waiting[i]);
    });
    listen.call(doc, 'orvo-ipc-reply', function (event) {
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
    });
    listen.call(doc, 'orvo-ipc-deliveries', function (event) {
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
    });
    toPrivate('orvo-ipc-ping', '');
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
