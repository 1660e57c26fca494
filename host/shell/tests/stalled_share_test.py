#!/usr/bin/env python3
"""A granted folder that holds a network share which stopped answering (a FUSE file system whose
opens never return): calls into the share wait, and nothing else does. Run it inside `xvfb-run -a`
as root; it is skipped where /dev/fuse does not exist.

usage: stalled_share_test.py <host> <wm_delete_window helper> <screenshot helper> <artifacts folder>
"""
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

from gui_test import ICON, WAIT, WM_DELETE, Environment, Host, find_window, wait_for, x

# The file system runs on Debian's own interpreter, for which python3-fusepy is installed.
FUSE_PYTHON = "/usr/bin/python3"
STALLED_FS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stalled_fs.py")
# The calls of each kind that the fixture page starts into the share (webroot/stalls.js): with F11
# the file-access plugin's reads and listings, far more than the host has workers, and asset reads,
# more than its blocking pool has threads; with Shift+F11 the folder checks of "allow_folder" and
# "set_root", two of the host's inline commands.
FILE_CALLS = {"read": 24, "bytes": 8, "listing": 8, "asset": 72}
FOLDER_CHECKS = {"folder": 4, "root": 4}
PLUGIN_CALLS = FILE_CALLS["read"] + FILE_CALLS["bytes"] + FILE_CALLS["listing"]


class StalledShare:
    """The file system of stalled_fs.py, mounted at `mount_point` until `end` is called."""

    def __init__(self, mount_point):
        self.mount_point = mount_point
        os.makedirs(mount_point)
        self.process = Host(dict(os.environ), argv=[FUSE_PYTHON, STALLED_FS, mount_point])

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
        self.share = None

    def tearDown(self):
        # The file system first: the host's calls into it end only with it, and the host with them.
        if self.share:
            self.share.end()
        super().tearDown()

    def test_calls_into_a_dead_share_wait_and_nothing_else_does(self):
        folder = os.path.join(self.home, "teczka")
        elsewhere = os.path.join(folder, "inne")
        os.makedirs(elsewhere)
        with open(os.path.join(elsewhere, "notatka.txt"), "w", encoding="utf-8") as note:
            note.write("notatka")
        shutil.copy(ICON, os.path.join(elsewhere, "obraz.png"))
        self.share = StalledShare(os.path.join(folder, "udzial"))
        if not (self.share.wait_lines("^mounted$", 1) and self.share.mounted()):
            self.fail(f"the file system did not mount: {self.share.end()}")

        host = self.start_with_root(folder)
        window = find_window()[0]

        # The probes start once every worker could have been taken by the plugin's calls, and
        # again once a folder check waits in the share.
        x("xdotool", "windowfocus", "--sync", window)
        workers = len(os.sched_getaffinity(0))
        for keys, started, waiting in (("F11", FILE_CALLS, (r"^waiting open(dir)? /(odczyt|bajty|katalog)-",
                                                            min(workers, PLUGIN_CALLS))),
                                       ("shift+F11", FOLDER_CHECKS, (r"^waiting lookup ", 1))):
            with self.subTest(keys):
                x("xdotool", "key", keys)
                self.assertTrue(self.share.wait_lines(*waiting), self.share.waiting())
                self.assert_everything_else_answers(host, elsewhere)
                host.wait_line("started " + json.dumps(started, separators=(",", ":")))

        # Every call into the share reached it and still waits there: none queued behind another,
        # and none was given up.
        total = sum(FILE_CALLS.values()) + sum(FOLDER_CHECKS.values())
        self.assertTrue(self.share.wait_lines("^waiting ", total),
                        f"{len(self.share.waiting())} of {total} calls reached the share")
        self.assertEqual([line for line in host.lines if line.startswith("waiting ")], [])

        # The window closes through the page's close handler: it refuses the first request and
        # lets the second one go.
        x(WM_DELETE, window)
        host.wait_line("close refused")
        x(WM_DELETE, window)
        host.wait_line("close allowed")
        host.wait_line("allow_exit -> null")
        self.assertTrue(wait_for(lambda: not window_shown()), "window main is still there")

        # The host's calls still in the share end only when the share does; the host then ends.
        self.share.end()
        self.share = None
        self.assertEqual(host.wait_exit(), 0)

    def assert_everything_else_answers(self, host, elsewhere):
        """Within a bounded wait: a file of the page's own, a file, a listing, a picture and a
        folder elsewhere in the granted folder, and commands that touch no file, inline and as a
        task."""
        after = len(host.lines)
        x("xdotool", "key", "F12")
        expected = [
            "probe page file -> served",
            "probe file read -> notatka",
            "probe listing -> notatka.txt,obraz.png",
            "probe asset -> shown",
            "probe folder -> " + elsewhere,
            "probe inline -> string",
            "probe task !! scheme",
        ]

        def missing():
            host.drain(0.1)
            return [line for line in expected if line not in host.lines[after:]]

        wait_for(lambda: not missing())
        self.assertEqual(missing(), [], "these did not answer while calls into the share wait")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
