/*
 * Tests the host's start-up sequence through a FakeShellDescription that logs each registration
 * and plays back a scripted build and loop. FakeShell::run calls the recorded setup hook on the
 * description's FakeApplication, and it wraps a setup failure with setup_hook_error. start
 * captures standard error around run so that each fatal message compares whole. Further tests
 * cover the large-stack thread, the setup step's removal of hidden leftover files, creation of the
 * registry, installation of the menu, the single-instance focus callback and the resolution of the
 * app-data folder.
 */
#include "app/fake_application.h"
#include "app/startup.h"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>

namespace quorvel::app {
namespace {

using testing::FakeApplication;

// A shell that records the registrations and plays a scripted start-up.
class FakeShellDescription final : public ShellDescription {
  public:
    // Stores the launch callback as well as logging the registration; the plugin registrations
    // only log their name.
    void
    add_single_instance(std::function<void(Application&, std::vector<std::string>, std::string)> f) override {
        log.push_back("single-instance");
        on_launch = std::move(f);
    }
    void add_file_access_plugin() override { log.push_back("file-access"); }
    void add_dialog_plugin() override { log.push_back("dialogs"); }
    // The setup hook is kept because FakeShell::run calls it to play the setup step inside the
    // loop.
    void set_setup(std::function<Result<void>(Application&)> f) override {
        log.push_back("setup");
        setup = std::move(f);
    }
    void add_menu_listener(std::function<void(Application&, std::string_view)>) override {
        log.push_back("menu");
    }
    void set_command_handler(std::function<bool(Application&, CommandCall)>) override {
        log.push_back("commands");
    }

    // Defined after FakeShell because it constructs one.
    Result<std::unique_ptr<Shell>> build(manifest::AppManifest) override;

    // Registration names in the order the calls arrived; the tests compare it whole or by its last
    // entry.
    std::vector<std::string> log;
    std::function<void(Application&, std::vector<std::string>, std::string)> on_launch;
    std::function<Result<void>(Application&)> setup;
    // Defaults to success; a row sets an error to make build fail.
    Result<void> build_result;
    // When set, build succeeds with a null shell, which run treats as a hand-over ending with 0.
    bool handed_over = false;
    FakeApplication app;
    // The status run reports when the setup hook succeeds.
    int loop_status = 0;
};

class FakeShell final : public Shell {
  public:
    explicit FakeShell(FakeShellDescription& description) : m_description(description) {}
    // The run-event handler is ignored; only the setup hook runs, and its error becomes the
    // shell's error in setup_hook_error's wording.
    Result<int> run(std::function<void(Application&, RunEvent&)>) override {
        m_description.log.push_back("loop");
        if (auto setup = m_description.setup(m_description.app); !setup)
            return tl::unexpected(setup_hook_error(setup.error()));
        return m_description.loop_status;
    }

