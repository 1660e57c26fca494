#include "app/dispatch.h"
#include "app/fake_application.h"
#include "app/quit.h"
#include "files/saving.h"
#include "files/scope.h"
#include "files/test_support.h"

#include <gtest/gtest.h>

namespace quorvel::app {
namespace {

using testing::FakeApplication;

// `text` with every `from` in it replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
    // again: replaced("~/A", "~", "/t") replaces at 0, giving "/t/A", and the next search starts
    // at 2 and finds nothing.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Collects the answers of one call; a correct dispatcher sends at most one.
class RecordingResponder final : public Responder {
  public:
    // Appends rather than overwrites, so a dispatcher that answers twice shows two entries and
    // fails every test that compares the whole list.
    void respond(Answer answer) override { answers.push_back(std::move(answer)); }
    std::vector<Answer> answers;
};

// Flattens an answer to one comparable line: the variant kind as a prefix, then the JSON text, the
// raw bytes copied into a string, or the error text.
std::string show(const Answer& answer) {
    if (auto* json = std::get_if<JsonAnswer>(&answer))
        return "json " + json->text;
    if (auto* raw = std::get_if<RawAnswer>(&answer))
        return "raw " + std::string(raw->body.begin(), raw->body.end());
    return "error " + std::get<ErrorAnswer>(answer).text;
}

// `handled` is what `dispatch_command` returned; `answers` holds every answer sent, gathered only
// after all queued work has run.
struct Outcome {
    bool handled = false;
    std::vector<std::string> answers;
};

// Parses the text as JSON, so the rows must hold well-formed JSON.
Payload json(const char* text) {
    return JsonPayload{nlohmann::json::parse(text)};
}
// Takes the bytes up to the first NUL, since the length comes from `strlen`.
Payload raw(const char* text) {
    return RawPayload{Bytes(text, text + std::strlen(text))};
}

class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // `EXIT_ALLOWED` is a global that "allow_exit" sets, so it is cleared both before and
        // after each test to keep one test's exit flag out of the next.
        EXIT_ALLOWED.store(false);
        Registry record;
        record.machine = "18c5a1b2c3d4e5f6-3039";
        record.root = "/home/ala/Śledztwa";
        // The machine and root here are what "machine_id" and "get_root" answer in the rows below.
        app.registry_state = std::make_shared<SharedRegistry>(std::move(record));

        // Stand-in bodies that show which value reached them.
        auto echo = [this](std::string name) {
            // Logs "name(arg)" so rows can check which body ran and with what value. The argument
            // "refuse" yields a failure, to exercise the error path. "allow_folder" answers its
            // argument as a JSON string and the other bodies answer JSON null.
            return [this, name](Application&, SharedRegistry&,
                                const std::string& arg) -> CommandBodies::InlineAnswer {
                body_calls.push_back(name + "(" + arg + ")");
                if (arg == "refuse")
                    return fail("Folder nie jest dozwolony.");
                return std::optional<std::string>(name == "allow_folder" ? std::optional<std::string>(arg)
                                                                         : std::nullopt);
            };
        };
        // "set_root" in its two steps, the store answering what the check found.
        bodies.set_root = {
            .check = [this](const std::string& arg) -> Result<std::filesystem::path> {
                // The check logs under plain "set_root(...)", so rows see one entry for the
                // command although it runs in two steps.
                body_calls.push_back("set_root(" + arg + ")");
                if (arg == "refuse")
                    return fail("Folder nie jest dozwolony.");
                return std::filesystem::path(arg);
            },
            .store =
                [](Application&, SharedRegistry&, const std::string&, Result<std::filesystem::path> checked,
                   CommandBodies::Answered answered) {
                    // Answers JSON null when the check succeeded, and otherwise forwards the
                    // check's error text unchanged.
                    answered(checked ? CommandBodies::InlineAnswer(std::nullopt)
                                     : tl::unexpected(std::move(checked.error())));
                },
        };
        bodies.open_url = echo("open_url");
        bodies.allow_folder = echo("allow_folder");
        bodies.reveal_saved = echo("reveal_saved");
        bodies.reveal_media = echo("reveal_media");
        bodies.reveal_folder = echo("reveal_folder");
        auto task = [this](std::string name) {
            return [this, name](Application&, CommandCall call) {
                auto title = read_string_arg(call.name, "title", call.payload);
                body_calls.push_back(name + " task");
                call.responder->respond(title ? json_string(*title)
                                              : Answer{ErrorAnswer{title.error().text()}});
            };
        };
        bodies.pick_folder = task("pick_folder");
        bodies.save_file = task("save_file");
        bodies.fetch_image = task("fetch_image");
    }
    // Cleared again so a test that set the flag leaves the global as it found it.
    void TearDown() override { EXIT_ALLOWED.store(false); }

