// The page side of the bridge: the object the interface uses to call the backend, listen to
// its events and work its own window.
//
//   window.__WRENHOLLOW_BRIDGE__.invoke(command, args) -> Promise of the JSON result; rejects with
//       the backend's error value whole, or with a text when the layer itself refuses.
//   window.__WRENHOLLOW_BRIDGE__.listen(event, handler) -> Promise of an unlisten function; the
//       handler receives each event's payload.
//   window.__WRENHOLLOW_BRIDGE__.values -> the frozen object of values the program gave the page
//       as it started (AppConfig::page_values).
//   window.__WRENHOLLOW_BRIDGE__.window.{startDragging, minimize, toggleMaximize, close}() ->
//   Promise Elements carrying the data-wh-drag-region attribute drag the window when pressed.
//
// Values cross as JSON text so that object key order survives the trip. Every message carries
// a per-process token that only this script (injected into the top frame of the app scheme's
// pages) knows, so other frames cannot post to the backend themselves.
//
// The bridge object is handed out once: the first read of window.__WRENHOLLOW_BRIDGE__ takes
// it, so the interface keeps it in its own closure; later reads (a same-origin child frame's
// among them) get only the window operations, never invoke or listen. Events arrive through a
// dispatcher that answers only calls carrying the event token, which the page never sees.

#include "app/framework/internal.hpp"
#include "platform/json.hpp"

namespace wh::app::framework::detail {

namespace {

constexpr std::string_view bridge_template = R"JS((function () {
  "use strict";
  if (window.top !== window || location.protocol !== "@SCHEME@:" ||
      location.host !== "@HOST@") return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.wh;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const token = "@TOKEN@";
  const eventToken = "@EVENT_TOKEN@";
  const parse = JSON.parse;
  const listeners = new Map();

  function send(op, name, args) {
    let text;
    try {
      text = JSON.stringify(args === undefined ? null : args);
    } catch (e) {
      return Promise.reject(String((e && e.message) || e));
    }
    if (text === undefined) text = "null";
    // The backend's answer comes back as the text of the rejection (see send_reply).
    const unanswered = () => {
      throw "The backend gave no answer to " + name + ".";
    };
    return post([token, op, String(name), text]).then(unanswered, (error) => {
      const answer = String(error && typeof error === "object" ? error.message : error);
      let value;
      try {
        value = JSON.parse(answer.slice(1));
      } catch (e) {
        throw "The answer to " + name + " was not JSON.";
      }
      if (answer.charAt(0) === "1") return value;
      throw value;
    });
  }

  function listen(name, handler) {
    if (typeof handler !== "function") return Promise.reject("A listener must be a function.");
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    const entry = (payload) => handler(payload);
    set.add(entry);
    return Promise.resolve(() => {
      set.delete(entry);
    });
  }

  function dispatch(tag, name, text) {
    if (tag !== eventToken) return;
    const set = listeners.get(name);
    if (!set || set.size === 0) return;
    let payload;
    try {
      payload = parse(text);
    } catch (e) {
      console.error("event " + name + " carried no JSON");
      return;
    }
    for (const entry of Array.from(set)) {
      try {
        entry(payload);
      } catch (e) {
        console.error(e);
      }
    }
  }

  const win = Object.freeze({
    startDragging: () => send("window", "start_dragging"),
    minimize: () => send("window", "minimize"),
    toggleMaximize: () => send("window", "toggle_maximize"),
    close: () => send("window", "close"),
  });
  const frozen = (value) => {
    if (value && typeof value === "object") {
      for (const key of Object.keys(value)) frozen(value[key]);
      Object.freeze(value);
    }
    return value;
  };
  let values = null;
  try {
    values = parse(@VALUES@);
  } catch (e) {
    values = null;
  }
  if (!values || typeof values !== "object" || Array.isArray(values)) values = {};
  const bridge = Object.freeze({
    invoke: (command, args) => send("invoke", command, args),
    listen,
    values: frozen(values),
    window: win,
  });
  Object.defineProperty(window, "__WRENHOLLOW_DISPATCH__", { value: dispatch });
  const windowOnly = Object.freeze({ window: win });
  let handedOut = false;
  Object.defineProperty(window, "__WRENHOLLOW_BRIDGE__", {
    get() {
      if (handedOut) return windowOnly;
      handedOut = true;
      return bridge;
    },
  });

  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || e.detail > 1) return;
    const target = e.target;
    if (target instanceof Element && target.hasAttribute("data-wh-drag-region")) {
      e.preventDefault();
      send("window", "start_dragging").catch(() => {});
    }
  }, true);
})();
)JS";

} // namespace

const char* const page_emit_body =
    "const dispatch = window.__WRENHOLLOW_DISPATCH__;"
    "if (typeof dispatch === 'function') dispatch(tag, name, payload);";

std::string page_bridge_script(std::string_view token, std::string_view event_token,
                               std::string_view values_json)
{
    std::string script(bridge_template);
    auto fill = [&script](std::string_view mark, std::string_view value) {
        script.replace(script.find(mark), mark.size(), value);
    };
    fill("@TOKEN@", token);
    fill("@EVENT_TOKEN@", event_token);
    fill("@SCHEME@", app_scheme);
    fill("@HOST@", app_host);
    // The values travel as the text of a string literal and are parsed in the page, so nothing
    // in them can become script.
    fill("@VALUES@", json_string(values_json));
    return script;
}

std::string json_string(std::string_view text)
{
    return platform::write_json_text(text);
}

} // namespace wh::app::framework::detail
