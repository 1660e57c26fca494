/*
 * Turns accelerator text into a GDK key value and modifier mask by walking it left to right. Each
 * token that a "+" ends is a modifier name, OR-ed into the mask, and the last token is the key. An
 * unknown modifier, an unknown key, or a text that ends without a key all give the same error,
 * which names the whole text.
 */
#include "shell/accelerator.h"

#include "app/fill.h"

#include <string>

namespace quorvel::shell {

Result<Accelerator> parse_accelerator(std::string_view text) {
    auto invalid = [&] { return fail(app::fill("invalid accelerator {}", {text})); };
    Accelerator accelerator;
    std::string_view rest = text;
    while (!rest.empty()) {
        // The key itself may be "+" ("Ctrl++"), so a separator is looked for after its first byte.
        size_t plus = rest.find('+', 1);
        std::string_view token = rest.substr(0, plus);
        // No separator follows, so this token is the key. For "Ctrl++", the first pass takes
        // "Ctrl" and leaves "+", and the second pass finds no '+' after byte 0, so the key is "+".
        if (plus == std::string_view::npos) {
            // A single character is lower-cased first, so "Q" gives the same keyval as "q".
            if (token.size() == 1)
                accelerator.key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(token[0])));
            else
                accelerator.key = gdk_keyval_from_name(std::string(token).c_str());
            if (accelerator.key == 0 || accelerator.key == GDK_KEY_VoidSymbol)
                return invalid();
            return accelerator;
        }
        rest = rest.substr(plus + 1);
        std::string lower(token);
        for (char& c : lower)
            c = static_cast<char>(g_ascii_tolower(c));
        GdkModifierType modifier;
        if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl" || lower == "control" ||
            lower == "cmd" || lower == "command")
            modifier = GDK_CONTROL_MASK;
        else if (lower == "shift")
            modifier = GDK_SHIFT_MASK;
        else if (lower == "alt" || lower == "option")
            modifier = GDK_MOD1_MASK;
        else if (lower == "super" || lower == "meta")
            modifier = GDK_SUPER_MASK;
        else
            return invalid();
        // A repeated modifier only sets the same bit again.
        accelerator.modifiers = GdkModifierType(accelerator.modifiers | modifier);
    }
    // Reached for the empty text and for a text that ends right after a separator, such as
    // "Ctrl+".
    return invalid();
}

} // namespace quorvel::shell
