#include "shell/admission.h"

#include "base/text.h"
#include "shell/gtk_shell.h"

#include <algorithm>
#include <iterator>

namespace quorvel::shell {

bool is_own_page(std::optional<std::string_view> page) {
    // The trailing slash matters: "quorvel://app.example/" and "quorvel://app@host/" are not ours.
    // Scheme and host compare without regard to ASCII case, as WebKit compares origins: a page may
    // move itself to "quorvel://APP/x" with the history API and stays the same page.
    static constexpr std::string_view PREFIX = "quorvel://app/";
    return page && page->size() >= PREFIX.size() && ascii_lower(page->substr(0, PREFIX.size())) == PREFIX;
}

bool caller_admitted(const CallerFacts& caller) {
    return caller.from_own_view && is_own_page(caller.page) &&
           (!caller.origin || *caller.origin == APP_ORIGIN) && caller.method == "POST";
}

bool is_shell_operation(std::string_view name) {
    static constexpr std::string_view FAMILIES[] = {"app",  "event",   "image",  "menu", "path",  "resources",
                                                    "tray", "webview", "window", "fs",   "dialog"};
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos)
        return false;
    return std::find(std::begin(FAMILIES), std::end(FAMILIES), name.substr(0, dot)) != std::end(FAMILIES);
}

} // namespace quorvel::shell
