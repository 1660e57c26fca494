#!/usr/bin/env python3
"""Window main under Xvfb against attempts to replace its page: navigations of the page's own, a
link dropped from another application, and the end of the page's web process; and the roads between
the application's own pages: back through the history, and an address spelt with the host in upper
case. Run it inside `xvfb-run -a`.

usage: navigation_test.py <host> <wm_delete_window helper> <screenshot helper> <artifacts folder> <drag source> <pages host>
"""
import os
import queue
import signal
import subprocess
import sys
import threading
import time
import unittest

from gui_test import (WAIT, WM_DELETE, CountingServer, Environment, find_window, geometry, top_level_windows,
                      wait_for, wait_prefix, web_process, x)

DRAG_SOURCE = sys.argv[5]
# The host whose page goes to a second page and back (F2) and moves its address to the upper-case
# host and loads it again (F5).
PAGES_HOST = sys.argv[6]


class Lines:
    """Reads a helper's standard output line by line, with a time limit for each wait."""

    def __init__(self, process):
        self._queue = queue.Queue()
        threading.Thread(target=lambda: [self._queue.put(line.rstrip("\n")) for line in process.stdout],
                         daemon=True).start()

    def wait_line(self, wanted):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                if self._queue.get(timeout=0.1) == wanted:
                    return
            except queue.Empty:
                pass
        raise AssertionError(f"no line {wanted!r} from the helper")


def window_origin(window):
    values = dict(line.split("=", 1) for line in x("xdotool", "getwindowgeometry", "--shell", window).split())
    return int(values["X"]), int(values["Y"])


