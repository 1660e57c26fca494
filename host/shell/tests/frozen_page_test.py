#!/usr/bin/env python3
"""Closing window main under Xvfb while its page does not answer: the shell then asks whether to
wait or to close Quorvel, and a page that answers again keeps its close request. A page that
answers is asked alone, as always. Run it inside `xvfb-run -a`.

usage: frozen_page_test.py <freezing host> <wm_delete_window helper> <screenshot helper> <artifacts folder> <listening host>
"""
import os
import signal
import subprocess
import sys
import unittest

from gui_test import WAIT, WM_DELETE, Environment, find_window, take_screenshot, wait_for, web_process, x

# The host whose page refuses the first close request and lets the second one go.
LISTENING_HOST = sys.argv[5]
TITLE = "Quorvel nie odpowiada"
# The dialog comes within this many seconds of the close request.
DIALOG_WAIT = 20


def process_ended(pid):
    """Whether process `pid` is gone or only waits to be reaped."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def dialogs():
    done = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{TITLE}$"], capture_output=True,
                          text=True, timeout=WAIT)
    return done.stdout.split()


class FrozenPageTest(Environment):
    def test_frozen_page_closes_after_asking(self):
        host = self.start()
        window = find_window()[0]
        web = web_process(host)

        x(WM_DELETE, window)
        host.wait_line("freezing")
        x(WM_DELETE, window)
        dialog = find_window(TITLE, timeout=DIALOG_WAIT)[0]
        take_screenshot("frozen-page-dialog.png")
        x("xdotool", "windowfocus", "--sync", dialog)
        x("xdotool", "key", "--clearmodifiers", "alt+z")
        self.assertEqual(host.wait_exit(), 0)
        self.assertTrue(wait_for(lambda: process_ended(web)), "the page's web process still runs")

    def test_page_that_answers_again_keeps_its_request(self):
        host = self.start(LISTENING_HOST)
        window = find_window()[0]
        web = web_process(host)

        # The page's process is held still from outside: nothing of the page can run.
        os.kill(web, signal.SIGSTOP)
        try:
            x(WM_DELETE, window)
            find_window(TITLE, timeout=DIALOG_WAIT)
        finally:
            os.kill(web, signal.SIGCONT)
        # It answers again: the dialog goes away by itself, and the page hears of the request it
        # missed and refuses it, as it refuses every first one.
        self.assertTrue(wait_for(lambda: not dialogs()), "the dialog stays")
        host.wait_line("close refused")
        self.assertIsNone(host.process.poll())

        # A page that answers is asked alone: its next close request shows nothing, and the page
        # lets the window go.
        x(WM_DELETE, window)
        host.wait_line("close allowed")
        self.assertEqual(host.wait_exit(), 0)

    def test_answering_page_is_not_interrupted(self):
        host = self.start(LISTENING_HOST)
        window = find_window()[0]
        x(WM_DELETE, window)
        host.wait_line("close refused")
        # Longer than the shell waits for a page to answer a close request.
        host.drain(8)
        self.assertEqual(dialogs(), [])
        self.assertIsNone(host.process.poll())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[6:], verbosity=2)
