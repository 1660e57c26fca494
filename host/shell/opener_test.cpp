/*
 * Tests SystemOpener and spawn_detached against a script named xdg-open put first on PATH, which
 * writes its arguments one per line to the file named by OUT. Each test starts with no
 * DBUS_SESSION_BUS_ADDRESS and with XDG_RUNTIME_DIR pointing at the temporary folder, which has no
 * bus socket, so session_bus_configured is false unless a test sets an address. Since reveal
 * answers through the GLib main context, the waits keep iterating the default context. The last
 * test runs a private dbus-daemon with a fake FileManager1 to check the bus path and that no
 * fallback runs.
 */
#include "files/test_support.h"
#include "shell/opener.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace quorvel::shell {
namespace {

using files::testing::read_file;
using files::testing::TempFolder;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts a stand-in `xdg-open` first on PATH; it writes its arguments, one per line, to a file.
class OpenerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path bin = temp.make_dir("bin");
        temp.make_file("bin/xdg-open",
                       "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$OUT.part\" && mv \"$OUT.part\" \"$OUT\"\n");
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        // getenv returns null when PATH is unset; it is saved as empty then.
        m_saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (bin.string() + ":" + m_saved_path).c_str(), 1);
        setenv("OUT", (temp / "args").c_str(), 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // A runtime folder with no bus socket keeps the real session's bus from being found.
        setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
    }
    void TearDown() override { setenv("PATH", m_saved_path.c_str(), 1); }

    // The arguments the stand-in received, once it has run; the main context keeps turning
    // meanwhile so asynchronous replies arrive. Gives up after a minute instead of hanging.
    std::optional<std::string> opener_arguments() {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Dispatches every ready event without blocking; FALSE means nothing more is pending.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            // The file appears only after the rename, so its presence means the script has
            // finished.
            if (fs::exists(temp / "args"))
                return read_file(temp / "args");
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    TempFolder temp;
    SystemOpener opener;

  private:
    std::string m_saved_path;
};

TEST_F(OpenerTest, OpensTheLinkAsOneArgument) {
    // The link holds an escape, query separators and $(id); getting it back unchanged on one line
    // shows no shell expanded or split it.
    ASSERT_TRUE(opener.open_url("https://example.com/a%20b?x=1&y=$(id)"));
    EXPECT_EQ(opener_arguments(), "https://example.com/a%20b?x=1&y=$(id)\n");
}

TEST_F(OpenerTest, WithoutASessionBusRevealOpensTheParentFolder) {
    ASSERT_FALSE(session_bus_configured());
    // A name with blanks and non-ASCII letters in a subfolder; the fallback must receive only its
    // parent, temp/akta, as one argument.
    const fs::path file = temp.make_file("akta/plik z spacją.zip");
    ASSERT_TRUE(opener.reveal(file));
    EXPECT_EQ(opener_arguments(), (temp / "akta").string() + "\n");
}

TEST_F(OpenerTest, StartFailuresGiveTheSystemErrorText) {
    // A PATH entry holding no xdg-open makes posix_spawnp fail with ENOENT.
    setenv("PATH", (temp / "empty").c_str(), 1);
    auto opened = opener.open_url("https://example.com/");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "No such file or directory (os error 2)");
    // With no bus configured, reveal spawns at once, so it returns the same error rather than
    // succeeding.
    auto revealed = opener.reveal(temp / "a.zip");
    ASSERT_FALSE(revealed);
    EXPECT_EQ(revealed.error().text(), "No such file or directory (os error 2)");
}

TEST_F(OpenerTest, StartedProgramsAreReaped) {
    // true exits at once, so its pid should vanish once the reaping thread's waitpid collects it.
    auto pid = spawn_detached({"true"});
    ASSERT_TRUE(pid);
    // A zombie still answers kill(pid, 0); a reaped process does not exist any more.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (::kill(*pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(::kill(*pid, 0), -1);
    // ESRCH means no such process, which a zombie would not give.
    EXPECT_EQ(errno, ESRCH);
}

// A file manager on a private session bus that records what it was asked to show.
struct FakeFileManager {
    // Called for every method on the registered object; only ShowItems records URIs, and each call
    // gets an empty reply, which the reveal's callback takes as success.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeFileManager*>(data);
        if (std::string_view(method) == "ShowItems") {
            GVariantIter* uris = nullptr;
            const gchar* startup = nullptr;
            // &s borrows the startup id; the as iterator is allocated by g_variant_get and freed
            // below.
            g_variant_get(parameters, "(as&s)", &uris, &startup);
            const gchar* uri = nullptr;
            while (g_variant_iter_next(uris, "&s", &uri))
                self->shown.push_back(uri);
            g_variant_iter_free(uris);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    std::vector<std::string> shown;
};

TEST_F(OpenerTest, RevealAsksTheFileManagerOverTheSessionBus) {
    // First a configured bus that cannot be reached: the parent folder opens instead.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (temp / "no-bus").string()).c_str(), 1);
    const fs::path file = temp.make_file("akta/ślad.mp4");
    ASSERT_TRUE(opener.reveal(file));
    EXPECT_EQ(opener_arguments(), (temp / "akta").string() + "\n");
    // Removed so the closing check can tell that the file manager's answer, not a fallback, ended
    // the second reveal.
    fs::remove(temp / "args");

    // Then a private bus with a file manager on it.
    FILE* daemon = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (!daemon)
        GTEST_SKIP() << "dbus-daemon cannot be started";
    char address[512] = {};
    char pid_text[32] = {};
    const bool started =
        std::fgets(address, sizeof address, daemon) && std::fgets(pid_text, sizeof pid_text, daemon);
    ::pclose(daemon);
    if (!started)
        GTEST_SKIP() << "dbus-daemon gave no address";
    // fgets keeps the line break; cutting it leaves only the address.
    address[std::strcspn(address, "\n")] = 0;
    const pid_t daemon_pid = static_cast<pid_t>(std::atoi(pid_text));
    setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);

    GError* error = nullptr;
    // The test's own connection reaches the private bus, since the variable now names it.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(bus, nullptr) << error->message;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
        nullptr);
    FakeFileManager manager;
    // Only method calls are handled; property reads and writes are left null.
    const GDBusInterfaceVTable vtable = {FakeFileManager::on_call, nullptr, nullptr, {}};
    const guint object = g_dbus_connection_register_object(
        bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, &manager, nullptr, nullptr);
    // RequestName with flags 0 makes this connection own org.freedesktop.FileManager1, so the
    // reveal's ShowItems call reaches on_call.
    GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.FileManager1", 0u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(owned, nullptr);
    g_variant_unref(owned);

    ASSERT_TRUE(opener.reveal(file));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Both the reveal's callbacks and on_call run on the default main context, so this thread must
    // iterate it for either to happen.
    while (manager.shown.empty() && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    // Exactly one URI is expected, built by g_filename_to_uri just as on_session_bus builds it.
    EXPECT_EQ(manager.shown, std::vector<std::string>{uri});
    g_free(uri);
    EXPECT_FALSE(fs::exists(temp / "args")); // no fallback when the file manager answered

    g_dbus_connection_unregister_object(bus, object);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    ::kill(daemon_pid, SIGTERM);
}

} // namespace
} // namespace quorvel::shell
