/*
 * Builds the source of the two scripts the shell injects at document start. channel_script fills a
 * fixed template with the window's label. console_hook_script returns a constant script that
 * mirrors console output to the host.
 */
#include "shell/page_scripts.h"

#include <nlohmann/json.hpp>

namespace quorvel::shell {

namespace {

// Kept free of page-controlled globals: `fetch`, `JSON` and the constructors it needs are taken
// before any page script runs, so a page cannot redirect the channel by replacing them.
constexpr std::string_view CHANNEL_TEMPLATE = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__QUORVEL_IPC__')) return;
  const LABEL = __LABEL__;
  const ENDPOINT = 'ipc://localhost/';
  const fetchNative = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const isView = ArrayBuffer.isView;
  const NativeArrayBuffer = ArrayBuffer;
  const encode = encodeURIComponent;
  const listeners = new Map();

  async function call(command, payload, headers) {
    const init = { method: 'POST', body: undefined, headers: headers };
    if (payload instanceof NativeArrayBuffer || isView(payload)) {
      init.body = payload;
      init.headers = Object.assign({ 'Content-Type': 'application/octet-stream' }, headers);
    } else {
      // A text body goes as text/plain, which the host reads as JSON.
      init.body = stringify(payload === undefined ? {} : payload);
    }
    let response;
    try {
      response = await fetchNative(ENDPOINT + encode(String(command)), init);
    } catch (error) {
      throw String(error && error.message ? error.message : error);
    }
    if (!response.ok) throw await response.text();
    const type = response.headers.get('Content-Type') || '';
    if (type.startsWith('application/json')) return response.json();
    return response.arrayBuffer();
  }

  async function listen(event, handler) {
    let entries = listeners.get(event);
    if (!entries) listeners.set(event, (entries = new Set()));
    const entry = { handler: handler };
    entries.add(entry);
    try {
      await call('event.listen', { event: event });
    } catch (error) {
      entries.delete(entry);
      throw error;
    }
    return async function unlisten() {
      if (entries.delete(entry)) await call('event.unlisten', { event: event });
    };
  }

  function deliver(event, detail) {
    const entries = listeners.get(event);
    if (!entries) return;
    for (const entry of Array.from(entries)) {
      try {
        Promise.resolve(entry.handler(detail)).catch(function (error) { console.error(error); });
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, '__QUORVEL_IPC__', {
    value: Object.freeze({ label: LABEL, call: call, listen: listen, deliver: deliver }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)JS";

} // namespace

std::string channel_script(std::string_view window_label) {
    std::string script(CHANNEL_TEMPLATE);
    // Dumping the label as a JSON string yields a quoted, escaped literal, so a label such as main
    // becomes "main", and a quote or backslash inside it stays within the literal.
    std::string label = nlohmann::json(std::string(window_label)).dump();
    // find takes the first match, and the template holds the placeholder once, in the LABEL
    // constant; 9 is the length of "__LABEL__".
    script.replace(script.find("__LABEL__"), 9, label);
    return script;
}

std::string_view console_hook_script() {
    // Each of the five levels is wrapped. Strings pass as they are, Error objects go through
    // String, and other values go through JSON.stringify, all joined by spaces. A failed post is
    // swallowed, so the original console call still runs. The returned view refers to a string
    // literal, which lives for the whole program.
    return R"JS((function () {
  const post = window.webkit.messageHandlers.quorvelConsole.postMessage.bind(window.webkit.messageHandlers.quorvelConsole);
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    const original = console[level].bind(console);
    console[level] = function (...args) {
      try { post(args.map(function (a) { return typeof a === 'string' ? a : (a instanceof Error ? String(a) : JSON.stringify(a)); }).join(' ')); } catch (e) {}
      original(...args);
    };
  }
})();
)JS";
}

} // namespace quorvel::shell
