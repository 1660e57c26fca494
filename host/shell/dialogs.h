#pragma once

// The native folder and save dialogs, on GTK.

#include "files/platform.h"

namespace quorvel::shell {

// Shows each dialog from the main context (it may be asked from any thread and returns at once),
// attached to no window. The callback gets exactly one answer when the user closes the dialog;
// when no dialog can be shown (no display, or the main loop is gone) it is destroyed uncalled.
class GtkDialogs final : public files::Dialogs {
  public:
    void pick_folder(std::string title, files::DialogCallback callback) override;
    void save_file(files::SaveDialogSettings settings, files::DialogCallback callback) override;
};

// A pattern that matches `extension` in any letter case ("*.[pP][dD][fF]"): GTK 3 patterns are
// case-sensitive, and a name typed as "RAPORT.PDF" must still show under the filter.
std::string case_insensitive_pattern(std::string_view extension);

} // namespace quorvel::shell
