#!/usr/bin/env python3
"""Drives a host program under Xvfb: its window, the page's policy and command channel, the
single-instance hand-over and the quit protocol. Run it inside `xvfb-run -a`.

usage: gui_test.py <host> <wm_delete_window helper> <screenshot helper> <artifacts folder> [--product]
"""
import http.server
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HOST, WM_DELETE, SCREENSHOT, ARTIFACTS = sys.argv[1:5]
# The product itself: only what does not depend on a fixture page.
PRODUCT = "--product" in sys.argv[5:]
IDENTIFIER = "pl.quorvel.desktop"
ICON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "icons", "32x32.png")
WAIT = 30  # seconds for any one expected event; a hang fails instead of blocking


class Host:
    """One running host process (or `argv`, another program) whose standard output is read line
    by line."""

    def __init__(self, env, cwd=None, argv=None):
        self.process = subprocess.Popen(argv or [os.path.abspath(HOST)], env=env, cwd=cwd, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = []
        self._queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def wait_line(self, wanted, timeout=WAIT):
        deadline = time.monotonic() + timeout
        for line in self.lines:
            if line == wanted:
                return
        while time.monotonic() < deadline:
            try:
                line = self._queue.get(timeout=max(0.05, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            self.lines.append(line)
            if line == wanted:
                return
        if self.process.poll() is not None:
            raise AssertionError(f"no line {wanted!r}; the host ended with {self.process.returncode}: "
                                 f"{self.process.stderr.read()}; lines {self.lines!r}")
        raise AssertionError(f"no line {wanted!r}; got {self.lines!r}")

    def page_size(self):
        """The page's own area as it last reported it, after reading what has arrived."""
        self.drain(0.1)
        sizes = [line for line in self.lines if line.startswith("inner size ")]
        return sizes[-1][len("inner size "):] if sizes else None

    def drain(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                line = self._queue.get(timeout=0.05)
            except queue.Empty:
                continue
            if line is None:
                return
            self.lines.append(line)

    def wait_exit(self, timeout=WAIT):
        return self.process.wait(timeout=timeout)

    def kill(self):
        """Ends the process and returns what it wrote to standard error."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        errors = "" if self.process.stderr.closed else self.process.stderr.read()
        self.process.stdout.close()
        self.process.stderr.close()
        return errors


def x(*args):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, timeout=WAIT).stdout


def find_window(title="Quorvel", timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                               capture_output=True, text=True, timeout=WAIT)
        ids = found.stdout.split()
        if ids:
            return ids
        time.sleep(0.1)
    raise AssertionError(f"no window titled {title!r}")


def geometry(window):
    info = x("xwininfo", "-id", window)
    values = {}
    for line in info.splitlines():
        line = line.strip()
        for key in ("Width", "Height"):
            if line.startswith(key + ":"):
                values[key] = int(line.split(":")[1])
    return values["Width"], values["Height"]


def minimum_size(window):
    """The smallest size the window asks of the window manager (its WM_NORMAL_HINTS). Xvfb runs
    none, so a smaller resize is not refused there: the hints are what a window manager holds to."""
    for line in x("xprop", "-id", window, "WM_NORMAL_HINTS").splitlines():
        line = line.strip()
        if line.startswith("program specified minimum size:"):
            width, height = line.split(":")[1].split(" by ")
            return int(width), int(height)
    return None


def children(window):
    tree = x("xwininfo", "-tree", "-root")
    # Every window below `window` in the tree: the lines indented deeper than its own line.
    lines = tree.splitlines()
    found, depth, result = False, 0, []
    for line in lines:
        stripped = line.lstrip()
        if not stripped.startswith("0x"):
            continue
        indent = len(line) - len(stripped)
        wid = str(int(stripped.split()[0], 16))
        if found:
            if indent <= depth:
                break
            result.append(wid)
        elif wid == window:
            found, depth = True, indent
    return result


def host_focus_in(window):
    return x("xdotool", "getwindowfocus").strip() in [window] + children(window)


def _has_account(pwd, uid):
    try:
        pwd.getpwuid(uid)
        return True
    except KeyError:
        return False


def take_screenshot(name):
    # The first paint of a page can come a few seconds after its window under a loaded machine.
    time.sleep(3)
    os.makedirs(ARTIFACTS, exist_ok=True)
    x(SCREENSHOT, os.path.join(ARTIFACTS, name))


def wait_for(predicate, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class CountingServer:
    """A loopback web server that answers every request and counts them: any request is a page
    of the application leaving its origin. It answers with a small foreign page, or with what
    `answer` gives: a body and its headers."""

    FOREIGN_PAGE = (b"<!doctype html><title>foreign</title><p>foreign page", {"Content-Type": "text/html"})

    def __init__(self, answer=FOREIGN_PAGE):
        self.requests = []
        requests = self.requests
        body, headers = answer

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                requests.append(self.path)
                self.send_response(200)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_POST = do_HEAD = do_GET

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/obcy"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def wait_prefix(host, prefix, after=0):
    """The first line of the host from index `after` on that starts with `prefix`."""
    found = []

    def seen():
        host.drain(0.1)
        found[:] = [line for line in host.lines[after:] if line.startswith(prefix)]
        return bool(found)

    if not wait_for(seen):
        raise AssertionError(f"no line starting {prefix!r}; got {host.lines!r}")
    return found[0]


def top_level_windows():
    """The windows titled as the application's that a window manager would manage: GTK's own
    helper windows for drags are override-redirect and do not count."""
    return [window for window in find_window()
            if "Override Redirect State: no" in x("xwininfo", "-id", window)]


def web_process(host):
    """The process id of the one web process that runs the host's page."""
    found = []
    children = subprocess.run(["pgrep", "-P", str(host.process.pid)], capture_output=True, text=True,
                              timeout=WAIT).stdout.split()
    for pid in children:
        try:
            with open(f"/proc/{pid}/comm", encoding="utf-8") as name:
                if name.read().strip() == "WebKitWebProces":
                    found.append(int(pid))
        except OSError:
            pass  # a helper process that has just ended
    if len(found) != 1:
        raise AssertionError(f"web processes of the host: {found}")
    return found[0]


class Environment(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="quorvel-gui-")
        self.env = {
            "DISPLAY": os.environ["DISPLAY"],
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "run"),
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent",
        }
        if "XAUTHORITY" in os.environ:
            self.env["XAUTHORITY"] = os.environ["XAUTHORITY"]
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            host.kill()
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self, program=None):
        host = Host(self.env, argv=[os.path.abspath(program)] if program else None)
        self.hosts.append(host)
        host.wait_line("ready")
        return host

    def start_with_root(self, folder):
        """Starts a host whose record grants `folder` and stores it as the root; the page grants it
        again at its start, as the product's page does."""
        record_folder = os.path.join(self.env["XDG_DATA_HOME"], IDENTIFIER)
        os.makedirs(record_folder)
        with open(os.path.join(record_folder, "uprawnienia-folderow.json"), "w", encoding="utf-8") as record:
            json.dump({"granted": [folder], "machine": "18c5a1b2c3d4e5f6-3039", "root": folder}, record)
        host = self.start()
        self.assertIn("allow_folder -> " + json.dumps(folder), host.lines)
        return host


@unittest.skipIf(not PRODUCT, "product only")
class ProductTest(Environment):
    def test_window_record_hand_over_and_quit(self):
        host = Host(self.env)
        self.hosts.append(host)
        window = find_window()[0]
        # The page's area is 1280 × 800 below the menu bar, and shrinks to 720 × 600 at the least
        # (the fixture host's test reads the page's own size).
        self.assertTrue(wait_for(lambda: geometry(window)[0] == 1280 and geometry(window)[1] > 800),
                        geometry(window))
        height = geometry(window)[1]
        take_screenshot("product-window.png")
        self.assertEqual(minimum_size(window), (720, height - 200))

        record_path = os.path.join(self.env["XDG_DATA_HOME"], IDENTIFIER, "uprawnienia-folderow.json")
        self.assertTrue(wait_for(lambda: os.path.isfile(record_path)), record_path)
        with open(record_path, encoding="utf-8") as record_file:
            record = json.load(record_file)
        self.assertEqual(record["granted"], [])
        self.assertIsNone(record.get("root"))

        second = Host(self.env)
        self.hosts.append(second)
        self.assertEqual(second.wait_exit(), 0)
        time.sleep(0.5)
        self.assertEqual(find_window(), [window])
        self.assertIsNone(host.process.poll())

        # Ctrl+Q asks window main to close; the page lets it go and the host ends with 0.
        x("xdotool", "windowfocus", "--sync", window)
        x("xdotool", "key", "--clearmodifiers", "ctrl+q")
        self.assertEqual(host.wait_exit(), 0)


@unittest.skipIf(PRODUCT, "fixture host only")
class HostTest(Environment):
    def test_window_page_channel_and_quit(self):
        host = self.start()

        # The page's policy: the inline script is refused, module scripts run.
        self.assertIn("policy refused script-src-elem", host.lines)
        self.assertNotIn("inline script ran", host.lines)
        self.assertIn("module script ran", host.lines)
        self.assertIn("desktop true", host.lines)

        # The command channel, and the record made at first start under the temporary home.
        record_path = os.path.join(self.env["XDG_DATA_HOME"], IDENTIFIER, "uprawnienia-folderow.json")
        with open(record_path, encoding="utf-8") as record_file:
            record = json.load(record_file)
        expected = [
            "get_root -> null",
            "machine_id -> " + json.dumps(record["machine"]),
            "no_such_command !! Command no_such_command not found",
            "Get_root !! Command Get_root not found",
            "window.set_title !! Command window.set_title not allowed by ACL",
        ]
        for line in expected:
            self.assertIn(line, host.lines)
        machine_lines = [line for line in host.lines if line.startswith("machine_id -> \"")]
        self.assertEqual(len(machine_lines), 1, host.lines)

        # Window main: title, and the page's area at start and at the smallest the window allows;
        # the menu bar above the page takes nothing from it.
        windows = find_window()
        self.assertEqual(len(windows), 1)
        window = windows[0]
        self.assertTrue(wait_for(lambda: host.page_size() == "1280x800"), host.page_size())
        width, height = geometry(window)
        self.assertEqual(width, 1280)
        self.assertGreater(height, 800)
        # The default icon: 32 × 32 pixels.
        self.assertIn("Icon (32 x 32):", x("xprop", "-id", window, "_NET_WM_ICON"))
        self.assertEqual(minimum_size(window), (720, height - 200))
        x("xdotool", "windowsize", window, "720", str(height - 200))
        self.assertTrue(wait_for(lambda: host.page_size() == "720x600"), host.page_size())
        x("xdotool", "windowsize", window, "1500", "900")
        self.assertTrue(wait_for(lambda: geometry(window) == (1500, 900)), geometry(window))

        # A second launch hands over and ends with 0; no second window appears, and the first one
        # takes the focus back.
        root = x("xwininfo", "-root").split("Window id: ")[1].split()[0]
        x("xdotool", "windowfocus", str(int(root, 16)))
        own = [window] + children(window)
        self.assertNotIn(x("xdotool", "getwindowfocus").strip(), own)
        second = Host(self.env)
        self.hosts.append(second)
        self.assertEqual(second.wait_exit(), 0)
        self.assertEqual(second.lines, [])
        time.sleep(0.5)
        self.assertEqual(find_window(), [window])
        self.assertIsNone(host.process.poll())
        self.assertTrue(wait_for(lambda: x("xdotool", "getwindowfocus").strip() in own))
        x("xdotool", "windowsize", window, "1280", str(height))
        self.assertTrue(wait_for(lambda: host.page_size() == "1280x800"), host.page_size())
        take_screenshot("main-window.png")

        # Page zoom by keyboard is off: the zoom keys change nothing of the page's layout width.
        x("xdotool", "windowfocus", "--sync", window)
        seen = len(host.lines)
        x("xdotool", "key", "--clearmodifiers", "ctrl+plus", "ctrl+equal", "ctrl+minus", "ctrl+0")
        host.drain(1.5)
        self.assertEqual([line for line in host.lines[seen:] if line.startswith("inner size")
                          and line != "inner size 1280x800"], [])

        # Ctrl+Q with the page's text field focused: the page refuses the first close request.
        x("xdotool", "windowfocus", "--sync", window)
        x("xdotool", "key", "--clearmodifiers", "ctrl+q")
        host.wait_line("close refused")
        time.sleep(1)
        self.assertIsNone(host.process.poll(), "the host ended although the page refused")

        # The window's close control: the page now lets it go, allows the exit, and the host ends.
        x(WM_DELETE, window)
        host.wait_line("close allowed")
        host.wait_line("allow_exit -> null")
        self.assertEqual(host.wait_exit(), 0)

    def test_launch_during_start_up_is_handled_on_the_main_thread(self):
        # A second launch (a double click) that arrives while the first one is still starting: the
        # moment the instance socket exists, the first host is creating its window and running its
        # setup step. The window operations of the hand-over must wait for the main loop; a host
        # that made them on another thread ends itself with a message.
        socket = os.path.join(self.env["XDG_RUNTIME_DIR"], IDENTIFIER, "instance.sock")
        for attempt in range(4):
            with self.subTest(attempt=attempt):
                # The killed host of the round before leaves its socket behind.
                if os.path.exists(socket):
                    os.unlink(socket)
                first = Host(self.env)
                self.hosts.append(first)
                deadline = time.monotonic() + WAIT
                while not os.path.exists(socket) and time.monotonic() < deadline:
                    time.sleep(0.001)
                second = Host(self.env)
                self.hosts.append(second)
                self.assertEqual(second.wait_exit(), 0)
                first.wait_line("ready")
                window = find_window()[0]
                self.assertTrue(wait_for(lambda: host_focus_in(window)))
                first.drain(0.5)
                alive = first.process.poll() is None
                errors = first.kill()
                self.assertTrue(alive, errors)
                self.assertNotIn("off the main thread", errors)

    def test_second_launch_passes_the_launchers_startup_id(self):
        # A launcher's click travels with the hand-over as the startup id; the window takes it, so
        # that a desktop with focus-stealing prevention sees the user's action and raises it.
        host = self.start()
        window = find_window()[0]

        def user_time_and_id():
            props = x("xprop", "-id", window, "_NET_WM_USER_TIME", "_NET_STARTUP_ID").splitlines()
            return tuple(line.strip() for line in props)

        def launch(startup_id):
            second = Host(dict(self.env, DESKTOP_STARTUP_ID=startup_id))
            self.hosts.append(second)
            self.assertEqual(second.wait_exit(), 0)

        launch("quorvel-test-1_TIME4242")
        wanted = ("_NET_WM_USER_TIME(CARDINAL) = 4242", '_NET_STARTUP_ID(UTF8_STRING) = "quorvel-test-1_TIME4242"')
        self.assertTrue(wait_for(lambda: user_time_and_id() == wanted), user_time_and_id())

        # A malformed or oversized id is dropped: the launch raises the window as one without an
        # id would, and the running instance goes on.
        for startup_id in ("broken id_TIME99", "x" * 5000 + "_TIME77"):
            launch(startup_id)
            host.drain(0.5)
            self.assertIsNone(host.process.poll())
            user_time, given_id = user_time_and_id()
            self.assertEqual(user_time, wanted[0])
            self.assertNotIn("TIME", given_id.replace("quorvel-test-1_TIME4242", ""))

    def test_asset_scheme_serves_granted_files_only(self):
        folder = os.path.join(self.home, "teczka")
        outside = os.path.join(self.home, "outside")
        for place, name in ((folder, "pixel.png"), (folder, ".pixel.png"), (outside, "pixel.png")):
            os.makedirs(place, exist_ok=True)
            shutil.copy(ICON, os.path.join(place, name))
        host = self.start_with_root(folder)
        self.assertIn("asset granted shown", host.lines)
        self.assertIn("asset dot refused", host.lines)
        self.assertIn("asset outside refused", host.lines)

    def test_save_file_through_the_channel(self):
        # The page sends a raw body with the file's name in its header; the save dialog offers that
        # name in the host's working folder, the user accepts, and the page gets the saved path.
        folder = os.path.join(self.home, "eksport")
        os.makedirs(folder)
        host = Host(self.env, cwd=folder)
        self.hosts.append(host)
        host.wait_line("ready")
        window = find_window()[0]
        x("xdotool", "windowfocus", "--sync", window)
        x("xdotool", "key", "F2")
        dialog = find_window("Zapisz jako")[0]
        x("xdotool", "windowfocus", "--sync", dialog)
        take_screenshot("save-dialog.png")
        x("xdotool", "key", "--clearmodifiers", "Return")
        target = os.path.join(folder, "raport zażółć.bin")
        host.wait_line("save_file -> " + json.dumps(target, ensure_ascii=False))
        with open(target, "rb") as saved:
            self.assertEqual(saved.read(), bytes((i * 7) % 256 for i in range(200000)))
        self.assertEqual(os.listdir(folder), ["raport zażółć.bin"])

    def test_no_display_is_fatal(self):
        env = dict(self.env)
        del env["DISPLAY"]
        done = subprocess.run([HOST], env=env, capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(done.returncode, 101)
        self.assertTrue(done.stderr.startswith("błąd uruchomienia aplikacji Quorvel: "), done.stderr)
        self.assertEqual(done.stderr.count("\n"), 1, done.stderr)

    def test_long_home_without_runtime_folder(self):
        # The instance socket then lives under the data folder, far deeper than a socket address can
        # name: start-up and the hand-over must not depend on that.
        home = os.path.join(self.home, *(["a-rather-long-folder-name-for-a-home"] * 9))
        os.makedirs(home)
        for name in ("XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
            del self.env[name]
        self.env["HOME"] = home
        host = self.start()
        self.assertTrue(os.path.exists(os.path.join(home, ".local", "share", IDENTIFIER, "instance.sock")))
        second = Host(self.env)
        self.hosts.append(second)
        self.assertEqual(second.wait_exit(), 0)
        self.assertIsNone(host.process.poll())

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "runs the host as a user with no account")
    def test_setup_failure_is_fatal(self):
        # A user the system has no account for, with neither XDG_DATA_HOME nor HOME set: the setup
        # step finds no data folder, and the shell ends the process with the setup failure.
        import pwd
        uid = next(candidate for candidate in range(4242, 65000) if not _has_account(pwd, candidate))
        run = tempfile.mkdtemp(prefix="quorvel-gui-run-")
        self.addCleanup(shutil.rmtree, run, ignore_errors=True)
        os.chown(run, uid, uid)
        env = {"DISPLAY": self.env["DISPLAY"], "PATH": self.env["PATH"], "XDG_RUNTIME_DIR": run,
               "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent"}
        if "XAUTHORITY" in os.environ:
            env["XAUTHORITY"] = os.path.join(run, "xauthority")
            shutil.copy(os.environ["XAUTHORITY"], env["XAUTHORITY"])
            os.chown(env["XAUTHORITY"], uid, uid)
        done = subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", os.path.abspath(HOST)],
                              env=env, cwd=run, capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(done.returncode, 101, done.stderr)
        self.assertEqual(done.stderr.splitlines()[-1],
                         "Failed to setup app: error encountered during setup hook: unknown path")

    def test_storage_survives_and_ctrl_q_quits(self):
        first = self.start()
        self.assertIn("runs 1", first.lines)
        first.kill()

        host = self.start()
        self.assertIn("runs 2", host.lines)
        window = find_window()[0]
        x("xdotool", "windowfocus", "--sync", window)
        x("xdotool", "key", "--clearmodifiers", "ctrl+q")
        host.wait_line("close refused")
        x("xdotool", "key", "--clearmodifiers", "ctrl+q")
        host.wait_line("close allowed")
        self.assertEqual(host.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
