// The framework's half of every window's document-start script. It runs in the top frame
// only, before the page's own scripts. @TOKEN@ is this window's secret, @ORIGINS@ the origins
// some grant names. Only a top document on one of those origins learns the token, so a
// foreign page a window may show can never post a command that passes the token check.
(function () {
  'use strict';
  var ipc;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.orvo;
  if (port && window.top === window && @ORIGINS@.indexOf(window.location.origin) >= 0) {
    var token = '@TOKEN@';
    var post = port.postMessage.bind(port);
    var stringify = JSON.stringify;
    var parse = JSON.parse;
    var serializeKey = Symbol('orvo-serialize');
    var callbacks = new Map();
    var nextId = 1;
    var polling = false;
    var replacer = function (key, value) {
      if (value !== null && typeof value === 'object' && typeof value[serializeKey] === 'function') {
        return value[serializeKey]();
      }
      return value;
    };
    var send = function (message) {
      return post(stringify(message)).then(function (text) {
        var reply = parse(text);
        if (reply.ok) return reply.value;
        throw reply.error;
      });
    };
    var poll = function () {
      if (polling) return;
      polling = true;
      send({ kind: 'poll', token: token }).then(function (deliveries) {
        polling = false;
        for (var i = 0; i < deliveries.length; i++) {
          var d = deliveries[i];
          var cb = callbacks.get(d.id);
          if (!cb) continue;
          var payload = d.end ? { index: d.index, end: true } : { index: d.index, message: d.message };
          try {
            cb(payload);
          } catch (e) {
            Promise.resolve().then(function () { throw e; });
          }
        }
        if (callbacks.size > 0) poll();
      }, function () {
        polling = false;
      });
    };
    ipc = Object.freeze({
      invoke: function (name, args) {
        var text;
        try {
          text = stringify(args === undefined ? {} : args, replacer);
        } catch (e) {
          return Promise.reject(String(e));
        }
        return send({ kind: 'invoke', token: token, name: String(name), args: text });
      },
      registerCallback: function (fn) {
        var id = nextId++;
        callbacks.set(id, fn);
        poll();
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
