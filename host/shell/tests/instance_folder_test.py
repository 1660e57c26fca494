#!/usr/bin/env python3
"""Starts the host as an ordinary user against each kind of folder the single-instance socket may
meet: a runtime folder the user cannot write, a data folder that is a link or someone else's, a
temporary folder taken by someone else first. Run it inside `xvfb-run -a`, as root, which lets the
host run as a user of its own.

usage: instance_folder_test.py <host> <wm_delete_window helper> <screenshot helper> <artifacts folder>
"""
import os
import pwd
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gui_test  # noqa: E402  (reads the same command line)
from gui_test import IDENTIFIER, find_window  # noqa: E402

REFUSED = "quorvel: cannot use the instance folder "
UNGUARDED = "running without the single-instance guard, so a later launch opens a window of its own"


class UserHost(gui_test.Host):
    """The host run as user `uid`, as setpriv starts it."""

    def __init__(self, uid, env, cwd):
        command = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", os.path.abspath(gui_test.HOST)]
        self.process = subprocess.Popen(command, env=env, cwd=cwd, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = []
        self._queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()


def _has_account(uid):
    try:
        pwd.getpwuid(uid)
        return True
    except KeyError:
        return False


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "runs the host as an ordinary user")
class InstanceFolderTest(unittest.TestCase):
    def setUp(self):
        self.uid = next(candidate for candidate in range(4242, 65000) if not _has_account(candidate))
        self.root = tempfile.mkdtemp(prefix="quorvel-instance-")
        os.chmod(self.root, 0o755)
        self.home = self.make_own(os.path.join(self.root, "home"))
        # The system's temporary folder as /tmp is: open to all, with the sticky bit.
        temp = os.path.join(self.root, "tmp")
        os.mkdir(temp)
        os.chmod(temp, 0o1777)
        self.data = os.path.join(self.home, ".local", "share", IDENTIFIER)
        self.temp = os.path.join(temp, f"{IDENTIFIER}-{self.uid}")
        os.makedirs(os.path.dirname(self.data))
        for folder in (".local", os.path.join(".local", "share")):
            os.chown(os.path.join(self.home, folder), self.uid, self.uid)
        # No XDG_RUNTIME_DIR and no XDG_DATA_HOME unless a test sets one: the data folder is then
        # ~/.local/share/<identifier>.
        self.env = {
            "DISPLAY": os.environ["DISPLAY"],
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "TMPDIR": temp,
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent",
        }
        if "XAUTHORITY" in os.environ:
            self.env["XAUTHORITY"] = os.path.join(self.home, ".Xauthority")
            shutil.copy(os.environ["XAUTHORITY"], self.env["XAUTHORITY"])
            os.chown(self.env["XAUTHORITY"], self.uid, self.uid)
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            host.kill()
        shutil.rmtree(self.root, ignore_errors=True)

    def make_own(self, folder):
        os.makedirs(folder, mode=0o700)
        os.chown(folder, self.uid, self.uid)
        return folder

    def launch(self):
        host = UserHost(self.uid, self.env, self.home)
        self.hosts.append(host)
        return host

    def socket_in(self, folder):
        return os.path.join(folder, "instance.sock")

    def check_start(self, refusals, guard):
        """Starts the host and a second launch. `refusals` holds each place passed over as
        (folder, why, next folder or None); `guard` is the folder that ends up holding the socket,
        or None when there is none."""
        first = self.launch()
        # A host that ends (as with status 101) fails here, with its status and its errors.
        first.wait_line("ready")
        window = find_window()[0]
        if guard:
            self.assertTrue(os.path.exists(self.socket_in(guard)), os.listdir(guard))
            self.assertEqual(os.stat(self.socket_in(guard)).st_uid, self.uid)
        second = self.launch()
        if guard:
            # The second launch walks the same places, meets the first host and hands over.
            self.assertEqual(second.wait_exit(), 0, second.kill())
            time.sleep(0.5)
            self.assertEqual(find_window(), [window])
        else:
            # Without a guard a second launch is a host of its own.
            second.wait_line("ready")
            self.assertTrue(gui_test.wait_for(lambda: len(find_window()) == 2), find_window())
        self.assertIsNone(first.process.poll())
        errors = first.kill()
        said = [line for line in errors.splitlines() if line.startswith(REFUSED)]
        wanted = [f"{REFUSED}{folder} ({why}); " + (f"trying {next_folder} instead" if next_folder else UNGUARDED)
                  for folder, why, next_folder in refusals]
        self.assertEqual(said, wanted, errors)

    def test_runtime_folder_the_user_cannot_write(self):
        # What su without '-' leaves behind: the runtime folder of the user who ran su.
        runtime = os.path.join(self.root, "run-of-root")
        os.mkdir(runtime, mode=0o700)
        self.env["XDG_RUNTIME_DIR"] = runtime
        self.check_start([(os.path.join(runtime, IDENTIFIER),
                           f"cannot create the folder {runtime}/{IDENTIFIER}: Permission denied (os error 13)",
                           self.data)],
                         guard=self.data)

    def test_data_folder_linked_to_a_folder_of_the_users_own(self):
        # The data kept on another disk, reached through a link.
        disk = self.make_own(os.path.join(self.root, "disk", "quorvel"))
        os.chown(os.path.dirname(disk), self.uid, self.uid)
        os.symlink(disk, self.data)
        os.lchown(self.data, self.uid, self.uid)
        self.check_start([], guard=disk)

    def test_data_folder_of_another_user(self):
        os.mkdir(self.data, mode=0o755)
        self.check_start([(self.data, f"the instance folder belongs to another user: {self.data}", self.temp)],
                         guard=self.temp)

    def test_temporary_folder_taken_by_another_user_first(self):
        # Anyone may create the name in the temporary folder before the user does.
        os.mkdir(self.data, mode=0o755)
        os.mkdir(self.temp)
        os.chmod(self.temp, 0o777)
        self.check_start([(self.data, f"the instance folder belongs to another user: {self.data}", self.temp),
                          (self.temp, f"the instance folder belongs to another user: {self.temp}", None)],
                         guard=None)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
