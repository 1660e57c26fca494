#pragma once

// What the folder and file commands need from the platform: native dialogs and the system's
// opener. The window shell implements both; tests use fakes.

#include "base/result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorvel::files {

// The answer of a native dialog: none when the user cancelled; otherwise the chosen item as a
// filesystem path, or the platform's text when the choice cannot be turned into a path (a
// non-local location).
using DialogAnswer = std::optional<Result<std::filesystem::path>>;

// Called at most once with the answer. When the dialog cannot be shown at all it is destroyed
// without being called.
using DialogCallback = std::function<void(DialogAnswer)>;

struct FileFilter {
    std::string label;
    std::string extension; // without the dot
    bool operator==(const FileFilter&) const = default;
};

struct SaveDialogSettings {
    std::string title;
    std::string suggested_name;
    std::optional<FileFilter> filter;
};

class Dialogs {
  public:
    virtual ~Dialogs() = default;
    // Both return at once; the dialog is shown on the main thread, attached to no window.
    virtual void pick_folder(std::string title, DialogCallback callback) = 0;
    virtual void save_file(SaveDialogSettings settings, DialogCallback callback) = 0;
};

class Opener {
  public:
    virtual ~Opener() = default;
    // Shows `path` selected in the file manager. Does not wait; fails only when the opener
    // cannot be started, with the bare system error text ("<message> (os error N)").
    [[nodiscard]] virtual Result<void> reveal(const std::filesystem::path& path) = 0;
    // Opens `href` in the default browser, on the same terms.
    [[nodiscard]] virtual Result<void> open_url(const std::string& href) = 0;
};

} // namespace quorvel::files
