#pragma once

// Scripts the shell injects at document start into the top frame of every page of a window.

#include <string>
#include <string_view>

namespace quorvel::shell {

// The channel object `window.__QUORVEL_IPC__`: the page's one road to the host. Its protocol:
// - call(command, payload, headers): POST to ipc://localhost/<command>. A byte payload
//   (ArrayBuffer or a typed-array view) is sent raw as application/octet-stream, anything else as
//   JSON text (text/plain, the type a text body carries by default). A 2xx answer of type application/json
//   resolves with the parsed value, any other 2xx answer with an ArrayBuffer; a non-2xx answer rejects with
//   its body text.
// - listen(event, handler): registers a handler and tells the host, which then raises that event
//   in the page instead of acting alone; resolves with an async function that unregisters it.
// - deliver(event, detail): called by the host to raise an event.
// - label: the label of the window the page runs in.
std::string channel_script(std::string_view window_label);

// Test hosts: forwards every console message to the host's "quorvelConsole" message handler.
std::string_view console_hook_script();

} // namespace quorvel::shell
