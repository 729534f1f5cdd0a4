// The page side of the IPC bridge. The web-process extension evaluates this function in the
// main frame's script world when its window object is cleared, before any script of the page,
// and calls it with the native `post(text, callback)` that sends to the shell. The native
// function is never a property of any window, so neither the page nor a child frame can take
// it; only the frozen object below is visible, in the main frame alone:
//   __MORVEX__.invoke(cmd, args | bytes, {headers}) -> Promise
//   __MORVEX__.listen(event, handler) -> Promise<unlisten>
//   __MORVEX__.channel(onMessage) -> a reference to pass as a command argument
#pragma once

namespace mvx::shell {

inline constexpr const char* kBridgeScript = R"JS(
(function (post) {
  "use strict";
  if (window.__MORVEX__ || typeof post !== "function") return;
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;
  function b64(bytes) {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function invoke(cmd, args, options) {
    return new Promise(function (resolve, reject) {
      const msg = { cmd: String(cmd) };
      if (args instanceof ArrayBuffer) msg.rawBody = b64(new Uint8Array(args));
      else if (ArrayBuffer.isView(args)) msg.rawBody = b64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      else msg.args = args === undefined ? {} : args;
      if (options && options.headers) msg.headers = options.headers;
      let text;
      try { text = JSON.stringify(msg); } catch (e) { reject(String(e)); return; }
      post(text, function (ok, answer) {
        let v;
        try { v = JSON.parse(answer); } catch (e) { v = answer; }
        if (ok) resolve(v); else reject(v);
      });
    });
  }
  function listen(event, handler) {
    return invoke("plugin:event|listen", { event: String(event) }).then(function (id) {
      listeners.set(id, { event: String(event), handler: handler });
      return function () {
        listeners.delete(id);
        return invoke("plugin:event|unlisten", { event: String(event), eventId: id }).catch(function () {});
      };
    });
  }
  function deliver(event, payload) {
    listeners.forEach(function (l) {
      if (l.event !== event) return;
      try { l.handler({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  function channel(onMessage) {
    const id = nextChannel++;
    channels.set(id, onMessage);
    return { __morvexChannel: id };
  }
  function channelMessage(id, message) {
    const cb = channels.get(id);
    if (cb) try { cb(message); } catch (e) { console.error(e); }
  }
  Object.defineProperty(window, "__MORVEX__", {
    value: Object.freeze({ invoke: invoke, listen: listen, channel: channel,
                           __deliver: deliver, __channelMessage: channelMessage }),
    writable: false, configurable: false, enumerable: false,
  });
})
)JS";

}  // namespace mvx::shell
