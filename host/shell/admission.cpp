/*
 * Checks whether a request may use the command channel. own_page_path recognises the application's
 * own page addresses by their origin prefix and the slash after it. is_own_page and
 * caller_admitted build on that check, and is_shell_operation sorts call names by the family
 * before their first dot.
 */
#include "shell/admission.h"

#include "base/text.h"
#include "shell/gtk_shell.h"

#include <algorithm>
#include <iterator>

namespace quorvel::shell {

std::optional<std::string_view> own_page_path(std::string_view address) {
    // The slash after the host matters: "quorvel://app.example/", "quorvel://app@host/" and
    // "quorvel://app:80/" are not ours.
    static constexpr std::string_view ORIGIN = APP_ORIGIN;
    if (address.size() <= ORIGIN.size() || address[ORIGIN.size()] != '/' ||
        ascii_lower(address.substr(0, ORIGIN.size())) != ORIGIN)
        return std::nullopt;
    std::string_view path = address.substr(ORIGIN.size());
    // The path is cut at whichever of '?' or '#' comes first, so "/x.html#b?c" gives "/x.html".
    return path.substr(0, path.find_first_of("?#"));
}

bool is_own_page(std::optional<std::string_view> page) {
    return page && own_page_path(*page).has_value();
}

bool caller_admitted(const CallerFacts& caller) {
    // The Origin and the method are compared exactly, so "null", a trailing slash or "post" is
    // refused.
    return caller.from_own_view && is_own_page(caller.page) &&
           (!caller.origin || *caller.origin == APP_ORIGIN) && caller.method == "POST";
}

bool is_shell_operation(std::string_view name) {
    static constexpr std::string_view FAMILIES[] = {"app",  "event",   "image",  "menu", "path",  "resources",
                                                    "tray", "webview", "window", "fs",   "dialog"};
    // The family match is case-sensitive. ".destroy" yields an empty family, and a name with no
    // dot is refused.
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos)
        return false;
    return std::find(std::begin(FAMILIES), std::end(FAMILIES), name.substr(0, dot)) != std::end(FAMILIES);
}

} // namespace quorvel::shell