    Outcome call(std::string name, Payload payload) {
        auto responder = std::make_shared<RecordingResponder>();
        Outcome outcome;
        outcome.handled =
            dispatch_command(app, CommandCall{std::move(name), std::move(payload), {}, responder}, bodies);
        // Drains the fake executor, so commands answered from file work or a worker have answered
        // before the answers are read.
        app.fake_executor.run_all();
        for (auto& answer : responder->answers)
            outcome.answers.push_back(show(answer));
        return outcome;
    }

    FakeApplication app;
    CommandBodies bodies;
    std::vector<std::string> body_calls;
};

// Case changes, surrounding blanks, prefixes, suffixes, the empty name and another shell command
// must all be unknown, with nothing answered and no body called.
TEST_F(DispatchTest, NamesMatchExactly) {
    for (const char* name : {"Get_root", "get_root ", " get_root", "get_roots", "get_roo", "GET_ROOT", "",
                             "x", "reveal_folders", "window.destroy"}) {
        SCOPED_TRACE(name);
        auto outcome = call(name, json("{}"));
        EXPECT_FALSE(outcome.handled);
        EXPECT_TRUE(outcome.answers.empty());
    }
    // The explicit length of 9 keeps the trailing NUL in the name, so a dispatcher comparing it as
    // a C string would wrongly match "get_root".
    EXPECT_FALSE(call(std::string("get_root\0", 9), json("{}")).handled);
    EXPECT_TRUE(body_calls.empty());
}

