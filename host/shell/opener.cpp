/*
 * Opens links and reveals files by starting xdg-open as a detached child, or, for a reveal, by
 * asking the session bus's file manager to show the item. With a bus configured, reveal queues
 * start_reveal on the main context; it gets the bus asynchronously, on_session_bus sends
 * ShowItems, and the reply reaches on_show_items. A heap RevealRequest carries the path and
 * fallback folder through those callbacks, each taking ownership in turn. Any failure along that
 * chain opens the fallback folder, and every child is started by spawn_detached.
 */
#include "shell/opener.h"

#include "files/paths.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>

extern char** environ;

namespace quorvel::shell {

namespace {

namespace fs = std::filesystem;

constexpr const char* OPENER = "xdg-open";

// The folder the fallback opens: the item's parent, or the item itself at the root.
std::string fallback_folder(const fs::path& path) {
    // For /home/a/b.zip this gives /home/a; a bare name such as b.zip has an empty parent, so the
    // item itself is used.
    fs::path parent = path.parent_path();
    return (parent.empty() ? path : parent).native();
}

// Called from the asynchronous callbacks, where no Result can reach a caller, so a failure is only
// written to standard error.
void open_parent_folder(const std::string& folder) {
    if (auto started = spawn_detached({OPENER, folder}); !started)
        std::fprintf(stderr, "quorvel: cannot open the folder %s: %s\n", folder.c_str(),
                     started.error().text().c_str());
}

// Allocated by reveal and passed as raw user data through g_idle_add, g_bus_get and
// g_dbus_connection_call; the callback that ends the chain deletes it.
struct RevealRequest {
    std::string path;
    std::string fallback;
};

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the pointer released in on_session_bus, so the request is freed on every exit, a
    // throw included.
    std::unique_ptr<RevealRequest> request(static_cast<RevealRequest*>(data));
    try {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
            // A reply means the file manager accepted ShowItems; its empty result is only released
            // and no fallback runs.
            g_variant_unref(reply);
            return;
        }
        // Any D-Bus error, such as the 10000 ms timeout or no owner of the FileManager1 name, is
        // dropped and the parent folder opens instead.
        g_error_free(error);
        open_parent_folder(request->fallback);
    } catch (...) {
        // Nothing may cross back into GLib.
    }
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RevealRequest> request(static_cast<RevealRequest*>(data));
    try {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (!bus) {
            g_error_free(error);
            open_parent_folder(request->fallback);
            return;
        }
        gchar* uri = g_filename_to_uri(request->path.c_str(), nullptr, nullptr);
        if (!uri) {
            g_object_unref(bus);
            open_parent_folder(request->fallback);
            return;
        }
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&uris, "s", uri);
        g_free(uri);
        // The arguments are the one-entry URI array and an empty startup id; on success ownership
        // of the request passes to on_show_items through release().
        g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                               "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, on_show_items,
                               request.release());
        g_object_unref(bus);
    } catch (...) {
    }
}

gboolean start_reveal(gpointer data) {
    // Runs on the main context, so the asynchronous replies arrive on the running main loop.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, data);
    // The idle source runs once per reveal.
    return G_SOURCE_REMOVE;
}

} // namespace

// True for a non-empty DBUS_SESSION_BUS_ADDRESS, or else when XDG_RUNTIME_DIR is non-empty and
// holds a socket named bus; a regular file of that name does not count.
bool session_bus_configured() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return false;
    struct stat info {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

Result<pid_t> spawn_detached(const std::vector<std::string>& argv) {
    // An execve-style vector of pointers into the caller's strings, ended by a null entry.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // The child must not inherit the host's blocked or ignored signals, nor its terminal session.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    // Only standard input is replaced; standard output and error stay shared with the host.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    pid_t pid = 0;
    // posix_spawnp returns the error number instead of setting errno, so a program missing from
    // PATH yields ENOENT, whose text the tests expect.
    const int code = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (code != 0)
        return tl::unexpected(Error::from_errno(code));

    try {
        // The thread blocks in waitpid until the child exits, retrying on EINTR; detaching it lets
        // the pid be returned at once.
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // The program runs; without a thread to reap it, it stays a zombie until the host exits.
    }
    return pid;
}

// Without a bus the spawn runs now and its failure is returned; with one, success is returned
// before the file manager is asked, and later failures only reach standard error.
Result<void> SystemOpener::reveal(const fs::path& path) {
    if (!session_bus_configured()) {
        auto started = spawn_detached({OPENER, fallback_folder(path)});
        if (!started)
            return tl::unexpected(std::move(started.error()));
        return {};
    }
    auto* request = new RevealRequest{path.native(), fallback_folder(path)};
    // The D-Bus call starts in a turn of the main loop, whichever thread asks.
    g_idle_add(start_reveal, request);
    return {};
}

// The link is a single argv entry, so characters such as $( ) and & reach xdg-open unchanged.
Result<void> SystemOpener::open_url(const std::string& href) {
    auto started = spawn_detached({OPENER, href});
    if (!started)
        return tl::unexpected(std::move(started.error()));
    return {};
}

} // namespace quorvel::shell