  private:
    FakeShellDescription& m_description;
};

// A build error is checked before the hand-over, so it wins when both are set.
Result<std::unique_ptr<Shell>> FakeShellDescription::build(manifest::AppManifest) {
    log.push_back("build");
    if (!build_result)
        return tl::unexpected(build_result.error());
    if (handed_over)
        return nullptr;
    return std::make_unique<FakeShell>(*this);
}

// Passes the table through with every other manifest field empty; the fake shell ignores the
// manifest anyway.
Result<manifest::AppManifest> good_manifest(assets::AssetTable table) {
    return manifest::AppManifest{.settings = {}, .assets = table, .icon = {}, .package = {}, .grants = {}};
}

struct Started {
    int status;
    std::string err;
};

// Capture starts before run, so that any line write_fatal prints lands in the returned text.
Started start(FakeShellDescription& shell, StartupHooks hooks) {
    ::testing::internal::CaptureStderr();
    int status = run(shell, assets::AssetTable(nullptr), hooks);
    return {status, ::testing::internal::GetCapturedStderr()};
}

class TempFolder {
  public:
    TempFolder() {
        // mkdtemp rewrites the trailing X's in place, which is why the pattern is kept in a
        // mutable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-app-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    // Removes the folder and everything in it when the test ends.
    ~TempFolder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

TEST(Run, RegistersInOrderAndEndsWithTheLoopStatus) {
    TempFolder home;
    FakeShellDescription shell;
    shell.app.data_dir = home.path / "pl.quorvel.desktop";
    // A first submenu to splice into, so that the setup step installs a menu and succeeds.
    shell.app.menu_to_offer = Menu{{MenuItem{Submenu{"Quorvel", {MenuItem{StandardItem::Quit}}}}}};
    auto started = start(shell, {.build_manifest = good_manifest});
    EXPECT_EQ(started.status, 0);
    EXPECT_EQ(started.err, "");
    // The six registrations come in the order run makes them, then build, then loop, where the
    // setup step runs.
    EXPECT_EQ(shell.log, (std::vector<std::string>{"single-instance", "file-access", "dialogs", "setup",
                                                   "menu", "commands", "build", "loop"}));
}

TEST(Run, FatalPaths) {
    struct Row {
        const char* name;
        StartupHooks hooks;
        Result<void> build_result;
        bool handed_over;
        int status;
        std::string err;
        std::vector<std::string> log_tail;
    };
    // The expected message below is Error::from_errno's text for EAGAIN.
    auto no_thread = [](size_t, std::function<void()>) -> Result<void> {
        return tl::unexpected(Error::from_errno(EAGAIN));
    };
    auto failing_build = [](assets::AssetTable) -> Result<manifest::AppManifest> {
        return fail("bad version text");
    };
    // A throw on the thread is caught inside run's thread body, and its what() text is reported.
    auto throwing_build = [](assets::AssetTable) -> Result<manifest::AppManifest> {
        throw std::runtime_error("boom");
    };
    // log_tail names the last expected log entry: failures before build stop at commands, a
    // refused or handed-over build stops at build, and a setup failure stops at loop.
    const std::vector<Row> rows = {
        {"thread cannot start",
         {.build_manifest = good_manifest, .start_thread = no_thread},
         {},
         false,
         101,
         "unable to create thread with 8MiB stack: Resource temporarily unavailable (os error 11)\n",
         {"commands"}},
        {"build fails on the thread",
         {.build_manifest = failing_build},
         {},
         false,
         101,
         "generated application context failed during creation: bad version text\n",
         {"commands"}},
        {"build throws on the thread",
         {.build_manifest = throwing_build},
         {},
         false,
         101,
         "generated application context failed during creation: boom\n",
         {"commands"}},
        {"shell cannot be built",
         {.build_manifest = good_manifest},
         fail("no display"),
         false,
         101,
         "błąd uruchomienia aplikacji Quorvel: no display\n",
         {"build"}},
        {"second launch hands over", {.build_manifest = good_manifest}, {}, true, 0, "", {"build"}},
        {"app-data folder unknown",
         {.build_manifest = good_manifest},
         {},
         false,
         101,
         "Failed to setup app: error encountered during setup hook: unknown path\n",
         {"loop"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeShellDescription shell;
        shell.build_result = row.build_result;
        shell.handed_over = row.handed_over;
        auto started = start(shell, row.hooks);
        EXPECT_EQ(started.status, row.status);
        EXPECT_EQ(started.err, row.err);
        // Only the last log entry is compared, which is enough to show how far start-up got.
        EXPECT_EQ(shell.log.back(), row.log_tail.back());
    }
}

TEST(Run, ManifestThreadHasTheLargeStack) {
    size_t seen = 0;
    // pthread_getattr_np reads the running thread's actual stack size, which may be larger than
    // asked, hence an at-least check.
    auto result = run_on_thread_with_stack(MANIFEST_THREAD_STACK, [&] {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &seen);
        pthread_attr_destroy(&attributes);
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_GE(seen, MANIFEST_THREAD_STACK);
}

// A write of the record that a process before this one never finished left its new body behind,
// under the replace unit's hidden name: the setup step takes it away, and nothing else.
TEST(SetupApp, RemovesWhatUnfinishedWritesOfTheRecordLeftBehind) {
    TempFolder home;
    FakeApplication app;
    app.data_dir = home.path / "pl.quorvel.desktop";
    std::filesystem::create_directories(*app.data_dir);
    // The files are back-dated an hour so they are older than this process's start time, against
    // which setup_app judges leftovers.
    const auto hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    // Only the exact hidden temporary name is expected to go; the one with a longer suffix and the
    // ordinary file must stay.
    for (const char* name : {".qv-5e1f00aa.tmp", ".qv-5e1f00ab.tmp.keep", "notatka.txt"}) {
        std::ofstream(*app.data_dir / name) << "{";
        std::filesystem::last_write_time(*app.data_dir / name, hour_ago);
    }
    ASSERT_TRUE(setup_app(app).has_value());
    EXPECT_FALSE(std::filesystem::exists(*app.data_dir / ".qv-5e1f00aa.tmp"));
    EXPECT_TRUE(std::filesystem::exists(*app.data_dir / ".qv-5e1f00ab.tmp.keep"));
    EXPECT_TRUE(std::filesystem::exists(*app.data_dir / "notatka.txt"));
}

TEST(SetupApp, CreatesTheRecordAndInstallsTheMenu) {
    TempFolder home;
    FakeApplication app;
    // The path includes a level that does not exist yet; the check below shows the record file is
    // created there anyway.
    app.data_dir = home.path / "deep" / "pl.quorvel.desktop";
    app.menu_to_offer = Menu{{MenuItem{Submenu{"Quorvel", {}}}}};
    ASSERT_TRUE(setup_app(app).has_value());
    ASSERT_TRUE(app.registry_state);
    EXPECT_TRUE(std::filesystem::is_regular_file(home.path / "deep" / "pl.quorvel.desktop" /
                                                 "uprawnienia-folderow.json"));
    // A fresh record has a non-empty machine field and no root.
    EXPECT_FALSE(app.registry_state->snapshot()->machine.empty());
    EXPECT_FALSE(app.registry_state->snapshot()->root.has_value());
    ASSERT_TRUE(app.installed_menu);
    // The empty first submenu gets the quit item as its only entry.
    EXPECT_EQ(std::get<CustomItem>(app.installed_menu->items[0].submenu()->items.at(0).kind).id, "vexa-quit");
}

TEST(SetupApp, MenuErrorFailsTheStep) {
    TempFolder home;
    FakeApplication app;
    app.data_dir = home.path;
    // The folder exists, so loading the registry goes through and the failure can only come from
    // installing the menu.
    app.menu_install_result = fail("menu refused");
    EXPECT_EQ(setup_app(app).error().text(), "menu refused");
}

TEST(FocusMainWindow, RestoresShowsAndFocusesMainOnly) {
    FakeApplication app;
    app.open_window("other");
    // Only window main is acted on; the later launch's arguments and working directory change
    // nothing.
    focus_main_window(app, {"--open", "/etc/passwd"}, "/tmp");
    EXPECT_TRUE(app.window_log.empty());

    // Each call is still made in turn even though it fails: unminimize, then show, then focus.
    app.open_window("main")->fail_everything = true;
    focus_main_window(app, {}, "");
    EXPECT_EQ(app.window_log, (std::vector<std::string>{"main:unminimize", "main:show", "main:focus"}));
}

TEST(ResolveAppDataDir, Sources) {
    struct Row {
        const char* name;
        UserDirs dirs;
        std::string expected; // empty for "unknown path"
    };
    // Each UserDirs row lists xdg_data_home, home and account_home in that order.
    const std::vector<Row> rows = {
        {"XDG_DATA_HOME wins", {"/x/data", "/home/ala", "/home/db"}, "/x/data/pl.quorvel.desktop"},
        {"relative XDG_DATA_HOME is ignored",
         {"data", "/home/ala", std::nullopt},
         "/home/ala/.local/share/pl.quorvel.desktop"},
        {"empty XDG_DATA_HOME is ignored",
         {"", "/home/ala", std::nullopt},
         "/home/ala/.local/share/pl.quorvel.desktop"},
        {"HOME from the environment",
         {std::nullopt, "/home/ala", "/home/db"},
         "/home/ala/.local/share/pl.quorvel.desktop"},
        {"user database when HOME is unset",
         {std::nullopt, std::nullopt, "/home/db"},
         "/home/db/.local/share/pl.quorvel.desktop"},
        {"user database when HOME is empty",
         {std::nullopt, "", "/home/db"},
         "/home/db/.local/share/pl.quorvel.desktop"},
        {"neither", {std::nullopt, std::nullopt, std::nullopt}, ""},
        {"neither, empty entries", {std::nullopt, "", ""}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = resolve_app_data_dir("pl.quorvel.desktop", row.dirs);
        // An empty expectation stands for the unknown-path error.
        if (row.expected.empty()) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(), "unknown path");
        } else {
            ASSERT_TRUE(result);
            EXPECT_EQ(result->string(), row.expected);
        }
    }
}

} // namespace
} // namespace quorvel::app
