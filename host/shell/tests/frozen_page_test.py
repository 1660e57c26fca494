#!/usr/bin/env python3
"""Closing window main under Xvfb while its page does not answer: the shell then asks whether to
wait or to close Quorvel, and a page that answers again keeps its close request. A page that
answers, or asks the user a question of its own, is asked alone. Whatever state the page's web
process is in, it does not outlive the host. Run it inside `xvfb-run -a`.

usage: frozen_page_test.py <freezing host> <wm_delete_window helper> <screenshot helper> <artifacts folder> <listening host> <pages host>
"""
import os
import signal
import subprocess
import sys
import time
import unittest

from gui_test import WAIT, WM_DELETE, Environment, find_window, take_screenshot, wait_for, wait_prefix, web_process, x

# The host whose page refuses the first close request and lets the second one go.
LISTENING_HOST = sys.argv[5]
# The host whose page refuses each close request, or asks the user first (F3), or freezes on the
# second one (F4), or stops listening (F6).
PAGES_HOST = sys.argv[6]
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


def close_while_stopped(web, window):
    """Holds the page's web process still, asks the window to close and waits for the shell's
    dialog; the process goes on afterwards, whatever happened."""
    os.kill(web, signal.SIGSTOP)
    try:
        x(WM_DELETE, window)
        find_window(TITLE, timeout=DIALOG_WAIT)
    finally:
        os.kill(web, signal.SIGCONT)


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
        close_while_stopped(web, window)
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

    def start_pages(self, key=None, wanted=None):
        """The pages host with its window, its page told `key` first when given."""
        host = self.start(PAGES_HOST)
        window = find_window()[0]
        if key:
            x("xdotool", "windowfocus", "--sync", window)
            x("xdotool", "key", key)
            host.wait_line(wanted)
        return host, window

    def test_question_in_the_close_handler_is_not_a_frozen_page(self):
        # The close handler asks "Zapisać zmiany?" and waits for the user, not frozen: however long
        # the user takes, and after a further close request, no dialog of the shell covers the
        # page's question, and the page gets the user's answer.
        host, window = self.start_pages("F3", "mode ask")
        x(WM_DELETE, window)
        host.wait_line("close 1")
        x(WM_DELETE, window)
        # With the picture taken, twice as long as the shell waits for a page to take a close
        # request.
        host.drain(3)
        take_screenshot("page-question.png")
        self.assertEqual(dialogs(), [])
        x("xdotool", "windowfocus", "--sync", window)
        x("xdotool", "key", "Return")
        host.wait_line("answer true")
        # The further request reaches the page once the question is answered.
        host.wait_line("close 2")
        self.assertEqual(host.wait_exit(), 0)

    def test_question_goes_with_its_page(self):
        # The page's web process ends while its question is open, and the page comes back. The
        # question went with its page: the new page that stops answering on close is asked about.
        host, window = self.start_pages("F3", "mode ask")
        x(WM_DELETE, window)
        host.wait_line("close 1")
        seen = len(host.lines)
        os.kill(web_process(host), signal.SIGKILL)
        wait_prefix(host, "ready", after=seen)
        web = web_process(host)
        close_while_stopped(web, window)

    def test_dialog_stays_while_a_newer_request_waits(self):
        host, window = self.start_pages("F4", "mode freeze")
        web = web_process(host)
        # The page's process is held still: the user waits for the first request, and is asked
        # again about a second one.
        os.kill(web, signal.SIGSTOP)
        try:
            x(WM_DELETE, window)
            first = find_window(TITLE, timeout=DIALOG_WAIT)[0]
            x("xdotool", "windowfocus", "--sync", first)
            x("xdotool", "key", "--clearmodifiers", "alt+c")
            self.assertTrue(wait_for(lambda: not dialogs()), "the dialog stays after waiting was chosen")
            x(WM_DELETE, window)
            newer = find_window(TITLE, timeout=DIALOG_WAIT)[0]
        finally:
            os.kill(web, signal.SIGCONT)
        # The page takes the first request and freezes on the second: the dialog raised for the
        # second stays, the same one all along.
        host.wait_line("close 1")
        host.wait_line("freezing")
        for _ in range(30):
            self.assertEqual(dialogs(), [newer])
            time.sleep(0.1)
        x("xdotool", "windowfocus", "--sync", newer)
        x("xdotool", "key", "--clearmodifiers", "alt+z")
        self.assertEqual(host.wait_exit(), 0)
        self.assertTrue(wait_for(lambda: process_ended(web)), "the page's web process still runs")

    def test_stopped_web_process_ends_with_the_host(self):
        # A stopped process would notice the host's end only once it runs again: the host ends it.
        for way in ("page no longer listening", "page not answering"):
            with self.subTest(way=way):
                host, window = self.start_pages(*(("F6", "not listening") if way == "page no longer listening" else ()))
                web = web_process(host)
                os.kill(web, signal.SIGSTOP)
                try:
                    x(WM_DELETE, window)
                    if way == "page not answering":
                        dialog = find_window(TITLE, timeout=DIALOG_WAIT)[0]
                        x("xdotool", "windowfocus", "--sync", dialog)
                        x("xdotool", "key", "--clearmodifiers", "alt+z")
                    self.assertEqual(host.wait_exit(), 0)
                    self.assertTrue(wait_for(lambda: process_ended(web)), "the stopped web process outlives the host")
                finally:
                    if not process_ended(web):
                        os.kill(web, signal.SIGKILL)
                    host.kill()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[7:], verbosity=2)
