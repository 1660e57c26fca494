#include "app/dispatch.h"
#include "fetch/image_download.h"
#include "files/commands.h"

#include <thread>

namespace quorvel::app {

namespace {

// The folder and file commands reach the shell's scopes, dialogs and opener through one bundle.
files::FileServices services_for(Application& app, SharedRegistry& registry) {
    return files::FileServices{
        .registry = registry,
        .fs_scope = app.fs_scope(),
        .asset_scope = app.asset_scope(),
        .dialogs = app.dialogs(),
        .opener = app.opener(),
        .executor = app.executor(),
    };
}

template <CommandBodies::InlineAnswer (*Body)(files::FileServices&, std::string_view)>
CommandBodies::InlineBody file_command() {
    return [](Application& app, SharedRegistry& registry, const std::string& arg) {
        auto services = services_for(app, registry);
        return Body(services, arg);
    };
}

CommandBodies::RecordChange root_change() {
    return {
        .check = [](const std::string& arg) { return files::check_root(arg); },
        .store =
            [](Application& app, SharedRegistry& registry, const std::string& arg,
               Result<std::filesystem::path> checked, CommandBodies::Answered answered) {
                auto services = services_for(app, registry);
                files::store_root(services, arg, std::move(checked), std::move(answered));
            },
    };
}

// Sends a file command's answer through the call's responder, keeping the services alive until
// the command is done with them.
files::AnswerCallback answer_to(std::shared_ptr<Responder> responder,
                                std::shared_ptr<files::FileServices> services) {
    return [responder = std::move(responder), services = std::move(services)](files::CommandAnswer answer) {
        if (!answer)
            responder->respond(ErrorAnswer{answer.error().text()});
        else
            responder->respond(json_optional_string(*answer));
    };
}

void pick_folder_task(Application& app, CommandCall call) {
    auto registry = app.registry();
    auto title = read_string_arg(call.name, "title", call.payload);
    if (!title)
        return call.responder->respond(ErrorAnswer{title.error().text()});
    auto services = std::make_shared<files::FileServices>(services_for(app, *registry));
    files::pick_folder(*services, std::move(*title), answer_to(call.responder, services));
}

void save_file_task(Application& app, CommandCall call) {
    auto registry = app.registry();
    // The file's bytes move on to the task; a large export is never held twice.
    std::optional<std::vector<uint8_t>> body;
    if (auto* raw = std::get_if<RawPayload>(&call.payload))
        body.emplace(std::move(raw->body));
    files::Headers headers;
    headers.reserve(call.headers.size());
    for (auto& header : call.headers)
        headers.emplace_back(header.name, header.value);
    auto services = std::make_shared<files::FileServices>(services_for(app, *registry));
    files::save_file(*services, std::move(body), headers, answer_to(call.responder, services));
}

// Runs each task on a thread of its own, for the download's name look-ups. A look-up that outlives
// its download's deadline simply ends later; nothing waits for it.
class LookupThreads final : public Executor {
  public:
    void spawn(std::function<void()> task) override { std::thread(std::move(task)).detach(); }
    void spawn_blocking(std::function<void()> task) override { std::thread(std::move(task)).detach(); }
    void spawn_file_work(FileWork, std::function<void()> task) override {
        std::thread(std::move(task)).detach();
    }
};

void fetch_image_task(Application& app, CommandCall call) {
    auto url = read_string_arg(call.name, "url", call.payload);
    if (!url)
        return call.responder->respond(ErrorAnswer{url.error().text()});
    // The download blocks for as long as it runs: it waits on the blocking pool, not a worker.
    // Its name look-ups get threads of their own: queued on the same pool behind many waiting
    // downloads, they would never run, and every download would end in a time-out.
    app.executor().spawn_blocking([url = std::move(*url), responder = call.responder] {
        static LookupThreads lookups;
        try {
            auto answer = fetch::fetch_image_command(url, fetch::FetchOptions{.executor = &lookups});
            if (!answer)
                return responder->respond(ErrorAnswer{answer.error().text()});
            responder->respond(RawAnswer{std::move(*answer)});
        } catch (const std::exception& error) {
            responder->respond(ErrorAnswer{std::string("net:") + error.what()});
        } catch (...) {
            responder->respond(ErrorAnswer{"net:the download failed"});
        }
    });
}

} // namespace

const CommandBodies& linked_command_bodies() {
    static const CommandBodies bodies = [] {
        CommandBodies table;
        table.set_root = root_change();
        table.open_url = file_command<files::open_url>();
        table.allow_folder = file_command<files::allow_folder>();
        table.reveal_saved = file_command<files::reveal_saved>();
        table.reveal_media = file_command<files::reveal_media>();
        table.reveal_folder = file_command<files::reveal_folder>();
        table.pick_folder = pick_folder_task;
        table.save_file = save_file_task;
        table.fetch_image = fetch_image_task;
        return table;
    }();
    return bodies;
}

} // namespace quorvel::app
