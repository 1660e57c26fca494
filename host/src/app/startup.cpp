#include "app/startup.h"

#include "app/dispatch.h"
#include "app/fill.h"
#include "app/quit.h"
#include "registry/registry.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <pthread.h>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace quorvel::app {

namespace {

void write_fatal(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// When this process started: its start in clock ticks since the system booted (the 22nd field of
// /proc/self/stat), against the time since boot now. Now, when that cannot be read.
std::chrono::system_clock::time_point process_start_time() {
    const auto now = std::chrono::system_clock::now();
    std::ifstream file("/proc/self/stat");
    std::string line;
    std::getline(file, line);
    // The second field, the program's name in parentheses, may hold blanks and parentheses of its
    // own: the fields after it are counted from the last closing parenthesis.
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos)
        return now;
    std::istringstream fields(line.substr(name_end + 1));
    std::string field;
    for (int number = 3; number <= 22; ++number) {
        if (!(fields >> field))
            return now;
    }
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    timespec boot{};
    unsigned long long ticks = 0;
    if (ticks_per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 ||
        std::from_chars(field.data(), field.data() + field.size(), ticks).ec != std::errc())
        return now;
    const auto since_boot = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
    const auto started = std::chrono::nanoseconds(ticks * 1'000'000'000ULL / ticks_per_second);
    return now - std::chrono::duration_cast<std::chrono::system_clock::duration>(since_boot - started);
}

} // namespace

Error setup_hook_error(const Error& cause) {
    return Error(fill("error encountered during setup hook: {}", {cause.text()}));
}

Result<void> run_on_thread_with_stack(size_t stack_size, std::function<void()> body) {
    pthread_attr_t attributes;
    if (int rc = pthread_attr_init(&attributes); rc != 0)
        return tl::unexpected(Error::from_errno(rc));
    int rc = pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t thread{};
    if (rc == 0) {
        rc = pthread_create(
            &thread, &attributes,
            [](void* raw) -> void* {
                auto* work = static_cast<std::function<void()>*>(raw);
                try {
                    (*work)();
                } catch (...) {
                    // The body reports its own failures; nothing may unwind out of the thread.
                }
                return nullptr;
            },
            &body);
    }
    pthread_attr_destroy(&attributes);
    if (rc != 0)
        return tl::unexpected(Error::from_errno(rc));
    pthread_join(thread, nullptr);
    return {};
}

int run(ShellDescription& shell, assets::AssetTable table, const StartupHooks& hooks) {
    // 1. Registrations, in this order.
    shell.add_single_instance(focus_main_window);
    shell.add_file_access_plugin();
    shell.add_dialog_plugin();
    shell.set_setup(setup_app);
    shell.add_menu_listener(handle_menu_event);
    shell.set_command_handler(
        [](Application& app, CommandCall call) { return dispatch_command(app, std::move(call)); });

    // 2. The application description, built on a thread with a large stack into which the
    // table is moved.
    std::optional<Result<manifest::AppManifest>> built;
    auto started =
        hooks.start_thread(MANIFEST_THREAD_STACK, [&built, &hooks, table = std::move(table)]() mutable {
            try {
                built = hooks.build_manifest(std::move(table));
            } catch (const std::exception& error) {
                built = fail(error.what());
            } catch (...) {
                built = fail("unknown error");
            }
        });
    if (!started) {
        write_fatal(fill("unable to create thread with 8MiB stack: {}", {started.error().text()}));
        return FATAL_EXIT_STATUS;
    }
    if (!built || !*built) {
        write_fatal(
            fill("generated application context failed during creation: {}",
                 {built ? built->error().text() : std::string_view("the thread ended without a result")}));
        return FATAL_EXIT_STATUS;
    }

    // 3. The shell; a second launch hands over here.
    auto app_shell = shell.build(std::move(**built));
    if (!app_shell) {
        write_fatal(fill("błąd uruchomienia aplikacji Quorvel: {}", {app_shell.error().text()}));
        return FATAL_EXIT_STATUS;
    }
    if (!*app_shell)
        return 0;

    // 4. The event loop, for the rest of the process's life.
    auto status = (*app_shell)->run(handle_run_event);
    if (!status) {
        write_fatal(fill("Failed to setup app: {}", {status.error().text()}));
        return FATAL_EXIT_STATUS;
    }
    return *status;
}

Result<void> setup_app(Application& app) {
    auto folder = app.app_data_dir();
    if (!folder)
        return tl::unexpected(std::move(folder.error()));
    const std::filesystem::path file = *folder / REGISTRY_FILE_NAME;
    // A write of the record that never finished (the process ended while its file system did not
    // answer) leaves its new body behind under a hidden name; none of those can still be ours.
    remove_stale_siblings(file, process_start_time());
    app.manage_registry(std::make_shared<SharedRegistry>(Registry::load(file)));
    return quit_through_window(app);
}

void focus_main_window(Application& app, const std::vector<std::string>&, const std::string&) {
    auto window = app.find_window("main");
    if (!window)
        return;
    (void)window->unminimize();
    (void)window->show();
    (void)window->focus();
}

UserDirs UserDirs::of_process() {
    UserDirs dirs;
    if (const char* value = std::getenv("XDG_DATA_HOME"))
        dirs.xdg_data_home = value;
    if (const char* value = std::getenv("HOME"))
        dirs.home = value;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        dirs.account_home = found->pw_dir;
    return dirs;
}

Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier, const UserDirs& dirs) {
    // By the XDG base-directory rules a relative $XDG_DATA_HOME is invalid and ignored.
    if (dirs.xdg_data_home && !dirs.xdg_data_home->empty() && dirs.xdg_data_home->front() == '/')
        return std::filesystem::path(*dirs.xdg_data_home) / identifier;
    const std::optional<std::string>& home = dirs.home && !dirs.home->empty() ? dirs.home : dirs.account_home;
    if (!home || home->empty())
        return fail(std::string(UNKNOWN_PATH));
    return std::filesystem::path(*home) / ".local" / "share" / identifier;
}

} // namespace quorvel::app
