#pragma once

// The host's one command handler: the twelve host commands, their argument reading, and the three
// answer forms (JSON text, raw bytes, error string).

#include "app/application.h"
#include "app/args.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::app {

// The bodies that live in other units of the host. A body left empty makes its command unknown to
// the dispatcher, so the page gets "Command {} not found" rather than a half-wired command.
struct CommandBodies {
    // Success: none for JSON null, a text for a JSON string. Failure: the text to answer as it is.
    using InlineAnswer = Result<std::optional<std::string>>;
    // Run to completion in one synchronous call, given the `Registry` and the one argument. The
    // bodies that touch the file system ("set_root", "allow_folder", the reveal commands) run on
    // the runtime's file pool, the others inside the dispatcher call.
    using InlineBody = std::function<InlineAnswer(Application&, SharedRegistry&, const std::string& arg)>;
    // Run on a worker of the async runtime, given the whole call; answers through the call's
    // responder exactly once, reading its own arguments with `read_string_arg`.
    using TaskBody = std::function<void(Application&, CommandCall)>;

    InlineBody set_root;      // `path`
    InlineBody open_url;      // `url`
    InlineBody allow_folder;  // `path`
    InlineBody reveal_saved;  // `path`
    InlineBody reveal_media;  // `path`
    InlineBody reveal_folder; // `path`
    TaskBody pick_folder;
    TaskBody save_file;
    TaskBody fetch_image;
};

// The bodies of the units linked into this program.
const CommandBodies& linked_command_bodies();

// Answers for the common success shapes.
Answer json_null();
Answer json_string(std::string_view text);
Answer json_optional_string(const std::optional<std::string>& text);

// Handles one call of a host command. Returns false, sending nothing, when `call.name` is not a
// host command (or its body is not linked in); the shell then answers "Command {} not found".
// Nothing that may wait on a file system, the user or the network runs on the calling thread:
// "get_root", "machine_id", "allow_exit" and "open_url" are answered before this returns; the
// other commands' bodies run on the runtime and answer from there.
bool dispatch_command(Application& app, CommandCall call, const CommandBodies& bodies);
inline bool dispatch_command(Application& app, CommandCall call) {
    return dispatch_command(app, std::move(call), linked_command_bodies());
}

} // namespace quorvel::app
