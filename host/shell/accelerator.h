#pragma once

// Menu accelerators written as text ("CmdOrCtrl+Q"), as GTK key and modifiers.

#include "base/result.h"

#include <gdk/gdk.h>
#include <string_view>

namespace quorvel::shell {

struct Accelerator {
    guint key = 0;
    GdkModifierType modifiers = GdkModifierType(0);
    bool operator==(const Accelerator&) const = default;
};

// Modifiers joined by "+" and then one key: a single character or a GDK key name ("F4", "Delete").
// Command and CmdOrCtrl mean Control on this platform; case does not matter.
[[nodiscard]] Result<Accelerator> parse_accelerator(std::string_view text);

} // namespace quorvel::shell
