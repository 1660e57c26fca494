#pragma once

// The host's one command handler: the twelve host commands, their argument reading, and the three
// answer forms (JSON text, raw bytes, error string).

#include "app/application.h"
#include "app/args.h"

#include <filesystem>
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
    using Answered = std::function<void(InlineAnswer)>;
    // Run to completion in one synchronous call, given the `Registry` and the one argument. The
    // bodies that touch the file system ("allow_folder", the reveal commands) run as file work at
    // the argument's path, the others inside the dispatcher call.
    using InlineBody = std::function<InlineAnswer(Application&, SharedRegistry&, const std::string& arg)>;
    // A change of the record that takes effect in the order the page sent its calls, in two steps:
    // `check` touches the file system and runs as file work at the argument's path, at the same
    // time as any other call's; `store` gets its result once every change sent before has taken
    // effect, changes the record without waiting on anything, and answers through `answered`.
    struct RecordChange {
        std::function<Result<std::filesystem::path>(const std::string& arg)> check;
        std::function<void(Application&, SharedRegistry&, const std::string& arg,
                           Result<std::filesystem::path> checked, Answered answered)>
            store;
        explicit operator bool() const { return check && store; }
    };
    // Run on a worker of the async runtime, given the whole call; answers through the call's
    // responder exactly once, reading its own arguments with `read_string_arg`.
    using TaskBody = std::function<void(Application&, CommandCall)>;

    RecordChange set_root;    // `path`
    InlineBody open_url;      // `url`
    InlineBody allow_folder;  // `path`; the page's file calls that its folder may allow wait for it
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
// Nothing that may wait on a file system, the user or the network, nor on a lock held across
// such a wait, runs on the calling thread: "machine_id", "allow_exit" and "open_url" are answered
// before this returns, and so is "get_root" unless a "set_root" sent before it has yet to take
// effect; the other commands' bodies run on the runtime and answer from there.
//
// The calling thread receives the page's calls in the order the page sent them, and that order
// is kept where a call depends on an earlier one: "set_root" calls take effect in it, and
// "get_root" answers the root as the "set_root" calls sent before it have left it. An
// "allow_folder" is pending from its arrival until it is decided, and the page's file calls in its
// folder that no granted folder allows meanwhile wait for it (`files::PendingGrants`). Nothing
// else waits: "machine_id" and the other commands go on while a change waits on a file system.
bool dispatch_command(Application& app, CommandCall call, const CommandBodies& bodies);
inline bool dispatch_command(Application& app, CommandCall call) {
    return dispatch_command(app, std::move(call), linked_command_bodies());
}

} // namespace quorvel::app
