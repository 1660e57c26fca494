#!/usr/bin/env python3
"""File systems that stop answering (FUSE file systems standing for network shares whose server
went away): the calls into them wait, and nothing else does. A share inside the granted folder
whose opens never return, with more calls waiting in it than the host's file pool has threads;
the per-user data folder, which stops taking writes after start-up; and a file whose last close
never returns. Run it inside `xvfb-run -a` as root; it is skipped where /dev/fuse does not exist.

usage: stalled_share_test.py <host> <wm_delete_window helper> <screenshot helper> <artifacts folder>
"""
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

from gui_test import ICON, IDENTIFIER, WAIT, WM_DELETE, Environment, Host, find_window, wait_for, x

# The file systems run on Debian's own interpreter, for which python3-fusepy is installed.
FUSE_PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))
STALLED_FS = os.path.join(HERE, "stalled_fs.py")
STOPPING_FS = os.path.join(HERE, "stopping_fs.py")
# The calls of each kind that the fixture page starts into the share (webroot/stalls.js): with F11
# the file-access plugin's reads and listings and the asset scheme's pictures, 300 in all, more
# than the host's file pool has threads and far more than it has workers; with Shift+F11 the
# folder checks of "allow_folder" and "set_root", two of the host's inline commands.
FILE_CALLS = {"read": 60, "bytes": 20, "listing": 20, "asset": 200}
FOLDER_CHECKS = {"folder": 4, "root": 4}
# The most calls into one file system that the host runs at once (a quarter of its file pool);
# the others wait in the host, in that file system's queue.
SHARE = 64
# The sub-folders in which the web engine keeps a page's storage, in the per-user data folder.
ENGINE_FOLDERS = ("storage", "localstorage", "mediakeys")
# What F2 of the fixture page saves (webroot/main.js).
SAVED_NAME = "raport zażółć.bin"
SAVED_BYTES = bytes((i * 7) % 256 for i in range(200000))


class FuseMount:
    """A FUSE file system of this folder, `argv` after the interpreter, the mount point last,
    mounted until `end` is called."""

    def __init__(self, *argv):
        self.mount_point = argv[-1]
        os.makedirs(self.mount_point, exist_ok=True)
        self.process = Host(dict(os.environ), argv=[FUSE_PYTHON, *argv])

    def wait_lines(self, pattern, count):
        """Whether `count` lines matching `pattern` have come, within the time limit."""

        def enough():
            self.process.drain(0.1)
            return sum(1 for line in self.process.lines if re.search(pattern, line)) >= count

        return wait_for(enough)

    def mounted(self):
        with open("/proc/self/mounts", encoding="utf-8") as mounts:
            return any(line.split()[1] == self.mount_point for line in mounts)

    def waiting(self):
        return [line for line in self.process.lines if line.startswith("waiting ")]

    def end(self):
        """Ends the file system, which fails every call still waiting in it, and unmounts it.
        Returns what it wrote to standard error."""
        errors = self.process.kill()
        # A dead mount, which no longer answers even a look at its own folder, is taken away
        # lazily: nothing can hang on it any more.
        if self.mounted():
            subprocess.run(["umount", "-l", self.mount_point], check=False, timeout=WAIT)
        return errors


def window_shown():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quorvel$"], capture_output=True,
                           text=True, timeout=WAIT)
    return bool(found.stdout.split())


