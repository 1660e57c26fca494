#include "app/dispatch.h"

#include "app/args.h"
#include "app/fill.h"
#include "app/quit.h"
#include "files/scope.h"
#include "registry/registry.h"

#include <array>
#include <exception>

namespace quorvel::app {

namespace {

enum class Command {
    GetRoot,
    SetRoot,
    OpenUrl,
    SaveFile,
    MachineId,
    AllowExit,
    PickFolder,
    FetchImage,
    AllowFolder,
    RevealSaved,
    RevealMedia,
    RevealFolder,
};

struct CommandName {
    Command command;
    std::string_view name;
};

// All twelve names are lower-case ASCII of 8 to 13 bytes, so the matcher rejects a name of any
// other length before comparing.
constexpr size_t SHORTEST_COMMAND_NAME = 8;
constexpr size_t LONGEST_COMMAND_NAME = 13;

// One row per `Command`, in the enum's order.
constexpr std::array COMMAND_NAMES = std::to_array<CommandName>({
    {Command::GetRoot, "get_root"},
    {Command::SetRoot, "set_root"},
    {Command::OpenUrl, "open_url"},
    {Command::SaveFile, "save_file"},
    {Command::MachineId, "machine_id"},
    {Command::AllowExit, "allow_exit"},
    {Command::PickFolder, "pick_folder"},
    {Command::FetchImage, "fetch_image"},
    {Command::AllowFolder, "allow_folder"},
    {Command::RevealSaved, "reveal_saved"},
    {Command::RevealMedia, "reveal_media"},
    {Command::RevealFolder, "reveal_folder"},
});

// A slip in the table would show only when the page called the command, as "Command {} not
// found" with nothing to say why: a name the length filter turns away, or a command left without
// its row. Both stop the build instead: every name passes the filter, and row i names the i-th
// `Command`.
consteval bool names_pass_the_length_filter() {
    for (const CommandName& row : COMMAND_NAMES) {
        if (row.name.size() < SHORTEST_COMMAND_NAME || row.name.size() > LONGEST_COMMAND_NAME)
            return false;
    }
    return true;
}
consteval bool rows_follow_the_enum() {
    for (size_t i = 0; i < COMMAND_NAMES.size(); ++i) {
        if (COMMAND_NAMES[i].command != static_cast<Command>(i))
            return false;
    }
    return true;
}
static_assert(
    names_pass_the_length_filter(),
    "a host command name is shorter than SHORTEST_COMMAND_NAME or longer than LONGEST_COMMAND_NAME: "
    "the matcher would never find it");
static_assert(rows_follow_the_enum(), "COMMAND_NAMES must list one row per Command, in the enum's order");

// Within the length range the whole name is compared byte for byte: no case folding, no trimming,
// no prefix match.
std::optional<Command> match_command(std::string_view name) {
    if (name.size() < SHORTEST_COMMAND_NAME || name.size() > LONGEST_COMMAND_NAME)
        return std::nullopt;
    for (const CommandName& row : COMMAND_NAMES) {
        if (row.name == name)
            return row.command;
    }
    return std::nullopt;
}

std::string dump_json(const nlohmann::json& value) {
    // Paths reach here already made valid UTF-8; replacing keeps a stray byte from throwing.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Answer answer_from(const CommandBodies::InlineAnswer& result) {
    if (!result)
        return ErrorAnswer{result.error().text()};
    return json_optional_string(*result);
}

// Where an inline body runs. Bodies that touch the file system run as file work at the path they
// are given: the calling thread is the main loop, and a folder on a share that stopped answering
// would freeze the window.
enum class Where { CallingThread, FileWork };

// Runs an inline body to its end: the `Registry` handle is taken first (it cannot fail once the
// setup step has run), then the argument is read, and nothing of the body runs if that fails.
// The body of a grant is pending in both scopes from then on until it is done, just before its
// answer, so that the page's file calls in the folder it names wait for it.
void run_inline(Application& app, const CommandCall& call, std::string_view key,
                const CommandBodies::InlineBody& body, Where where, bool grant = false) {
    std::shared_ptr<SharedRegistry> registry = app.registry();
    auto value = read_string_arg(call.name, key, call.payload);
    if (!value)
        return call.responder->respond(ErrorAnswer{value.error().text()});
    if (where == Where::CallingThread)
        return call.responder->respond(answer_from(body(app, *registry, *value)));
    std::vector<files::PendingGrants::Grant> pending;
    if (grant)
        pending = {app.fs_scope().pending().begin(*value), app.asset_scope().pending().begin(*value)};
    std::filesystem::path at = *value;
    auto run = [&app, body, registry, value = std::move(*value), responder = call.responder,
                pending = std::move(pending)]() mutable {
        Answer answer;
        try {
            answer = answer_from(body(app, *registry, value));
        } catch (const std::exception& error) {
            answer = ErrorAnswer{error.what()};
        }
        pending.clear();
        responder->respond(std::move(answer));
    };
    try {
        app.executor().spawn_file_work({.paths = {std::move(at)}}, std::move(run));
    } catch (const std::exception& error) {
        call.responder->respond(ErrorAnswer{error.what()});
    }
}

// Runs a change of the record: its place in the page's order is taken now, as the call arrives;
// the check runs as file work, and the change takes effect in its place.
void change_record(Application& app, const CommandCall& call, std::string_view key,
                   const CommandBodies::RecordChange& body) {
    std::shared_ptr<SharedRegistry> registry = app.registry();
    auto value = read_string_arg(call.name, key, call.payload);
    if (!value)
        return call.responder->respond(ErrorAnswer{value.error().text()});
    auto place = registry->root_order().reserve();
    std::filesystem::path at = *value;
    auto check = [&app, body, registry, place, value = std::move(*value), responder = call.responder] {
        auto checked = [&]() -> Result<std::filesystem::path> {
            try {
                return body.check(value);
            } catch (const std::exception& error) {
                return fail(error.what());
            }
        }();
        place->take_effect([&app, body, registry, value, responder, checked = std::move(checked)]() mutable {
            try {
                body.store(app, *registry, value, std::move(checked),
                           [responder](CommandBodies::InlineAnswer answer) {
                               responder->respond(answer_from(answer));
                           });
            } catch (const std::exception& error) {
                responder->respond(ErrorAnswer{error.what()});
            }
        });
    };
    try {
        app.executor().spawn_file_work({.paths = {std::move(at)}}, std::move(check));
    } catch (const std::exception& error) {
        // The place is let go unfilled: the calls after it do not wait for this one.
        call.responder->respond(ErrorAnswer{error.what()});
    }
}

} // namespace

std::optional<std::string_view> CommandCall::header(std::string_view wanted) const {
    for (const auto& header : headers) {
        if (header.name.size() == wanted.size() &&
            std::equal(header.name.begin(), header.name.end(), wanted.begin(), [](char a, char b) {
                auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
                return lower(a) == lower(b);
            }))
            return header.value;
    }
    return std::nullopt;
}

Answer json_null() {
    return JsonAnswer{"null"};
}

Answer json_string(std::string_view text) {
    return JsonAnswer{dump_json(nlohmann::json(std::string(text)))};
}

Answer json_optional_string(const std::optional<std::string>& text) {
    return text ? json_string(*text) : json_null();
}

bool dispatch_command(Application& app, CommandCall call, const CommandBodies& bodies) {
    auto command = match_command(call.name);
    if (!command)
        return false;

    // A task command moves the whole call onto the async runtime and returns at once; the task
    // answers when its work is done.
    auto start_task = [&](const CommandBodies::TaskBody& body) {
        if (!body)
            return false;
        app.executor().spawn([&app, body, call = std::move(call)]() mutable { body(app, std::move(call)); });
        return true;
    };

    auto run_inline_if = [&](const CommandBodies::InlineBody& body, std::string_view key, Where where) {
        if (!body)
            return false;
        run_inline(app, call, key, body, where);
        return true;
    };

    switch (*command) {
    case Command::GetRoot: {
        // The root as the "set_root" calls sent before this one leave it: at once when none of
        // them is still being checked, else as soon as the last of them has taken effect.
        auto registry = app.registry();
        registry->root_order().after_earlier([registry, responder = call.responder] {
            responder->respond(json_optional_string(registry->snapshot()->root));
        });
        return true;
    }
    case Command::MachineId:
        // Fixed once loaded: nothing sent before it can change it.
        call.responder->respond(json_string(app.registry()->snapshot()->machine));
        return true;
    case Command::AllowExit:
        // The store comes before the answer, so the flag is set by the time the page's call
        // resolves and the page goes on to destroy the window.
        EXIT_ALLOWED.store(true, std::memory_order_seq_cst);
        call.responder->respond(json_null());
        return true;
    // "set_root" checks the folder and writes the record, "allow_folder" checks the folder, and
    // the reveal commands check their paths; "open_url" only starts the opener.
    case Command::SetRoot:
        if (!bodies.set_root)
            return false;
        change_record(app, call, "path", bodies.set_root);
        return true;
    case Command::AllowFolder:
        if (!bodies.allow_folder)
            return false;
        run_inline(app, call, "path", bodies.allow_folder, Where::FileWork, /*grant=*/true);
        return true;
    case Command::RevealMedia:
        return run_inline_if(bodies.reveal_media, "path", Where::FileWork);
    case Command::RevealFolder:
        return run_inline_if(bodies.reveal_folder, "path", Where::FileWork);
    case Command::OpenUrl:
        return run_inline_if(bodies.open_url, "url", Where::CallingThread);
    case Command::RevealSaved:
        return run_inline_if(bodies.reveal_saved, "path", Where::FileWork);
    case Command::PickFolder:
        return start_task(bodies.pick_folder);
    case Command::SaveFile:
        return start_task(bodies.save_file);
    case Command::FetchImage:
        return start_task(bodies.fetch_image);
    }
    return false;
}

} // namespace quorvel::app
