#pragma once

// The engine's defaults: what WebKit would do on its own in window `main` (navigate, open windows,
// offer its context menu, download, keep pages in its history cache, print, take drops, ask the
// page's questions), and what the shell keeps of it. Each rule is stated once, in engine_defaults.cpp
// beside its code. Internal to the shell.

#include "shell/compat.h"

#include <functional>

namespace quorvel::shell {

// The defaults of the web context, shared by every view: downloads.
void apply_engine_defaults(WebKitWebContext* context);

// The defaults of one view, before it loads its first page: navigation and new windows, the context
// menu, the history cache, printing and, when `shell_takes_drops`, drops from elsewhere.
void apply_engine_defaults(WebKitWebView* view, bool shell_takes_drops);

// A question the page asks the user (alert, confirm, prompt, or whether to leave the page) is
// shown by the engine, inside the view; `opened` runs when it appears and `closed` once it has been
// answered or dismissed. Main thread.
struct PageQuestionWatch {
    std::function<void()> opened;
    std::function<void()> closed;
};
void watch_page_questions(WebKitWebView* view, PageQuestionWatch watch);

} // namespace quorvel::shell
