#!/usr/bin/env python3
"""Start-up, memory and command-channel figures of the host, printed as ratios. Run it inside
`xvfb-run -a`; it is a benchmark, not a test.

usage: shell_bench.py <bench host> <bare WebKitGTK program> <bench web root> [runs]
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HOST, BARE, WEBROOT = sys.argv[1:4]
RUNS = int(sys.argv[4]) if len(sys.argv) > 4 else 10
IDENTIFIER = "pl.quorvel.desktop"


def environment(home):
    env = {key: os.environ[key] for key in ("DISPLAY", "XAUTHORITY", "PATH") if key in os.environ}
    env.update({
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_RUNTIME_DIR": os.path.join(home, "run"),
        "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent",
    })
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    return env


def until_line(process, wanted, timeout=60):
    deadline = time.monotonic() + timeout
    lines = []
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        line = line.rstrip("\n")
        lines.append(line)
        if line.startswith(wanted):
            return line, lines
    raise RuntimeError(f"no line {wanted!r}: {lines}")


def stop(process):
    process.kill()
    process.wait()


def time_to_dom(argv, env):
    start = time.monotonic()
    process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        until_line(process, "dom ready")
        return time.monotonic() - start
    finally:
        stop(process)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    home = tempfile.mkdtemp(prefix="quorvel-bench-")
    try:
        env = environment(home)
        page = "file://" + os.path.abspath(os.path.join(WEBROOT, "index.html"))
        host_times, bare_times = [], []
        time_to_dom([HOST], env)  # first run creates the record and warms the caches
        for _ in range(RUNS):
            host_times.append(time_to_dom([HOST], env))
            bare_times.append(time_to_dom([BARE, page], env))
        host, bare = statistics.median(host_times), statistics.median(bare_times)
        print(f"start to DOMContentLoaded (median of {RUNS}): host {host * 1000:.0f} ms, "
              f"bare WebKitGTK {bare * 1000:.0f} ms, ratio {host / bare:.3f} (goal <= 1.10)")

        # A granted folder for the 50 MB body, stored as the root so the page finds it.
        folder = os.path.join(home, "teczka")
        os.makedirs(folder)
        record = os.path.join(env["XDG_DATA_HOME"], IDENTIFIER, "uprawnienia-folderow.json")
        with open(record, encoding="utf-8") as existing:
            data = json.load(existing)
        data["granted"] = [folder]
        data["root"] = folder
        with open(record, "w", encoding="utf-8") as updated:
            json.dump(data, updated)

        process = subprocess.Popen([HOST], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            until_line(process, "dom ready")
            time.sleep(3)
            print(f"idle RSS of the host's own process: {rss_kib(process.pid) / 1024:.1f} MiB")
            _, lines = until_line(process, "bench done", timeout=300)
            for line in lines:
                if line.startswith(("round trip", "50 MB", "bench failed", "no granted")):
                    print(line)
            with open(os.path.join(folder, "big.bin"), "rb") as big:
                content = big.read()
            expected = bytes(((i * 2654435761) & 0xFFFFFFFF) >> 24 for i in range(len(content)))
            print(f"50 MB file on disk: {len(content)} bytes, equal to what the page sent: {content == expected}")
        finally:
            stop(process)
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
