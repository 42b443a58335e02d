// The page side of a channel from the application, shared by the scripts that take channels
// and appended to each of them when it is built into the program. It uses what the script it
// joins has taken: `ipc`, `later`, `MapCtor` and `defineProperty`.

// A stream from the application, delivered to onmessage in index order whatever order the
// deliveries arrive in. It ends at the end marker's index, once everything before it arrived.
function makeChannel(onmessage) {
  var next = 0;
  var early = new MapCtor();
  var endIndex = null;
  var closed = false;
  var id;
  var channel = {
    onmessage: typeof onmessage === 'function' ? onmessage : function () {}
  };
  var reference = function () { return ipc.channelReference(id); };
  defineProperty(channel, 'id', { get: function () { return id; } });
  defineProperty(channel, 'toJSON', { value: reference });
  defineProperty(channel, ipc.serializeKey, { value: reference });

  function close() {
    closed = true;
    early.clear();
    ipc.unregisterCallback(id);
  }
  function hand(message) {
    var handler = channel.onmessage;
    try {
      if (typeof handler === 'function') handler.call(channel, message);
    } catch (e) {
      later(function () { throw e; });
    }
  }
  id = ipc.registerCallback(function (delivery) {
    if (closed || delivery === null || typeof delivery !== 'object') return;
    var index = delivery.index;
    if (typeof index !== 'number') return;
    if (delivery.end === true) {
      if (index <= next) close();
      else endIndex = index;
      return;
    }
    if (index < next) return;  // already delivered
    if (index > next) {
      early.set(index, delivery.message);
      return;
    }
    next += 1;
    hand(delivery.message);
    while (!closed && early.has(next)) {
      var message = early.get(next);
      early.delete(next);
      next += 1;
      hand(message);
    }
    if (!closed && endIndex !== null && next >= endIndex) close();
  });
  return channel;
}