@unittest.skipUnless(os.path.exists("/dev/fuse"), "no /dev/fuse here: a FUSE file system cannot be mounted")
class StalledShareTest(Environment):
    def setUp(self):
        super().setUp()
        self.mounts = []
        self.bound = []
        self.folder = os.path.join(self.home, "teczka")
        self.elsewhere = os.path.join(self.folder, "inne")
        os.makedirs(self.elsewhere)
        with open(os.path.join(self.elsewhere, "notatka.txt"), "w", encoding="utf-8") as note:
            note.write("notatka")
        shutil.copy(ICON, os.path.join(self.elsewhere, "obraz.png"))

    def tearDown(self):
        # The file systems first: the host's calls into them end only with them, and the host
        # with its calls.
        for bound in reversed(self.bound):
            subprocess.run(["umount", "-l", bound], check=False, timeout=WAIT)
        for mount in reversed(self.mounts):
            mount.end()
        super().tearDown()

    def mount(self, *argv):
        mount = FuseMount(*argv)
        self.mounts.append(mount)
        if not (mount.wait_lines("^mounted$", 1) and mount.mounted()):
            self.fail(f"the file system did not mount: {mount.end()}")
        return mount

    def start_with_root(self, folder, record_folder=None, cwd=None):
        """Starts a host whose record, in `record_folder`, grants `folder` and stores it as the
        root; the page grants it again at its start, as the product's page does."""
        record_folder = record_folder or os.path.join(self.env["XDG_DATA_HOME"], IDENTIFIER)
        os.makedirs(record_folder, exist_ok=True)
        with open(os.path.join(record_folder, "uprawnienia-folderow.json"), "w", encoding="utf-8") as record:
            json.dump({"granted": [folder], "machine": "18c5a1b2c3d4e5f6-3039", "root": folder}, record)
        host = Host(self.env, cwd=cwd)
        self.hosts.append(host)
        host.wait_line("ready")
        self.assertIn("allow_folder -> " + json.dumps(folder), host.lines)
        return host

    def test_a_dead_share_holds_its_part_of_the_pool_and_nothing_else_waits(self):
        exports = os.path.join(self.home, "eksport")
        os.makedirs(exports)
        share = self.mount(STALLED_FS, os.path.join(self.folder, "udzial"))
        host = self.start_with_root(self.folder, cwd=exports)
        window = find_window()[0]

        # The probes start once the folder checks wait in the share, and again once the plugin's
        # calls have taken every worker and every thread the share may hold.
        x("xdotool", "windowfocus", "--sync", window)
        stages = (("shift+F11", FOLDER_CHECKS, (r"^waiting lookup ", sum(FOLDER_CHECKS.values()))),
                  ("F11", FILE_CALLS, (r"^waiting ", SHARE)))
        for keys, started, waiting in stages:
            with self.subTest(keys):
                x("xdotool", "key", keys)
                self.assertTrue(share.wait_lines(*waiting), share.waiting())
                self.assert_everything_else_answers(host)
                host.wait_line("started " + json.dumps(started, separators=(",", ":")))

        # A save the user confirms in the dialog is written, in a folder of another file system.
        with self.subTest("save"):
            x("xdotool", "key", "F2")
            dialog = find_window("Zapisz jako")[0]
            x("xdotool", "windowfocus", "--sync", dialog)
            x("xdotool", "key", "--clearmodifiers", "Return")
            target = os.path.join(exports, SAVED_NAME)
            host.wait_line("save_file -> " + json.dumps(target, ensure_ascii=False))
            with open(target, "rb") as saved:
                self.assertEqual(saved.read(), SAVED_BYTES)

        # The calls into the share hold no more threads than the share's part of the pool; the
        # others wait in the host. None was answered, none was given up.
        total = sum(FILE_CALLS.values()) + sum(FOLDER_CHECKS.values())
        self.assertTrue(share.wait_lines("^waiting ", SHARE), f"{len(share.waiting())} of {total} reached the share")
        share.process.drain(1)
        self.assertEqual(len(share.waiting()), SHARE)
        self.assertEqual([line for line in host.lines if line.startswith("waiting ")], [])

        self.close_window(host, window)
        # The host's calls still in the share end only when the share does; the host then ends.
        self.mounts.remove(share)
        share.end()
        self.assertEqual(host.wait_exit(), 0)

    def bind(self, folder, mount_point):
        subprocess.run(["mount", "--bind", folder, mount_point], check=True, timeout=WAIT)
        self.bound.append(mount_point)

    def test_the_window_answers_while_the_record_and_a_file_wait_on_their_file_systems(self):
        # The per-user data folder lies on a file system of its own, which stops taking writes
        # once the host has started; a file of the share never finishes its last close. The web
        # engine keeps its storage in sub-folders of the data folder: those stay on the local
        # disk, bound into it, so that what the test meets in the share is the host's own.
        backing = os.path.join(self.home, "dysk")
        engine = os.path.join(self.home, "silnik")
        app_data = os.path.join(self.env["XDG_DATA_HOME"], IDENTIFIER)
        for name in ENGINE_FOLDERS:
            os.makedirs(os.path.join(backing, name))
            os.makedirs(os.path.join(engine, name))
        data = self.mount(STOPPING_FS, backing, app_data)
        for name in ENGINE_FOLDERS:
            self.bind(os.path.join(engine, name), os.path.join(app_data, name))
        share = self.mount(STALLED_FS, os.path.join(self.folder, "udzial"))
        host = self.start_with_root(self.folder, record_folder=backing)
        window = find_window()[0]
        with self.assertRaises(FileNotFoundError):
            os.stat(os.path.join(app_data, ".zatrzymaj"))
        self.assertTrue(data.wait_lines("^stopped$", 1))

        x("xdotool", "windowfocus", "--sync", window)
        with self.subTest("the record's write waits"):
            # The root stored again: its write waits in the data folder, and a read of the root
            # sent after it sees it all the same.
            x("xdotool", "key", "ctrl+shift+F11")
            self.assertTrue(data.wait_lines(r"^waiting \w+ /\.qv-[0-9a-f]{8}\.tmp$", 1), data.process.lines)
            host.wait_line("root after set_root -> " + self.folder)
            self.assert_everything_else_answers(host)
        with self.subTest("a file's close waits"):
            x("xdotool", "key", "ctrl+F11")
            host.wait_line("unclosable opened")
            self.assertTrue(share.wait_lines("^waiting flush /bez-konca", 1), share.process.lines)
            self.assert_everything_else_answers(host)
        self.assertNotIn("unclosable closed -> null", host.lines)
        self.assertEqual([line for line in host.lines if line.startswith("stored root")], [])

        self.close_window(host, window)
        # The host's waiting calls end with the file systems; the host then ends.
        for bound in self.bound:
            subprocess.run(["umount", "-l", bound], check=False, timeout=WAIT)
        self.bound = []
        for mount in (share, data):
            self.mounts.remove(mount)
            mount.end()
        self.assertEqual(host.wait_exit(), 0)

    def close_window(self, host, window):
        """The window closes through the page's close handler: it refuses the first request and
        lets the second one go."""
        x(WM_DELETE, window)
        host.wait_line("close refused")
        x(WM_DELETE, window)
        host.wait_line("close allowed")
        host.wait_line("allow_exit -> null")
        self.assertTrue(wait_for(lambda: not window_shown()), "window main is still there")

    def assert_everything_else_answers(self, host):
        """Within a bounded wait: a file of the page's own, a file, a listing, a write, a picture
        and a folder elsewhere in the granted folder, and commands that touch no file, inline and
        as a task."""
        after = len(host.lines)
        x("xdotool", "key", "F12")
        expected = [
            "probe page file -> served",
            "probe file read -> notatka",
            "probe listing -> notatka.txt,obraz.png",
            "probe write -> null",
            "probe asset -> shown",
            "probe folder -> " + self.elsewhere,
            "probe inline -> string",
            "probe task !! scheme",
        ]

        def missing():
            host.drain(0.1)
            return [line for line in expected if line not in host.lines[after:]]

        wait_for(lambda: not missing())
        self.assertEqual(missing(), [], "these did not answer while calls into a file system wait")
        with open(os.path.join(self.folder, "zapis.txt"), encoding="utf-8") as written:
            self.assertEqual(written.read(), "zapis")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
