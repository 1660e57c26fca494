#pragma once

// Where the toolkit's work runs: GTK and WebKit objects are touched on the main thread only, and
// work from any other thread is posted to it.

#include <functional>

namespace quorvel::shell {

// Remembers the calling thread as the main thread. Called once, before any other thread can post.
void mark_main_thread();
bool on_the_main_thread();

// Ends the process with a message when called off the main thread: the toolkit's objects are not
// thread-safe, and a call from elsewhere would corrupt them silently.
void require_main_thread(const char* what);

// Runs `work` on the main thread: at once when called there, else posted to a later turn of the
// main loop. Work posted before the loop runs waits for it; work posted after it has ended never
// runs. No exception leaves the GLib callback.
void on_main_thread(std::function<void()> work);

// Always in a later turn of the loop, even on the main thread: for requests that must not run
// inside the handler that makes them (closing, destroying, exiting).
void later_on_main_thread(std::function<void()> work);

} // namespace quorvel::shell
