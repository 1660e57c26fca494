#pragma once

// The folder and file commands of the host, as the command dispatcher calls them. The dispatcher
// reads the arguments (a JSON string each) and passes them in; these functions do the rest and
// give the answer: a value for JSON (none is JSON null, a text is a JSON string) or the error
// text to send unchanged.

#include "base/executor.h"
#include "base/result.h"
#include "files/paths.h"
#include "files/platform.h"
#include "files/saving.h"
#include "files/scope.h"
#include "registry/registry.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::files {

// Success: none for JSON null, a text for a JSON string. Failure: the error text as it is.
using CommandAnswer = Result<std::optional<std::string>>;
using AnswerCallback = std::function<void(CommandAnswer)>;

// Request headers as the shell received them (names in any case).
using Headers = std::vector<std::pair<std::string, std::string>>;

// The shared state and platform services the commands reach. The objects referred to live as long
// as the process; the value itself may be a temporary (task commands keep a copy).
struct FileServices {
    SharedRegistry& registry;
    FsScope& fs_scope;
    AssetScope& asset_scope;
    Dialogs& dialogs;
    Opener& opener;
    Executor& executor;
    HostEnvironment environment = HostEnvironment::of_process();
    SavedFiles& last_saved = LAST_SAVED;
};

// The JSON text of a successful answer: "null" or a JSON string.
std::string answer_json(const std::optional<std::string>& value);

// Inline commands: run to completion on the calling thread, the ones that touch the file system
// as file work.

// "allow_folder": grants an already known folder again; answers its canonical text.
[[nodiscard]] CommandAnswer allow_folder(FileServices& services, std::string_view path);

// "set_root", in two steps. `check_root` checks the folder: it touches the file system. With its
// result, `store_root` stores the root in the record, in the order the page sent its calls: it
// tests the grant, changes the record without waiting on anything, and answers through `done`
// (null) once the record file is written, or at once with a refusal.
[[nodiscard]] Result<std::filesystem::path> check_root(std::string_view path);
void store_root(FileServices& services, std::string_view path, Result<std::filesystem::path> checked,
                AnswerCallback done);
// "open_url": opens an http(s) link in the default browser; answers null.
[[nodiscard]] CommandAnswer open_url(FileServices& services, std::string_view url);
// "reveal_saved": shows a file saved in this process; answers null.
[[nodiscard]] CommandAnswer reveal_saved(FileServices& services, std::string_view path);
// "reveal_media": shows a file inside a granted folder; answers null.
[[nodiscard]] CommandAnswer reveal_media(FileServices& services, std::string_view path);
// "reveal_folder": shows a granted folder; answers null.
[[nodiscard]] CommandAnswer reveal_folder(FileServices& services, std::string_view path);

// Task commands: call them from the command's task on a worker. They return at once; `done` gets
// the one answer later (as file work of `services.executor`, where the work that follows the
// dialog runs, ahead of the calls waiting on the chosen place's file system), or at once for an
// early failure.

// "pick_folder": folder dialog titled `title`; grants and records the chosen folder; answers its
// canonical text, or null when cancelled.
void pick_folder(FileServices& services, std::string title, AnswerCallback done);

// "save_file": `raw_body` is the request body when it was raw bytes, none when the payload was
// JSON. Shows "Zapisz jako", writes the file; answers its path, or null when cancelled.
void save_file(FileServices& services, std::optional<std::vector<uint8_t>> raw_body, const Headers& headers,
               AnswerCallback done);

} // namespace quorvel::files
