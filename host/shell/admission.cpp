#include "shell/admission.h"

#include "shell/gtk_shell.h"

namespace quorvel::shell {

bool is_own_page(std::optional<std::string_view> page) {
    // The trailing slash matters: "quorvel://app.example/" and "quorvel://app@host/" are not ours.
    static constexpr std::string_view PREFIX = "quorvel://app/";
    return page && page->substr(0, PREFIX.size()) == PREFIX;
}

bool caller_admitted(const CallerFacts& caller) {
    return caller.from_own_view && is_own_page(caller.page) &&
           (!caller.origin || *caller.origin == APP_ORIGIN) && caller.method == "POST";
}

} // namespace quorvel::shell
