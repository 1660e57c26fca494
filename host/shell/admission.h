#pragma once

// Who may use the command channel. The scheme handler runs whatever CORS would later hide from
// the caller, so the caller is checked before anything of the call runs.

#include <optional>
#include <string_view>

namespace quorvel::shell {

struct CallerFacts {
    bool from_own_view = false;             // the request comes from a web view of ours
    std::optional<std::string_view> page;   // that view's current page URI
    std::optional<std::string_view> origin; // the request's Origin header, when sent
    std::string_view method;
};

// The one rule for what is a page of the application's own origin, served from its asset table:
// the navigation check, the commit check, the command channel and the page scheme all ask here, so
// that they agree on every spelling of an address. An own page's address is "quorvel://app/" and
// a path, with scheme and host in any ASCII case, as WebKit compares origins: a page may move
// itself to "quorvel://APP/x" with the history API and load that address again. The path is
// returned from its leading slash up to any query or fragment, still percent-encoded; an address
// that is not an own page gives nothing.
std::optional<std::string_view> own_page_path(std::string_view address);

// Whether `page` is a page of the application's own origin (see `own_page_path`).
bool is_own_page(std::optional<std::string_view> page);

// A call is admitted only as a POST from one of our web views showing one of our own pages, and
// with no Origin header other than our own (same-origin POSTs send none).
bool caller_admitted(const CallerFacts& caller);

// Whether a call names one of the shell's own operations ("<family>.<name>" in one of its families),
// which the page grants govern; any other name, even one with a dot, goes to the command handler.
bool is_shell_operation(std::string_view name);

} // namespace quorvel::shell
