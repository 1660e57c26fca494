#!/usr/bin/env python3
"""The page's order kept: a change of the root or of the grants, sent without waiting for its
answer, and a call sent after it that depends on it, many times over, the change's folder on a
FUSE file system that answers look-ups slowly (a share far away), so that the change takes long
enough for a later call to overtake it. Run it inside `xvfb-run -a` as root; it is skipped where
/dev/fuse does not exist.

usage: page_order_test.py <host> <wm_delete_window helper> <screenshot helper> <artifacts folder>
"""
import json
import os
import sys
import unittest

from gui_test import ICON, IDENTIFIER, Environment, Host, find_window, x
from stalled_share_test import HERE, FuseMount

SLOW_FS = os.path.join(HERE, "slow_fs.py")
# How long the share takes over each look-up, in seconds.
PAUSE = "0.03"
# The cases of the fixture page (webroot/order.js), each tried this many times.
CASES = ("set_root, then get_root", "set_root, then set_root", "allow_folder, then a read and a picture in it")
TRIES = 40
# Only against a hang: the cases take some seconds.
LIMIT = 300


@unittest.skipUnless(os.path.exists("/dev/fuse"), "no /dev/fuse here: a FUSE file system cannot be mounted")
class PageOrderTest(Environment):
    def setUp(self):
        super().setUp()
        self.share = None

    def tearDown(self):
        if self.share:
            self.share.end()
        super().tearDown()

    def test_a_call_sent_after_a_change_sees_it(self):
        # The record grants `top`; the root, the last root of a case and the data folder, whose
        # record the page reads, lie in it, beside the slow share.
        top = os.path.join(self.home, "teczki")
        for folder in ("korzen", "ostatni"):
            os.makedirs(os.path.join(top, folder))
        self.env["XDG_DATA_HOME"] = os.path.join(top, "dane")
        record_folder = os.path.join(self.env["XDG_DATA_HOME"], IDENTIFIER)
        os.makedirs(record_folder)
        with open(os.path.join(record_folder, "uprawnienia-folderow.json"), "w", encoding="utf-8") as record:
            json.dump({"granted": [top], "machine": "18c5a1b2c3d4e5f6-3039", "root": os.path.join(top, "korzen")},
                      record)
        self.share = FuseMount(SLOW_FS, ICON, PAUSE, os.path.join(top, "powolny"))
        if not (self.share.wait_lines("^mounted$", 1) and self.share.mounted()):
            self.fail(f"the file system did not mount: {self.share.end()}")

        host = Host(self.env)
        self.hosts.append(host)
        host.wait_line("ready")
        window = find_window()[0]
        x("xdotool", "windowfocus", "--sync", window)
        x("xdotool", "key", "ctrl+F12")
        host.wait_line("order done", timeout=LIMIT)
        for name in CASES:
            with self.subTest(name):
                seen = [line for line in host.lines if line.startswith(f"order {name}: ")]
                self.assertEqual(seen, [f"order {name}: 0 of {TRIES} overtaken"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
