/*
 * Carries out the page's file commands: granting folders, storing the root, opening web URLs,
 * revealing saved, media or granted paths, and the dialog-driven folder pick and file save. Direct
 * commands return a CommandAnswer at once. pick_folder and save_file copy FileServices into a
 * shared_ptr that the dialog's waiting callback keeps, and they answer through one OnceAnswer, so
 * normal and exception paths together deliver at most one answer. Changes to the registry are made
 * inside registry.change, and their answer is given only in the callback handed to registry.write.
 */
#include "files/commands.h"

#include "base/text.h"
#include "files/dialog_channel.h"
#include "files/messages.h"
#include "url/url.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

namespace quorvel::files {

namespace fs = std::filesystem;

namespace {

// Success without a value: JSON null.
constexpr std::optional<std::string> NOTHING = std::nullopt;

// Whether the record as it is now grants `path`; a change in progress is not waited for.
bool granted_now(const SharedRegistry& shared, const fs::path& path) {
    return inside_granted(*shared.snapshot(), path);
}

// The answer channel of a task command: whatever happens, at most one answer gets through.
class OnceAnswer {
  public:
    explicit OnceAnswer(AnswerCallback done) : m_done(std::move(done)) {}
    void operator()(CommandAnswer answer) {
        // exchange returns the earlier value, so only the first caller, on any thread, sees false
        // and passes its answer on. A later answer, such as one from a catch after the record
        // already answered, is dropped.
        if (!m_answered.exchange(true))
            m_done(std::move(answer));
    }

  private:
    AnswerCallback m_done;
    std::atomic<bool> m_answered = false;
};

CommandAnswer failure_of(std::exception_ptr error) {
    try {
        // The stored exception is rethrown only so that its message can be read; anything that is
        // not a std::exception gets a fixed text.
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return fail(thrown.what());
    } catch (...) {
        return fail("unexpected failure");
    }
}

// Runs the rest of a task command and hands its answer on, whatever happens inside.
template <class Body> void finish(OnceAnswer& done, Body&& body) {
    // NOTHING only gives the answer a value before the try. done runs outside the try, so a throw
    // from the answer callback is not caught here.
    CommandAnswer answer = NOTHING;
    try {
        answer = body();
    } catch (...) {
        answer = failure_of(std::current_exception());
    }
    done(std::move(answer));
}

// The folder the user chose, checked and granted to the page; none when the dialog was cancelled.
Result<std::optional<fs::path>> grant_picked_folder(FileServices& services, Result<DialogAnswer> waited) {
    // There are three outcomes: waiting itself failed, the dialog was cancelled (an empty
    // optional), or the dialog reported an error inside.
    if (!waited)
        return tl::unexpected(std::move(waited.error()));
    if (!waited->has_value())
        return std::nullopt;
    Result<fs::path>& chosen = **waited;
    if (!chosen)
        return tl::unexpected(std::move(chosen.error()));
    const std::string chosen_text = path_string(*chosen);
    auto checked = canon_dir_identified(chosen_text);
    if (!checked)
        return tl::unexpected(std::move(checked.error()));
    const fs::path& folder = checked->path;
    // A folder that is too broad is refused before any grant is made.
    if (too_broad(folder, services.environment))
        return fail(std::string(messages::FOLDER_TOO_BROAD));
    if (auto granted = allow_dir(services.fs_scope, services.asset_scope, folder, checked->identity);
        !granted)
        return tl::unexpected(std::move(granted.error()));
    return folder;
}

// Adds the granted folder to the record when it is not listed yet, and answers its text once the
// record file holds it.
void record_picked_folder(FileServices& services, const fs::path& folder, std::shared_ptr<OnceAnswer> done) {
    // Duplicates are detected with paths_equal, not ==; a folder already listed is neither added
    // again nor written again.
    const bool added = services.registry.change([&](Registry& registry) {
        const bool known = std::any_of(registry.granted.begin(), registry.granted.end(),
                                       [&](const fs::path& entry) { return paths_equal(entry, folder); });
        if (!known)
            registry.granted.push_back(folder);
        return !known;
    });
    std::string text = path_string(folder);
    // Already recorded: the answer is given at once, without writing the record.
    if (!added)
        return (*done)(std::move(text));
    // The callback holds the shared OnceAnswer, so it stays alive until the write calls back.
    services.registry.write(services.executor, [done, text = std::move(text)] { (*done)(text); });
}

CommandAnswer finish_save_file(FileServices& services, Result<DialogAnswer> waited,
                               const std::vector<uint8_t>& body) {
    if (!waited)
        return tl::unexpected(std::move(waited.error()));
    if (!waited->has_value())
        return NOTHING;
    Result<fs::path>& chosen = **waited;
    if (!chosen)
        return tl::unexpected(std::move(chosen.error()));
    const fs::path& target = *chosen;
    // The body's bytes are viewed as characters without a copy.
    if (auto written = write_through_sibling(
            target, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        !written)
        return fail(messages::save_failed(written.error().text()));
    // remember_saved records the target in last_saved, and reveal_saved later reveals only paths
    // found there.
    remember_saved(target, services.last_saved);
    return path_string(target);
}

// Only the key is lowercased, so `name` must be given in lower case, as "x-file-name"; the first
// matching header wins.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (ascii_lower(key) == name)
            return value;
    }
    return std::nullopt;
}

} // namespace