class NavigationTest(Environment):
    def setUp(self):
        super().setUp()
        self.server = CountingServer()
        self.addCleanup(self.server.close)

    def start_page(self):
        """A host showing the fixture page; the page's value of its life and window main."""
        host = self.start()
        token = wait_prefix(host, "page ")[len("page "):]
        return host, token, find_window()[0]

    def assert_page_stays(self, host, token, window):
        """The page is the one from the start, with its close handling: the close request reaches
        it (it refuses the first one) instead of ending the host."""
        self.assertEqual(self.server.requests, [])
        self.assertEqual(top_level_windows(), [window])
        x("xdotool", "windowfocus", "--sync", window)
        x("xdotool", "key", "F9")
        host.wait_line("still " + token)
        x(WM_DELETE, window)
        host.wait_line("close refused")
        host.drain(1)
        self.assertIsNone(host.process.poll(), "the host ended although the page refused")

    def drag(self, kind, value, to):
        """Drags `value` from another application's window and drops it at the screen point `to`,
        with the pointer moved through XTest in small steps, as a hand would."""
        source = subprocess.Popen([DRAG_SOURCE, kind, value, "1500", "100"], env=self.env,
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (source.poll() is None and source.kill(), source.wait(), source.stdout.close()))
        lines = Lines(source)
        lines.wait_line("ready")
        window = find_window("drag source")[0]
        left, top = window_origin(window)
        width, height = geometry(window)
        start = (left + width // 2, top + height // 2)
        x("xdotool", "mousemove", str(start[0]), str(start[1]))
        x("xdotool", "mousedown", "1")
        steps = 30
        for step in range(1, steps + 1):
            point = [start[i] + (to[i] - start[i]) * step // steps for i in (0, 1)]
            x("xdotool", "mousemove", str(point[0]), str(point[1]))
            time.sleep(0.03)
        time.sleep(0.5)
        x("xdotool", "mouseup", "1")
        lines.wait_line("ended")
        self.assertEqual(source.wait(timeout=WAIT), 0)

    def test_navigations_to_another_origin_are_refused(self):
        # Each way on a page of its own: one that got through would leave no page to try the next.
        for key, way in (("F3", "location.href"), ("F4", "window.open"), ("F6", "link to a new window"),
                         ("F7", "link"), ("F8", "form")):
            with self.subTest(way=way):
                host, token, window = self.start_page()
                try:
                    x("xdotool", "windowfocus", "--sync", window)
                    x("xdotool", "type", "--delay", "10", self.server.url)
                    host.wait_line("field " + self.server.url)
                    x("xdotool", "key", key)
                    host.wait_line("tried " + way)
                    # A navigation that went through would have asked the server by now.
                    host.drain(1.5)
                    self.assert_page_stays(host, token, window)
                finally:
                    host.kill()
                    self.server.requests.clear()

    def test_srcdoc_sub_frame_and_moved_address(self):
        host, token, window = self.start_page()
        # A sub-frame may hold about:srcdoc: its document is the page's own.
        host.wait_line("srcdoc frame about:srcdoc ramka")

        # The page moves its address to its own origin with the host in upper case: its calls, the
        # exit permission among them, are still admitted.
        x("xdotool", "windowfocus", "--sync", window)
        x("xdotool", "key", "F5")
        host.wait_line("moved quorvel://APP/przeniesiona machine_id ok")
        x(WM_DELETE, window)
        host.wait_line("close refused")
        x(WM_DELETE, window)
        host.wait_line("allow_exit -> null")
        self.assertEqual(host.wait_exit(), 0)

    def test_main_frame_does_not_stay_on_about_srcdoc(self):
        host, token, window = self.start_page()
        x("xdotool", "windowfocus", "--sync", window)
        x("xdotool", "type", "--delay", "10", "about:srcdoc")
        host.wait_line("field about:srcdoc")
        seen = len(host.lines)
        x("xdotool", "key", "F3")
        host.wait_line("tried location.href")
        # Whether refused or given the start page again, window main holds a page of the
        # application, which answers.
        host.drain(1.5)
        again = [at for at in range(seen, len(host.lines)) if host.lines[at].startswith("page ")]
        if again:
            wait_prefix(host, "ready", after=again[-1])
        seen = len(host.lines)
        x("xdotool", "windowfocus", "--sync", window)
        x("xdotool", "key", "F9")
        wait_prefix(host, "still ", after=seen)
        self.assertEqual(self.server.requests, [])

    def test_dropped_link_is_not_loaded(self):
        host, token, window = self.start_page()
        self.assertTrue(wait_for(lambda: host.page_size() == "1280x800"), host.page_size())
        left, top = window_origin(window)
        bar = geometry(window)[1] - 800
        field_x, field_y = map(int, wait_prefix(host, "field at ").split()[2:4])

        # Text dragged into the page's text field arrives through the page's own drag-and-drop:
        # drags reach window main at all.
        self.drag("text", "przeciągnięty tekst", (left + field_x, top + bar + field_y))
        host.wait_line("field przeciągnięty tekst")

        # A link dropped on the page is not loaded.
        self.drag("uri", self.server.url, (left + 640, top + bar + 500))
        host.drain(2)
        self.assert_page_stays(host, token, window)

    def test_page_comes_back_after_its_web_process_ends(self):
        host, token, window = self.start_page()
        web = web_process(host)
        seen = len(host.lines)
        os.kill(web, signal.SIGKILL)
        token = wait_prefix(host, "page ", after=seen)[len("page "):]
        host.wait_line("runs 2")
        wait_prefix(host, "ready", after=seen)
        self.assert_page_stays(host, token, window)

    def test_page_back_from_the_history_is_asked_on_close(self):
        host = self.start(PAGES_HOST)
        window = find_window()[0]
        x("xdotool", "windowfocus", "--sync", window)
        x("xdotool", "key", "F2")
        host.wait_line("second page")
        # Back on the first page: loaded again and listening, or kept alive in a cache.
        after = host.lines.index("second page")
        self.assertTrue(wait_for(lambda: host.drain(0.1) or any(
            line in ("ready", "shown from the cache") for line in host.lines[after:])), host.lines)
        x(WM_DELETE, window)
        host.wait_line("close 1")
        host.drain(1)
        self.assertIsNone(host.process.poll(), "the host ended although the page refused")

    def test_upper_case_host_after_a_reload_shows_the_page(self):
        # The page moves its address to "quorvel://APP/upper.html" and loads it again: the page
        # scheme serves it as it serves "quorvel://app/upper.html", and the page reaches the host.
        host = self.start(PAGES_HOST)
        window = find_window()[0]
        x("xdotool", "windowfocus", "--sync", window)
        x("xdotool", "key", "F5")
        host.wait_line("upper page quorvel://APP/upper.html desktop true")
        host.wait_line("upper machine_id string")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[7:], verbosity=2)