// One row per call: the answers expected and the bodies it should reach. "get_root" ignores its
// payload, even extra keys or raw bytes. "set_root" treats a differently cased key or a JSON array
// as a missing key, and "open_url" names the JSON type it got.
TEST_F(DispatchTest, Answers) {
    struct Row {
        const char* name;
        Payload payload;
        std::vector<std::string> answers;
        std::vector<std::string> body_calls;
    };
    // The argument reader's error when a command that needs a key receives a raw bytes payload
    // instead of JSON.
    const std::string bytes_detail = "error invalid args `path` for command `reveal_folder`: command "
                                     "reveal_folder expected a value for key path "
                                     "but the IPC call used a bytes payload";
    const std::vector<Row> rows = {
        {"get_root", json("{}"), {"json \"/home/ala/Śledztwa\""}, {}},
        {"get_root", json(R"({"extra": 1, "path": 2})"), {"json \"/home/ala/Śledztwa\""}, {}},
        {"get_root", raw("bytes"), {"json \"/home/ala/Śledztwa\""}, {}},
        {"machine_id", json("null"), {"json \"18c5a1b2c3d4e5f6-3039\""}, {}},
        {"set_root", json(R"({"path": "/dane"})"), {"json null"}, {"set_root(/dane)"}},
        {"set_root",
         json("{}"),
         {"error invalid args `path` for command `set_root`: command set_root missing required key path"},
         {}},
        {"set_root",
         json(R"({"Path": "/dane"})"),
         {"error invalid args `path` for command `set_root`: command set_root missing required key path"},
         {}},
        {"set_root",
         json(R"(["/dane"])"),
         {"error invalid args `path` for command `set_root`: command set_root missing required key path"},
         {}},
        {"open_url",
         json(R"({"url": null})"),
         {"error invalid args `url` for command `open_url`: invalid type: null, expected a string"},
         {}},
        {"open_url",
         json(R"({"url": 5})"),
         {"error invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
         {}},
        {"open_url",
         json(R"({"url": -2})"),
         {"error invalid args `url` for command `open_url`: invalid type: integer `-2`, expected a string"},
         {}},
        {"open_url",
         json(R"({"url": true})"),
         {"error invalid args `url` for command `open_url`: invalid type: boolean `true`, expected a string"},
         {}},
        {"open_url",
         json(R"({"url": 1.5})"),
         {"error invalid args `url` for command `open_url`: invalid type: floating point `1.5`, expected a "
          "string"},
         {}},
        {"open_url",
         json(R"({"url": ["x"]})"),
         {"error invalid args `url` for command `open_url`: invalid type: sequence, expected a string"},
         {}},
        {"open_url",
         json(R"({"url": {}})"),
         {"error invalid args `url` for command `open_url`: invalid type: map, expected a string"},
         {}},
        {"open_url",
         json(R"({"url": "https://example.org/"})"),
         {"json null"},
         {"open_url(https://example.org/)"}},
        {"reveal_folder", raw("/dane"), {bytes_detail}, {}},
        {"reveal_folder",
         json(R"({"path": "refuse"})"),
         {"error Folder nie jest dozwolony."},
         {"reveal_folder(refuse)"}},
        {"allow_folder", json(R"({"path": "/dane/x"})"), {"json \"/dane/x\""}, {"allow_folder(/dane/x)"}},
        {"reveal_media", json(R"({"path": ""})"), {"json null"}, {"reveal_media()"}},
        {"reveal_saved", json(R"({"path": "/a.zip"})"), {"json null"}, {"reveal_saved(/a.zip)"}},
        {"pick_folder",
         json("{}"),
         {"error invalid args `title` for command `pick_folder`: command pick_folder missing required key "
          "title"},
         {"pick_folder task"}},
        {"fetch_image", json(R"({"title": "x"})"), {"json \"x\""}, {"fetch_image task"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The fixture's log accumulates across calls, so it is cleared for each row.
        body_calls.clear();
        auto outcome = call(row.name, row.payload);
        EXPECT_TRUE(outcome.handled);
        EXPECT_EQ(outcome.answers, row.answers);
        EXPECT_EQ(body_calls, row.body_calls);
    }
}

// With the root reset, "get_root" must answer JSON null instead of failing.
TEST_F(DispatchTest, NullRootIsJsonNull) {
    app.registry_state->change([](Registry& registry) {
        registry.root.reset();
        return true;
    });
    EXPECT_EQ(call("get_root", json("{}")).answers, std::vector<std::string>{"json null"});
}

TEST_F(DispatchTest, AllowExitSetsTheFlagBeforeAnsweringAnyPayload) {
    // Captures the flag at the moment of answering, so the test fails if the dispatcher answers
    // before it sets the flag.
    class FlagCheckingResponder final : public Responder {
      public:
        void respond(Answer answer) override {
            flag_at_answer = EXIT_ALLOWED.load();
            answered = show(answer);
        }
        bool flag_at_answer = false;
        std::string answered;
    };
    // Any payload is accepted, including JSON null, an array and a raw byte that is not valid
    // UTF-8. No executor run is needed because the answer comes before the dispatcher returns.
    for (Payload payload : {json("{}"), json("null"), json("[1]"), raw("\xff")}) {
        auto responder = std::make_shared<FlagCheckingResponder>();
        EXPECT_TRUE(dispatch_command(app, CommandCall{"allow_exit", payload, {}, responder}, bodies));
        EXPECT_TRUE(responder->flag_at_answer);
        EXPECT_EQ(responder->answered, "json null");
    }
    EXPECT_TRUE(EXIT_ALLOWED.load());
}

// Two task calls must both be queued with neither answered yet. After the run, each answer must
// reach its own responder with its own title.
TEST_F(DispatchTest, TaskCommandsRunOnTheRuntimeAndAnswerLater) {
    auto first = std::make_shared<RecordingResponder>();
    auto second = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(
        dispatch_command(app, CommandCall{"fetch_image", json(R"({"title": "a"})"), {}, first}, bodies));
    EXPECT_TRUE(
        dispatch_command(app, CommandCall{"fetch_image", json(R"({"title": "b"})"), {}, second}, bodies));
    EXPECT_TRUE(first->answers.empty());
    EXPECT_EQ(app.fake_executor.queued.size(), 2u);
    app.fake_executor.run_all();
    ASSERT_EQ(first->answers.size(), 1u);
    ASSERT_EQ(second->answers.size(), 1u);
    EXPECT_EQ(show(first->answers[0]), "json \"a\"");
    EXPECT_EQ(show(second->answers[0]), "json \"b\"");
}

// The calling thread is the main loop: only commands that touch no file system are answered on
// it. The bodies that check folders and paths, or write the record, run whole on the file pool;
// the task commands start on a worker. A malformed call is refused at once either way.
TEST_F(DispatchTest, EachCommandRunsWhereItsWaitingHarmsNothingElse) {
    using Pool = testing::FakeExecutor::Pool;
    struct Row {
        const char* name;
        const char* payload;
        std::vector<Pool> queued; // empty: answered before the dispatcher returns
        std::vector<std::string> body_calls_at_once;
    };
    const Row rows[] = {
        {"get_root", "{}", {}, {}},
        {"machine_id", "{}", {}, {}},
        {"allow_exit", "{}", {}, {}},
        {"open_url", R"({"url": "https://x/"})", {}, {"open_url(https://x/)"}},
        {"set_root", R"({"path": "/dane"})", {Pool::FileWork}, {}},
        {"allow_folder", R"({"path": "/dane"})", {Pool::FileWork}, {}},
        {"reveal_saved", R"({"path": "/a.zip"})", {Pool::FileWork}, {}},
        {"reveal_media", R"({"path": "/dane/a.png"})", {Pool::FileWork}, {}},
        {"reveal_folder", R"({"path": "/dane"})", {Pool::FileWork}, {}},
        {"set_root", "{}", {}, {}},
        {"reveal_folder", R"({"path": 1})", {}, {}},
        {"pick_folder", R"({"title": "t"})", {Pool::Workers}, {}},
        {"save_file", R"({"title": "t"})", {Pool::Workers}, {}},
        {"fetch_image", R"({"title": "t"})", {Pool::Workers}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + row.payload);
        body_calls.clear();
        auto responder = std::make_shared<RecordingResponder>();
        // `row.payload` is JSON text, parsed here and again below to read the path that file work
        // must be given.
        ASSERT_TRUE(dispatch_command(app, CommandCall{row.name, json(row.payload), {}, responder}, bodies));
        std::vector<Pool> queued;
        // The comparison assumes the queue holds only this row's work, as left by the previous
        // row's `run_all`.
        for (const auto& task : app.fake_executor.queued) {
            queued.push_back(task.pool);
            // File work goes to the file system of the path it is given.
            if (task.pool == Pool::FileWork) {
                // Only rows that queue file work reach this line, and all of them carry a "path"
                // key.
                const std::string path = nlohmann::json::parse(row.payload).at("path");
                EXPECT_EQ(task.where.paths, std::vector<std::filesystem::path>{path});
            }
        }
        EXPECT_EQ(queued, row.queued);
        EXPECT_EQ(body_calls, row.body_calls_at_once);
        // Before anything runs, a call is answered once only if it queued nothing; otherwise it is
        // still unanswered. After the run, every call has exactly one answer.
        EXPECT_EQ(responder->answers.size(), row.queued.empty() ? 1u : 0u);
        app.fake_executor.run_all();
        EXPECT_EQ(responder->answers.size(), 1u);
    }
}

TEST_F(DispatchTest, UnlinkedBodiesLeaveTheirCommandsUnknown) {
    // With every body empty, each command that needs a body becomes unknown, while "get_root"
    // stays handled because it needs none.
    bodies = CommandBodies{};
    for (const char* name : {"set_root", "open_url", "save_file", "pick_folder", "fetch_image",
                             "allow_folder", "reveal_saved", "reveal_media", "reveal_folder"}) {
        SCOPED_TRACE(name);
        // The payload carries all three keys, so a refusal cannot be put down to a missing
        // argument.
        auto outcome = call(name, json(R"({"path": "/x", "url": "https://x/", "title": "t"})"));
        EXPECT_FALSE(outcome.handled);
        EXPECT_TRUE(outcome.answers.empty());
    }
    EXPECT_TRUE(call("get_root", json("{}")).handled);
}

// The nine commands with bodies of their own, each run through the real bodies against fakes of
// the platform. Every row's input is one that only its own body answers this way, with these
// effects and no others, so a body wired to the wrong command fails its row.
TEST(DispatchLinkedBodies, EachCommandRunsItsOwnBody) {
    // A row with `file_name` sends `payload` as raw bytes with an X-File-Name header.
    // `dialog_answer`, when set, is the path the fake dialog returns, relative to the temporary
    // folder.
    struct Row {
        const char* name;
        std::string payload; // JSON text, or the raw body when `file_name` is set
        std::optional<std::string> file_name = {};
        std::optional<std::string> dialog_answer = {}; // below the temporary folder
        std::string answer;
        std::vector<std::string> effects;
    };
    // "~" stands for the temporary folder in the rows.
    const Row rows[] = {
        {.name = "set_root",
         .payload = R"({"path": "~/Sprawy"})",
         .answer = "json null",
         .effects = {"root ~/Sprawy"}},
        {.name = "allow_folder",
         .payload = R"({"path": "~/Sprawy"})",
         .answer = "json \"~/Sprawy\"",
         .effects = {"scope ~/Sprawy"}},
        {.name = "open_url",
         .payload = R"({"url": "https://example.org/a"})",
         .answer = "json null",
         .effects = {"opened https://example.org/a"}},
        {.name = "reveal_saved",
         .payload = R"({"path": "~/eksport.zip"})",
         .answer = "json null",
         .effects = {"revealed ~/eksport.zip"}},
        {.name = "reveal_media",
         .payload = R"({"path": "~/Sprawy/notatka.txt"})",
         .answer = "json null",
         .effects = {"revealed ~/Sprawy/notatka.txt"}},
        {.name = "reveal_folder",
         .payload = R"({"path": "~/Sprawy"})",
         .answer = "json null",
         .effects = {"revealed ~/Sprawy"}},
        {.name = "pick_folder",
         .payload = R"({"title": "Wybierz folder akt"})",
         .dialog_answer = "Nowe",
         .answer = "json \"~/Nowe\"",
         .effects = {"dialog Wybierz folder akt", "granted ~/Nowe", "scope ~/Nowe"}},
        {.name = "save_file",
         .payload = "dane",
         .file_name = "raport%20A.pdf",
         .dialog_answer = "raport.pdf",
         .answer = "json \"~/raport.pdf\"",
         .effects = {"dialog Zapisz jako: raport A.pdf", "wrote ~/raport.pdf: dane"}},
        // Refused before any network use: only http and https are fetched.
        {.name = "fetch_image",
         .payload = R"({"url": "ftp://example.org/a.png"})",
         .answer = "error scheme",
         .effects = {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row gets a fresh temporary folder, app, scopes and fakes, so no effect of one row
        // shows up in another.
        files::testing::TempFolder temp;
        const std::string home = temp.path().string();
        auto with_home = [&](const std::string& text) { return replaced(text, "~", home); };
        auto without_home = [&](const std::string& text) { return replaced(text, home, "~"); };
        temp.make_file("Sprawy/notatka.txt");
        temp.make_dir("Nowe");
        // Records eksport.zip through the saving unit, and the "reveal_saved" row then reveals
        // that file.
        files::remember_saved(temp.make_file("eksport.zip"));

        FakeApplication app;
        files::FsScope fs_scope;
        files::AssetScope asset_scope;
        files::testing::FakeDialogs dialogs;
        files::testing::FakeOpener opener;
        app.fs_scope_in_use = &fs_scope;
        app.asset_scope_in_use = &asset_scope;
        app.dialogs_in_use = &dialogs;
        app.opener_in_use = &opener;
        Registry record;
        record.file = temp / "dane/uprawnienia-folderow.json";
        record.machine = "m";
        // The record starts with one granted folder. The effects loop below lists grants from
        // index 1, so only grants added by the call appear, such as "~/Nowe" after "pick_folder".
        record.granted = {temp / "Sprawy"};
        app.registry_state = std::make_shared<SharedRegistry>(std::move(record));
        if (row.dialog_answer)
            dialogs.answer = Result<std::filesystem::path>(temp / *row.dialog_answer);

        CommandCall call{row.name, JsonPayload{}, {}, std::make_shared<RecordingResponder>()};
        if (row.file_name) {
            call.payload = RawPayload{Bytes(row.payload.begin(), row.payload.end())};
            call.headers = {{"X-File-Name", *row.file_name}};
        } else {
            call.payload = JsonPayload{nlohmann::json::parse(with_home(row.payload))};
        }
        // The responder is recovered before `call` is moved into the dispatcher, so its answers
        // stay readable.
        auto responder = std::static_pointer_cast<RecordingResponder>(call.responder);
        ASSERT_TRUE(dispatch_command(app, std::move(call)));
        app.fake_executor.run_all();
        ASSERT_EQ(responder->answers.size(), 1u);
        EXPECT_EQ(without_home(show(responder->answers[0])), row.answer);

        // Effects are gathered in a fixed order and compared as one list, so an extra or missing
        // effect fails the row. In the "save_file" row, the header "raport%20A.pdf" must arrive as
        // the suggested name "raport A.pdf".
        const Registry registry = *app.registry_state->snapshot();
        std::vector<std::string> effects;
        if (registry.root)
            effects.push_back("root " + *registry.root);
        for (const std::string& title : dialogs.folder_titles)
            effects.push_back("dialog " + title);
        for (const files::SaveDialogSettings& settings : dialogs.save_settings)
            effects.push_back("dialog " + settings.title + ": " + settings.suggested_name);
        for (size_t i = 1; i < registry.granted.size(); ++i)
            effects.push_back("granted " + registry.granted[i].string());
        for (const auto& folder : fs_scope.folders())
            effects.push_back("scope " + folder.string());
        for (const auto& path : opener.revealed)
            effects.push_back("revealed " + path.string());
        for (const auto& href : opener.opened)
            effects.push_back("opened " + href);
        // Lists a write only when the dialog's answer is a regular file. In the "pick_folder" row
        // it is a folder, so nothing is listed.
        if (row.dialog_answer && std::filesystem::is_regular_file(temp / *row.dialog_answer))
            effects.push_back("wrote " + (temp / *row.dialog_answer).string() + ": " +
                              files::testing::read_file(temp / *row.dialog_answer));
        for (std::string& effect : effects)
            effect = without_home(effect);
        EXPECT_EQ(effects, row.effects);
    }
}

// The page's order, with the real bodies: "set_root" calls and the calls sent after them, the
// folder checks of the changes run in whatever order the runtime happens to run them. Each row
// gives the calls in the order the page sent them, the order in which the checks end (by folder),
// the calls answered before any check has ended, and every answer.
TEST(DispatchOrder, ChangesOfTheRootTakeEffectInTheOrderThePageSentThem) {
    // `checks_end` gives the folders whose checks the test runs first, in that order.
    // `answered_at_once` gives the answers sent before any queued work ran.
    struct Row {
        const char* name;
        std::vector<std::string> calls; // "set_root <folder>", "get_root", "machine_id"
        std::vector<std::string> checks_end;
        std::vector<std::string> answered_at_once;
        std::vector<std::string> answers;
        std::string stored;
        std::string in_file; // "none" while nothing has written the file
    };
    // "~" stands for the granted folder, the root at the start.
    const Row rows[] = {
        {"a read after a change sees it",
         {"set_root ~/A", "get_root", "machine_id"},
         {"~/A"},
         {"machine_id -> json \"m\""},
         {"set_root ~/A -> json null", "get_root -> json \"~/A\"", "machine_id -> json \"m\""},
         "~/A",
         "~/A"},
        {"the later change is the one stored, whichever check ends first",
         {"set_root ~/A", "get_root", "set_root ~/B", "get_root"},
         {"~/B", "~/A"},
         {},
         {"set_root ~/A -> json null", "get_root -> json \"~/A\"", "set_root ~/B -> json null",
          "get_root -> json \"~/B\""},
         "~/B",
         "~/B"},
        {"a read before a change does not wait for it",
         {"get_root", "set_root ~/A"},
         {"~/A"},
         {"get_root -> json \"~\""},
         {"get_root -> json \"~\"", "set_root ~/A -> json null"},
         "~/A",
         "~/A"},
        {"a refused change leaves the root as it was",
         {"set_root ~/../Inne", "get_root"},
         {"~/../Inne"},
         {},
         {"set_root ~/../Inne -> error Brak zgody na dostęp do folderu: ~/../Inne", "get_root -> json \"~\""},
         "~",
         "none"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        files::testing::TempFolder temp;
        // Sprawy is both granted and the starting root. A and B lie inside it, and Inne lies
        // outside, so "~/../Inne" is refused.
        const std::string granted = temp.make_dir("Sprawy").string();
        temp.make_dir("Sprawy/A");
        temp.make_dir("Sprawy/B");
        temp.make_dir("Inne");
        auto with_home = [&](const std::string& text) { return replaced(text, "~", granted); };
        auto without_home = [&](const std::string& text) { return replaced(text, granted, "~"); };

        FakeApplication app;
        files::testing::FakeDialogs dialogs;
        files::testing::FakeOpener opener;
        app.dialogs_in_use = &dialogs;
        app.opener_in_use = &opener;
        Registry record;
        record.file = temp / "dane" / REGISTRY_FILE_NAME;
        record.machine = "m";
        record.granted = {granted};
        record.root = granted;
        app.registry_state = std::make_shared<SharedRegistry>(std::move(record));

        std::vector<std::shared_ptr<RecordingResponder>> responders;
        for (const std::string& call : row.calls) {
            // A call text is the command name, then optionally a blank and a folder, which becomes
            // the "path" argument with "~" expanded.
            const auto blank = call.find(' ');
            const std::string name = call.substr(0, blank);
            Payload payload = JsonPayload{nlohmann::json::object()};
            if (blank != std::string::npos)
                payload = JsonPayload{nlohmann::json{{"path", with_home(call.substr(blank + 1))}}};
            responders.push_back(std::make_shared<RecordingResponder>());
            ASSERT_TRUE(dispatch_command(app, CommandCall{name, std::move(payload), {}, responders.back()}));
        }
        // Lists answers in the order the calls were sent, not the order they arrived. The call
        // text is expanded and shrunk again so it matches the row's "~" form.
        auto answers = [&] {
            std::vector<std::string> seen;
            for (size_t i = 0; i < responders.size(); ++i)
                for (const Answer& answer : responders[i]->answers)
                    seen.push_back(without_home(with_home(row.calls[i]) + " -> " + show(answer)));
            return seen;
        };
        // Only calls that wait on nothing have answered here. A "get_root" sent after a "set_root"
        // is still waiting, while one sent before it has answered.
        EXPECT_EQ(answers(), row.answered_at_once);

        // The checks end in the row's order; what each of them leads to (the writes of the record)
        // runs after them.
        auto& queued = app.fake_executor.queued;
        // Runs the queued check for each listed folder, in the row's order. For example, in the
        // second row the check for "~/B" ends first, yet the root stored is "~/B" and the two
        // reads answer "~/A" then "~/B".
        for (const std::string& folder : row.checks_end) {
            const auto check = std::find_if(queued.begin(), queued.end(), [&](const auto& task) {
                return task.where.paths == std::vector<std::filesystem::path>{with_home(folder)};
            });
            ASSERT_NE(check, queued.end()) << folder;
            app.fake_executor.run(static_cast<size_t>(check - queued.begin()));
        }
        // Runs whatever the checks led to, such as the stores and the record writes, along with
        // any remaining work.
        app.fake_executor.run_all();
        EXPECT_EQ(answers(), row.answers);
        EXPECT_EQ(without_home(app.registry_state->snapshot()->root.value_or("none")), row.stored);
        const std::filesystem::path file = temp / "dane" / REGISTRY_FILE_NAME;
        // Reads the root back from the written record file. A missing file counts as "none", which
        // is what the refused row expects.
        const auto root_in_file = std::filesystem::exists(file)
                                      ? Registry::from_text(file, files::testing::read_file(file)).root
                                      : std::nullopt;
        EXPECT_EQ(without_home(root_in_file.value_or("none")), row.in_file);
    }
}

// A grant is pending from the moment its call arrives until it is decided: the page's file calls
// that wait for it go on with the folder granted.
TEST(DispatchOrder, AFolderBeingGrantedHoldsUpTheFileCallsThatWaitForIt) {
    // The folder lies inside the granted Sprawy, so the grant is decided in its favour once its
    // queued work runs.
    files::testing::TempFolder temp;
    const std::filesystem::path folder = temp.make_dir("Sprawy/2024");
    FakeApplication app;
    files::testing::FakeDialogs dialogs;
    files::testing::FakeOpener opener;
    app.dialogs_in_use = &dialogs;
    app.opener_in_use = &opener;
    Registry record;
    record.machine = "m";
    record.granted = {temp / "Sprawy"};
    app.registry_state = std::make_shared<SharedRegistry>(std::move(record));
    auto responder = std::make_shared<RecordingResponder>();
    ASSERT_TRUE(dispatch_command(
        app, CommandCall{"allow_folder", JsonPayload{{{"path", folder.string()}}}, {}, responder}));
    std::vector<std::string> went_on;
    // Both waiters are registered after the dispatcher returned but before any work ran. They must
    // not run until the grant is decided, and must then find the folder allowed in both the file
    // scope and the asset scope.
    app.fs_scope().pending().after_pending({folder / "a"}, [&] {
        went_on.push_back(std::string("file call, granted: ") +
                          (app.fs_scope().locate(folder / "a") ? "yes" : "no"));
    });
    app.asset_scope().pending().after_pending({folder / "a"}, [&] {
        went_on.push_back(std::string("picture, granted: ") +
                          (app.asset_scope().locate(folder / "a") ? "yes" : "no"));
    });
    EXPECT_TRUE(went_on.empty());
    app.fake_executor.run_all();
    EXPECT_EQ(went_on, (std::vector<std::string>{"file call, granted: yes", "picture, granted: yes"}));
    ASSERT_EQ(responder->answers.size(), 1u);
    // Builds the expected answer through `nlohmann::json` so the path is quoted and escaped the
    // same way the dispatcher's JSON text is.
    EXPECT_EQ(show(responder->answers[0]), "json " + nlohmann::json(folder.string()).dump());
}

// Header names are looked up without regard to ASCII case, and a header that is absent gives
// `std::nullopt`.
TEST(CommandCallHeader, IgnoresAsciiCase) {
    CommandCall call{"save_file",
                     RawPayload{},
                     {{"Content-Type", "application/octet-stream"}, {"X-File-Name", "a%20b"}},
                     nullptr};
    EXPECT_EQ(call.header("x-file-name"), "a%20b");
    EXPECT_EQ(call.header("content-length"), std::nullopt);
}

} // namespace
} // namespace quorvel::app
