#!/usr/bin/env python3
"""Window main under Xvfb against WebKit's own context menu: on a foreign link, a picture, a video
and the empty page, every item the menu offers is chosen for real, with the pointer and the
keyboard. None may reach the network, create, change or remove a file under the user's home, load
the page again or open a window. Run it inside `xvfb-run -a`.

usage: context_menu_test.py <host> <wm_delete_window helper> <screenshot helper> <artifacts folder> <popup_menus helper>
"""
import hashlib
import os
import subprocess
import sys
import time
import unittest

from gui_test import (WAIT, CountingServer, Environment, find_window, geometry, take_screenshot,
                      top_level_windows, wait_for, wait_prefix, x)

POPUP_MENUS = sys.argv[5]
# More items than WebKit's menu has on any of the four places: a menu that keeps offering new
# items beyond this is not a menu the test understands.
MOST_ITEMS = 16
# The user's own file, of the name the foreign server gives its attachment.
OWN_REPORT = "własny raport, nie do zastąpienia\n".encode()
ATTACHMENT = (b"%PDF-1.4 foreign attachment\n",
              {"Content-Type": "application/pdf", "Content-Disposition": 'attachment; filename="raport.pdf"'})


def popup_menus():
    """The popup menus on screen: (window id, picture of its pixels)."""
    done = subprocess.run([POPUP_MENUS], check=True, capture_output=True, text=True, timeout=WAIT)
    return [(fields[0], fields[5]) for fields in (line.split() for line in done.stdout.splitlines())]


def home_state(home):
    """Every file and folder under `home` with what it holds."""
    state = {}
    for folder, folders, files in os.walk(home):
        for name in folders:
            state[os.path.relpath(os.path.join(folder, name), home)] = "folder"
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as file:
                state[os.path.relpath(path, home)] = hashlib.sha256(file.read()).hexdigest()
    return state


class ContextMenuTest(Environment):
    def setUp(self):
        super().setUp()
        self.server = CountingServer(ATTACHMENT)
        self.addCleanup(self.server.close)
        # The user's home holds only the Downloads folder that user-dirs.dirs names (in Polish,
        # so that a download into the home folder itself would show too) with a file of the
        # attachment's name in it; the host's own data, cache and run-time folders lie elsewhere.
        self.user_home = os.path.join(self.home, "uzytkownik")
        os.makedirs(os.path.join(self.user_home, "Pobrane"))
        with open(os.path.join(self.user_home, "Pobrane", "raport.pdf"), "wb") as own:
            own.write(OWN_REPORT)
        os.makedirs(self.env["XDG_CONFIG_HOME"])
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w", encoding="utf-8") as dirs:
            dirs.write('XDG_DOWNLOAD_DIR="$HOME/Pobrane"\n')
        self.env["HOME"] = self.user_home

    def wait_menu(self, expected=True):
        """The context menu's window id once it is on screen and drawn, or None when `expected` is
        false and none comes."""
        menus = []

        def drawn():
            menus[:] = popup_menus()
            return bool(menus)

        if not wait_for(drawn, timeout=WAIT if expected else 2):
            if expected:
                raise AssertionError("no context menu")
            return None
        self.assertEqual(len(menus), 1, menus)
        # Settled when two looks in a row see the same pixels.
        previous = None
        for _ in range(50):
            time.sleep(0.1)
            current = self.picture(menus[0][0])
            if current == previous:
                break
            previous = current
        return menus[0][0]

    def picture(self, menu):
        return dict(popup_menus()).get(menu)

    def press(self, menu, key, before):
        """Presses `key` in the open menu and returns its picture once the highlight has moved,
        or as it is after a while when it does not move (a menu of one item)."""
        x("xdotool", "key", key)
        deadline = time.monotonic() + 1.5
        while True:
            after = self.picture(menu)
            if after != before or time.monotonic() > deadline:
                return after
            time.sleep(0.05)

    def right_click(self, point):
        x("xdotool", "mousemove", "--window", self.window, str(point[0]), str(point[1] + self.bar))
        x("xdotool", "click", "3")

    def count_items(self, point):
        """How many items of the menu at `point` the keyboard reaches: the highlight steps down
        through them and comes back to the first."""
        self.right_click(point)
        menu = self.wait_menu(expected=False)
        if menu is None:
            return 0
        seen = [self.press(menu, "Down", self.picture(menu))]
        while len(seen) <= MOST_ITEMS:
            current = self.press(menu, "Down", seen[-1])
            if current == seen[0]:
                break
            seen.append(current)
        else:
            raise AssertionError("the menu's highlight never comes back to its first item")
        x("xdotool", "key", "Escape")
        self.assertTrue(wait_for(lambda: not popup_menus()), "the menu stays open")
        return len(seen)

    def choose(self, point, item):
        self.right_click(point)
        menu = self.wait_menu()
        picture = self.picture(menu)
        for _ in range(item):
            picture = self.press(menu, "Down", picture)
        x("xdotool", "key", "Return")
        self.assertTrue(wait_for(lambda: not popup_menus()), "the menu stays open")

    def assert_nothing_left_the_page(self, home_before, requests_before, lines_before):
        # Whatever an item started has had time to reach the server or the disk by now.
        self.host.drain(1.5)
        self.assertEqual(self.server.requests[requests_before:], [])
        self.assertEqual(home_state(self.user_home), home_before)
        self.assertEqual([line for line in self.host.lines[lines_before:] if line.startswith("page ")], [])
        self.assertEqual(top_level_windows(), [self.window])
        self.assertIsNone(self.host.process.poll())

    def test_no_item_downloads_opens_or_navigates(self):
        self.host = self.start()
        self.window = find_window()[0]
        self.assertTrue(wait_for(lambda: geometry(self.window)[1] > 800))
        self.bar = geometry(self.window)[1] - 800
        places = {name: tuple(map(int, wait_prefix(self.host, name + " at ").split()[2:4]))
                  for name in ("field", "link", "picture", "video", "empty")}
        self.assertIn("video loaded", self.host.lines)

        # The link leads to the foreign server.
        x("xdotool", "mousemove", "--window", self.window, str(places["field"][0]),
          str(places["field"][1] + self.bar), "click", "1")
        x("xdotool", "type", "--delay", "10", self.server.url)
        self.host.wait_line("link " + self.server.url)

        counts = {}
        for place in ("link", "picture", "empty", "video"):
            with self.subTest(place=place):
                counts[place] = self.count_items(places[place])
                if place == "link":
                    self.right_click(places[place])
                    self.wait_menu()
                    take_screenshot("context-menu-link.png")
                    x("xdotool", "key", "Escape")
                    self.assertTrue(wait_for(lambda: not popup_menus()), "the menu stays open")
                for item in range(1, counts[place] + 1):
                    with self.subTest(item=item):
                        before = (home_state(self.user_home), len(self.server.requests), len(self.host.lines))
                        self.choose(places[place], item)
                        self.assert_nothing_left_the_page(*before)

        # What may stay stays and works: copying the link's address, and the video's own controls.
        self.assertGreaterEqual(counts.get("link", 0), 1)
        self.assertIn("video play", self.host.lines)
        self.assertIn("video volumechange muted true", self.host.lines)
        # Nothing is left on the empty page, and no empty menu is shown.
        self.assertEqual(counts.get("empty"), 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[6:], verbosity=2)