std::string answer_json(const std::optional<std::string>& value) {
    // An absent value becomes the JSON null; any other value becomes a compact JSON string.
    if (!value)
        return "null";
    // Answers are built as valid UTF-8 (`path_string`); a stray byte is replaced, never thrown on.
    return nlohmann::json(*value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Only a folder that the registry already lists is granted to the scopes again. A folder that is
// too broad and a folder that is not listed get the same message.
CommandAnswer allow_folder(FileServices& services, std::string_view path) {
    auto checked = canon_dir_identified(path);
    if (!checked)
        return tl::unexpected(std::move(checked.error()));
    const fs::path& folder = checked->path;
    if (too_broad(folder, services.environment))
        return fail(messages::folder_not_granted(path));
    if (!granted_now(services.registry, folder))
        return fail(messages::folder_not_granted(path));
    if (auto granted = allow_dir(services.fs_scope, services.asset_scope, folder, checked->identity);
        !granted)
        return tl::unexpected(std::move(granted.error()));
    return path_string(folder);
}

// Only canonicalises the path; store_root takes this result as `checked`.
Result<fs::path> check_root(std::string_view path) {
    return canon_dir(path);
}

void store_root(FileServices& services, std::string_view path, Result<fs::path> checked,
                AnswerCallback done) {
    if (!checked)
        return done(tl::unexpected(std::move(checked.error())));
    const bool stored = services.registry.change([&](Registry& registry) {
        // The grant is checked inside the change, against the registry being changed, not against
        // a snapshot.
        if (!inside_granted(registry, *checked))
            return false;
        // Replaced also when it is the same: the record is written again all the same.
        registry.root = path_string(*checked);
        return true;
    });
    if (!stored)
        return done(fail(messages::folder_not_granted(path)));
    services.registry.write(services.executor, [done = std::move(done)] { done(NOTHING); });
}

CommandAnswer open_url(FileServices& services, std::string_view url) {
    // The text is trimmed before parsing, and the parsed href, not the raw text, goes to the
    // opener. For example, "mailto:x" parses but fails with ONLY_WEB_URLS.
    auto parsed = url::parse(trim_white_space(url));
    if (!parsed)
        return fail(std::string(messages::INVALID_URL));
    const bool web = parsed->scheme() == "http" || parsed->scheme() == "https";
    if (!web || !parsed->parsed_host())
        return fail(std::string(messages::ONLY_WEB_URLS));
    if (auto opened = services.opener.open_url(parsed->href()); !opened)
        return fail(messages::browser_failed(opened.error().text()));
    return NOTHING;
}

CommandAnswer reveal_saved(FileServices& services, std::string_view path) {
    const std::optional<fs::path> entry = services.last_saved.find(path);
    std::error_code error;
    // The error_code overload turns a failing stat into false, not a throw, so a saved file that
    // is gone since gives CANNOT_REVEAL_SAVED.
    if (!entry || !fs::is_regular_file(*entry, error))
        return fail(std::string(messages::CANNOT_REVEAL_SAVED));
    if (auto revealed = services.opener.reveal(*entry); !revealed)
        return tl::unexpected(std::move(revealed.error()));
    return NOTHING;
}

CommandAnswer reveal_media(FileServices& services, std::string_view path) {
    if (!path.starts_with('/'))
        return fail(messages::invalid_file_path(path));
    std::error_code error;
    fs::path canonical;
    // A path that holds a NUL byte is never canonicalised; `canonical` stays empty and answers
    // file_not_found. Canonicalising resolves links, so the grant check judges where the file
    // really lies.
    if (path.find('\0') == std::string_view::npos)
        canonical = fs::canonical(fs::path(path), error);
    if (canonical.empty() || error)
        return fail(messages::file_not_found(path));
    if (!fs::is_regular_file(canonical, error))
        return fail(messages::not_a_file(path));
    canonical = strip_verbatim(canonical);
    if (!granted_now(services.registry, canonical))
        return fail(messages::file_not_granted(path));
    if (auto revealed = services.opener.reveal(canonical); !revealed)
        return tl::unexpected(std::move(revealed.error()));
    return NOTHING;
}

CommandAnswer reveal_folder(FileServices& services, std::string_view path) {
    auto folder = canon_dir(path);
    if (!folder)
        return tl::unexpected(std::move(folder.error()));
    if (!granted_now(services.registry, *folder))
        return fail(messages::folder_not_granted(path));
    if (auto revealed = services.opener.reveal(*folder); !revealed)
        return tl::unexpected(std::move(revealed.error()));
    return NOTHING;
}

void pick_folder(FileServices& services, std::string title, AnswerCallback done) {
    // Made before the try, so that the catch can still answer through it.
    auto once = std::make_shared<OnceAnswer>(std::move(done));
    try {
        // The task outlives this call, so it keeps its own copy of the service handles.
        auto shared = std::make_shared<FileServices>(services);
        auto [callback, receiver] = make_dialog_channel();
        shared->dialogs.pick_folder(std::move(title), std::move(callback));
        // Everything in this callback has its own try, because it runs later on the executor,
        // outside the outer try.
        wait_dialog_result(shared->executor, std::move(receiver),
                           [shared, once](Result<DialogAnswer> waited) {
                               try {
                                   auto folder = grant_picked_folder(*shared, std::move(waited));
                                   if (!folder)
                                       return (*once)(tl::unexpected(std::move(folder.error())));
                                   if (!*folder)
                                       return (*once)(NOTHING);
                                   record_picked_folder(*shared, **folder, once);
                               } catch (...) {
                                   (*once)(failure_of(std::current_exception()));
                               }
                           });
    } catch (...) {
        (*once)(failure_of(std::current_exception()));
    }
}

void save_file(FileServices& services, std::optional<std::vector<uint8_t>> raw_body, const Headers& headers,
               AnswerCallback done) {
    auto once = std::make_shared<OnceAnswer>(std::move(done));
    // Without a body, no dialog is opened at all.
    if (!raw_body) {
        (*once)(fail(std::string(messages::NO_FILE_DATA)));
        return;
    }
    try {
        SaveDialogSettings settings;
        settings.title = std::string(messages::SAVE_DIALOG_TITLE);
        // A missing header gives nullopt to decode_file_name_header; the filter is derived from
        // the name that is suggested.
        settings.suggested_name =
            safe_file_name(decode_file_name_header(find_header(headers, "x-file-name")));
        settings.filter = filter_for(settings.suggested_name);

        auto shared = std::make_shared<FileServices>(services);
        // The body is moved into shared const storage, so the callback can keep it without a copy.
        auto body = std::make_shared<const std::vector<uint8_t>>(std::move(*raw_body));
        auto [callback, receiver] = make_dialog_channel();
        shared->dialogs.save_file(std::move(settings), std::move(callback));
        wait_dialog_result(
            shared->executor, std::move(receiver), [shared, body, once](Result<DialogAnswer> waited) {
                // finish turns anything that finish_save_file throws into a failure answer.
                finish(*once, [&] { return finish_save_file(*shared, std::move(waited), *body); });
            });
    } catch (...) {
        (*once)(failure_of(std::current_exception()));
    }
}

} // namespace quorvel::files
