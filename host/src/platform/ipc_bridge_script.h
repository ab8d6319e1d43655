// The script injected into the page at document start: the frozen bridge object
// window.__SONVEX_IPC__ through which the page invokes host commands and hears host events.
//
//   invoke(cmd, args)   POST sonvex://localhost/__ipc/<cmd> with the JSON args. Resolves with the
//                       JSON value (answer shape "ok") or an ArrayBuffer ("raw"); rejects with the
//                       error text ("error") or the {code, message} object ("coded").
//   listen(event, cb)   cb({event, payload}) for every host event of that name; resolves with
//                       the function that stops listening.
//   Channel             new Channel(onmessage): a callback channel passed as a command argument;
//                       its JSON form is {"__sonvexChannel": id}. The host delivers its messages
//                       by evaluating __channel(id, message).
//   __emit(name, p)     called by the host, in the order the host emitted.
#pragma once

namespace platform {

inline constexpr const char* kIpcBridgeScript = R"JS((function () {
  if (window.__SONVEX_IPC__) return;
  if (location.protocol !== "sonvex:" || location.host !== "localhost") return;
  var listeners = new Map();
  function invoke(cmd, args) {
    return fetch("sonvex://localhost/__ipc/" + encodeURIComponent(String(cmd)), {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(args === undefined ? {} : args),
    }).then(function (res) {
      var shape = res.headers.get("x-sonvex-answer");
      if (shape === "raw") return res.arrayBuffer();
      return res.text().then(function (text) {
        var value = null;
        if (text.length > 0) {
          try { value = JSON.parse(text); } catch (e) { value = text; }
        }
        if (shape === "ok") return value;
        if (shape === "error" || shape === "coded") throw value;
        throw "unexpected host answer (status " + res.status + ")";
      });
    });
  }
  function listen(event, cb) {
    var set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    var entry = { cb: cb };
    set.add(entry);
    return Promise.resolve(function () { set.delete(entry); });
  }
  var channels = new Map();
  var nextChannel = 1;
  function Channel(onmessage) {
    if (!(this instanceof Channel)) throw new TypeError("Channel must be called with new");
    var id = nextChannel++;
    Object.defineProperty(this, "id", { value: id, enumerable: true });
    this.onmessage = typeof onmessage === "function" ? onmessage : function () {};
    channels.set(id, this);
  }
  Channel.prototype.toJSON = function () { return { __sonvexChannel: this.id }; };
  function __channel(id, message) {
    var ch = channels.get(id);
    if (ch) { try { ch.onmessage(message); } catch (e) { console.error(e); } }
  }
  function __emit(name, payload) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set).forEach(function (entry) {
      try { entry.cb({ event: name, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, "__SONVEX_IPC__", {
    value: Object.freeze({ invoke: invoke, listen: listen, Channel: Channel, __emit: __emit, __channel: __channel }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();)JS";

}  // namespace platform
