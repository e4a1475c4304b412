#!/usr/bin/env python3
"""Start-up time and idle memory of the tavrin executable as a desktop program.

Runs on an X display and a private session bus (scripts/bench starts it under
`xvfb-run -a dbus-run-session`):

1. Cold start: each run starts the release executable with a fresh, empty data folder and times
   from the spawn to the line the shell logs (debug level of `vund_lib::shell`) once the main
   window's page has loaded and painted a frame. One warm-up run is left out; the median and the
   95th percentile (nearest rank) of the other runs are reported.
2. First rows against Geary: desktop_mail_fixture starts a private keyring bus and a Dovecot whose
   inbox holds the messages (10,000 by default), served over TLS from the first byte, and gives
   Tavrin's profile the account. Geary's profile gets the same account without its interface: the
   account file in its configuration folder (all mail kept, so that it stores the whole inbox), the
   password in the same keyring under Geary's own schema, and the server's certificate where Geary
   keeps the certificates its user accepted (its TLS layer reads no SSL_CERT_FILE). Both programs
   first fill a copy of their profile with the whole inbox (Tavrin is started again until each round
   has stored it all). Then pairs alternate which program starts first; each start is a fresh
   process on a fresh copy of a profile:
   - cold: the profile holds the account alone, so the rows come from the server;
   - warm: the profile's store already holds the inbox, in Geary's with every preview its list needs
     (the second start of a user's day).
   Tavrin's time runs from the spawn to the line its shell logs (debug level of `vund_lib::shell`)
   once the main window's thread list shows its first rows and the page has rendered the frame
   after them. Geary's runs from the spawn to its own debug log line "Added N/N conversations",
   written when its conversation list's model takes the first conversations; Geary paints them on
   its next frame, which the figure leaves out (a few milliseconds in Geary's favour). The line
   reaches the pipe late through Geary's output buffer, so its own time stamp (local time, to the
   millisecond) dates it. An X-based check (pixels of the list) was not used: what "rows" look like
   differs between the two programs' themes, while both log lines name the rows themselves.
   Printed: each side's median and range, the ratio within each pair, and the ratio of the medians
   as "bench desktop_cold_vs_geary" and "bench desktop_warm_vs_geary". The same starts of Tavrin
   also time the spawn to its launch splash painted (the line the shell logs once the main
   window's first frame, its own launch splash, is drawn; the window is then read back from the X
   server, which must show the splash's colour and its mark), the part of the wait before the
   splash's own minimum time: "bench desktop_cold_splash_painted" and
   "bench desktop_warm_splash_painted".
3. Compose window: desktop_mail_fixture adds an account of a private Dovecot to a fresh data
   folder; once the program has stored the inbox, Ctrl+N is pressed in the main window (through the
   X server's test extension) and the time to the new compose window's painted content (the line
   the shell logs for it) is taken. Each of the runs opens one more compose window from the main
   window; the median and the slowest run are reported next to the cold start's figures.
4. Idle memory: desktop_mail_fixture starts a private keyring bus and a Dovecot whose inbox holds
   the messages, and adds the account to a fresh data folder. The program is started with its
   main window shown. The engine stores the newest 500 and 2,000 more per synchronisation of the
   folder, which comes with every full round (at the start, then every 300 s), so 10,000 take about
   a quarter of an hour. Once the store holds every message and the whole process tree has been idle
   for a while, the proportional (PSS) and resident (RSS) sizes of the program and the WebKit
   processes it spawned are summed. PSS shares each shared page out among the processes that map
   it, so its sum is the tree's real footprint when no other program maps the same libraries
   (other WebKit processes on the machine lower it; their number is printed). The RSS sum counts
   shared libraries once per process and is an upper bound; the USS sum (pages no other process
   maps) is a lower bound.

A step that fails (`--only` runs one of them: start, rows, compose, memory) is told with its reason
and the steps after it still run; the script then ends with status 1.

Prints "bench <name> <value> <unit>" lines, and "# " lines with the details.
"""

import argparse
import ctypes
import datetime
import math
import os
import re
import selectors
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path

SET_UP_DONE = "set-up done"
PAINTED = "window main: page loaded and painted"
# Logged once the main window's first frame, its own launch splash, has been drawn.
SPLASH_SHOWN = "window main: launch splash painted"
SPLASH_COLOUR = 0x14283D
# The mark's square, drawn in the middle of the splash.
MARK_COLOUR = 0x2463CD
COMPOSE_PAINTED = re.compile(rb"window compose-\d+: page loaded and painted")
GEARY = "/usr/bin/geary"
GEARY_ACCOUNT = "account_01"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class BenchError(Exception):
    pass


def desktop_env(root: Path) -> dict[str, str]:
    """The environment of one start: every folder the program writes lies below `root`."""
    for sub in ("appdata", "config", "share", "cache", "tmp", "home", "run"):
        (root / sub).mkdir(parents=True, exist_ok=True)
    os.chmod(root / "run", 0o700)
    env = {
        "APPDATA": str(root / "appdata"),
        "XDG_CONFIG_HOME": str(root / "config"),
        "XDG_DATA_HOME": str(root / "share"),
        "XDG_CACHE_HOME": str(root / "cache"),
        "XDG_RUNTIME_DIR": str(root / "run"),
        "TMPDIR": str(root / "tmp"),
        "HOME": str(root / "home"),
        "NO_AT_BRIDGE": "1",
        "PATH": "/usr/bin:/bin",
    }
    for name in ("DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def data_dir(root: Path) -> Path:
    return root / "appdata" / "com.tavrin.mail"


# ---- processes ----


def stat_fields(pid: int) -> list[str] | None:
    """The fields of /proc/<pid>/stat after the command name (state first), or None when gone."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return text[text.rindex(")") + 2 :].split()


def process_tree(root_pid: int) -> list[int]:
    """`root_pid` and all its live descendants."""
    children: dict[int, list[int]] = {}
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        fields = stat_fields(int(entry.name))
        if fields is not None and fields[0] != "Z":
            children.setdefault(int(fields[1]), []).append(int(entry.name))
    tree, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def cpu_seconds(pids: list[int]) -> float:
    total = 0
    for pid in pids:
        fields = stat_fields(pid)
        if fields is not None:
            total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / CLOCK_TICKS


def alive(pid: int) -> bool:
    fields = stat_fields(pid)
    return fields is not None and fields[0] != "Z"


def stop(proc: subprocess.Popen) -> None:
    """Ends the program and waits until the processes it spawned are gone too."""
    spawned = [pid for pid in process_tree(proc.pid) if pid != proc.pid]
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    deadline = time.monotonic() + 10
    while any(alive(pid) for pid in spawned) and time.monotonic() < deadline:
        time.sleep(0.02)
    for pid in spawned:
        if alive(pid):
            os.kill(pid, signal.SIGKILL)


# ---- cold start ----


def describe(needle: str | re.Pattern[bytes]) -> str:
    return needle if isinstance(needle, str) else needle.pattern.decode()


def shown(needle: str | re.Pattern[bytes], output: bytes) -> bool:
    if isinstance(needle, str):
        return needle.encode() in output
    return needle.search(output) is not None


def wait_for_lines(proc: subprocess.Popen, needles: list[str | re.Pattern[bytes]], start: float,
                   timeout: float) -> list[float]:
    """Reads the program's output until it has shown each of `needles` (a text or a pattern), in
    that order; returns the seconds from `start` at which each arrived."""
    selector = selectors.DefaultSelector()
    selector.register(proc.stdout, selectors.EVENT_READ)
    output = b""
    seen: list[float] = []
    deadline = time.monotonic() + timeout
    while len(seen) < len(needles):
        needle = needles[len(seen)]
        left = deadline - time.monotonic()
        if left <= 0:
            raise BenchError(f"no '{describe(needle)}' within {timeout:.0f} s; output:\n{output.decode(errors='replace')}")
        if not selector.select(left):
            continue
        chunk = os.read(proc.stdout.fileno(), 65536)
        now = time.monotonic()
        if not chunk:
            raise BenchError(f"the program ended (status {proc.wait()}) before '{describe(needle)}'; output:\n"
                             f"{output.decode(errors='replace')}")
        output += chunk
        while len(seen) < len(needles) and shown(needles[len(seen)], output):
            seen.append(now - start)
    return seen


def cold_start(executable: Path) -> tuple[float, float, float]:
    """Seconds from spawning the program on a fresh data folder to the end of its set-up and to
    its main window painted, and the processor seconds its process tree had used by then."""
    with tempfile.TemporaryDirectory(prefix="tavrin-bench-start-") as tmp:
        env = desktop_env(Path(tmp))
        env["TAVRIN_LOG"] = "vund_lib=info,vund_lib::shell=debug"
        start = time.monotonic()
        proc = subprocess.Popen([str(executable)], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        try:
            set_up, painted = wait_for_lines(proc, [SET_UP_DONE, PAINTED], start, timeout=60)
            cpu = cpu_seconds(process_tree(proc.pid))
        finally:
            stop(proc)
            proc.stdout.close()
        if not (data_dir(Path(tmp)) / "tavrin.db").is_file():
            raise BenchError("the start did not create tavrin.db in the data folder")
        return set_up, painted, cpu


def nearest_rank(values: list[float], percent: float) -> float:
    ordered = sorted(values)
    return ordered[max(0, math.ceil(percent / 100 * len(ordered)) - 1)]


def bench_cold_start(executable: Path, runs: int) -> None:
    cold_start(executable)  # warm-up: loads the libraries into the page cache
    set_up, painted, cpu = zip(*(cold_start(executable) for _ in range(runs)))
    for what, values in (("ms to set-up done", set_up), ("ms to main window painted", painted),
                         ("processor ms of the process tree by then", cpu)):
        print(f"# cold start, {runs} runs, {what}: {' '.join(f'{t * 1000:.0f}' for t in values)}")
    print(f"# load average at the end: {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    print(f"bench desktop_cold_start_setup_done_median {statistics.median(set_up) * 1000:.0f} ms")
    print(f"bench desktop_cold_start_painted_median {statistics.median(painted) * 1000:.0f} ms")
    print(f"bench desktop_cold_start_painted_p95 {nearest_rank(list(painted), 95) * 1000:.0f} ms")
    print(f"bench desktop_cold_start_cpu_to_painted_median {statistics.median(cpu) * 1000:.0f} ms")


# ---- compose window ----


class Keyboard:
    """Key presses sent to one window of the X display through the XTEST extension, and what a
    window shows."""

    def __init__(self) -> None:
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                        ctypes.POINTER(ctypes.c_uint)]
        self.x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.x11.XGetImage.restype = ctypes.c_void_p
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
        self.x11.XGetPixel.restype = ctypes.c_ulong
        self.x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise BenchError("cannot open the X display")

    def close(self) -> None:
        self.x11.XCloseDisplay(self.display)

    def windows_named(self, name: str) -> list[int]:
        found, todo = [], [self.x11.XDefaultRootWindow(self.display)]
        while todo:
            window = todo.pop()
            title = ctypes.c_char_p()
            if self.x11.XFetchName(self.display, window, ctypes.byref(title)) and title.value is not None:
                if title.value.decode(errors="replace") == name:
                    found.append(window)
                self.x11.XFree(title)
            root, parent = ctypes.c_ulong(), ctypes.c_ulong()
            children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
            if self.x11.XQueryTree(self.display, window, ctypes.byref(root), ctypes.byref(parent),
                                   ctypes.byref(children), ctypes.byref(count)):
                todo.extend(children[i] for i in range(count.value))
                if children:
                    self.x11.XFree(children)
        return found

    def size(self, window: int) -> tuple[int, int]:
        """The width and height of `window`."""

        class Attributes(ctypes.Structure):  # XWindowAttributes: its first fields, then room for the rest
            _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                        ("rest", ctypes.c_byte * 256)]

        attributes = Attributes()
        if not self.x11.XGetWindowAttributes(self.display, window, ctypes.byref(attributes)):
            raise BenchError("cannot read the window's size")
        return attributes.width, attributes.height

    def pixel(self, window: int, x: int, y: int) -> int:
        """The colour (0xRRGGBB on a 24-bit display) that `window` shows at (x, y)."""
        image = self.x11.XGetImage(self.display, window, x, y, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            raise BenchError("cannot read the window's pixels")
        colour = self.x11.XGetPixel(image, 0, 0) & 0xFFFFFF
        # XDestroyImage is a macro: free the image's pixels (its third word) and the image.
        self.x11.XFree(ctypes.c_void_p(ctypes.cast(image, ctypes.POINTER(ctypes.c_void_p))[2]))
        self.x11.XFree(image)
        return colour

    def press(self, window: int, *keys: str) -> None:
        """Focuses `window`, then presses `keys` together (the first ones held as modifiers)."""
        self.x11.XSetInputFocus(self.display, window, 2, 0)  # RevertToParent, CurrentTime
        codes = [self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(k.encode())) for k in keys]
        for code in codes:
            self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        for code in reversed(codes):
            self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.x11.XSync(self.display, 0)


def bench_compose_window(build: Path, runs: int) -> None:
    messages = 20
    with tempfile.TemporaryDirectory(prefix="tavrin-bench-compose-") as tmp:
        root = Path(tmp)
        env = desktop_env(root)
        env["TAVRIN_LOG"] = "vund_lib=info,vund_lib::shell=debug"
        fixture, peer_env = start_fixture(build / "bench" / "desktop_mail_fixture", data_dir(root), messages,
                                          root / "fixture.log")
        keyboard = Keyboard()
        try:
            env.update(peer_env)
            start = time.monotonic()
            proc = subprocess.Popen([str(build / "src" / "app" / "tavrin")], env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            try:
                wait_for_lines(proc, [SET_UP_DONE, PAINTED], start, timeout=60)
                mains = keyboard.windows_named("Tavrin")
                if len(mains) != 1:
                    raise BenchError(f"{len(mains)} windows titled Tavrin instead of the main window alone")
                db = data_dir(root) / "tavrin.db"
                deadline = time.monotonic() + 120
                while stored_messages(db) < messages:
                    if time.monotonic() > deadline or proc.poll() is not None:
                        raise BenchError("the inbox was not stored within 120 s")
                    time.sleep(0.2)
                # The page lists the inbox from the store right after the sync round tells it.
                time.sleep(2)
                painted = []
                for _ in range(runs):
                    pressed = time.monotonic()
                    keyboard.press(mains[0], "Control_L", "n")
                    painted += wait_for_lines(proc, [COMPOSE_PAINTED], pressed, timeout=60)
            finally:
                stop(proc)
                proc.stdout.close()
        finally:
            keyboard.close()
            fixture.stdin.close()
            fixture.wait(timeout=60)
            fixture.stdout.close()
    print(f"# compose window, {runs} runs, ms from Ctrl+N to its content painted: "
          f"{' '.join(f'{t * 1000:.0f}' for t in painted)}")
    print(f"bench compose_window_paint {statistics.median(painted) * 1000:.0f} ms")
    print(f"bench compose_window_paint_max {max(painted) * 1000:.0f} ms")


# ---- idle memory ----


def count_rows(db: Path, table: str, where: str = "") -> int:
    """The rows of `table` (one of the names written here) in the store `db`, those meeting the
    condition `where` (written here too) if there is one, read only; 0 while the store or the table
    is not there yet."""
    if not db.is_file():
        return 0
    try:
        with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=5) as conn:
            return conn.execute(f"SELECT count(*) FROM {table}" + (f" WHERE {where}" if where else "")).fetchone()[0]
    except sqlite3.Error:
        return 0


def stored_messages(db: Path) -> int:
    return count_rows(db, "messages")


def start_fixture(fixture: Path, folder: Path, messages: int, log: Path,
                  imap_details: bool = False) -> tuple[subprocess.Popen, dict[str, str]]:
    """Starts the peers, the helper's own messages going to `log`; returns the helper and the
    entries it printed: the environment of the program, and with `imap_details` the server's
    address, user, password and certificate (IMAP_HOST, IMAP_PORT, IMAP_USER, IMAP_PASSWORD,
    SERVER_CERT)."""
    with open(log, "wb") as out:
        proc = subprocess.Popen([str(fixture), str(folder), str(messages)] + (["--imap-details"] if imap_details else []),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=out, text=True)
    env = {}
    for line in proc.stdout:
        line = line.rstrip("\n")
        if line == "ready":
            return proc, env
        name, _, value = line.partition("=")
        env[name] = value
    raise BenchError(f"desktop_mail_fixture ended with status {proc.wait()} before its peers were ready:\n"
                     f"{log.read_text(errors='replace')[-4000:]}")


def geary_messages(root: Path) -> int:
    """Messages Geary has stored for the account of a profile below `root`."""
    return count_rows(root / "share" / "geary" / GEARY_ACCOUNT / "geary.db", "MessageTable")


def geary_previews(root: Path) -> int:
    """Messages of that profile whose preview Geary has stored. Its list shows a conversation only
    once it has the preview: without the newest ones, a start waits for the server first."""
    return count_rows(root / "share" / "geary" / GEARY_ACCOUNT / "geary.db", "MessageTable", "preview IS NOT NULL")


def prepare_geary(root: Path, env: dict[str, str], peer: dict[str, str], prefetch_days: int = 14) -> None:
    """Gives a fresh Geary profile below `root` the account of the fixture whose details are `peer`
    (started with --imap-details); Geary keeps the bodies of `prefetch_days` back (-1: all)."""
    account = root / "config" / "geary" / GEARY_ACCOUNT
    account.mkdir(parents=True)
    (account / "geary.ini").write_text(
        "[Metadata]\nversion=1\nstatus=enabled\n\n"
        f"[Account]\nordinal=1\nlabel=\nservice_provider=other\nsender_mailboxes=Ann <{peer['IMAP_USER']}>;\n"
        f"prefetch_days={prefetch_days}\nsave_sent=false\nsave_drafts=false\n\n"
        f"[Incoming]\nlogin={peer['IMAP_USER']}\nremember_password=true\nhost={peer['IMAP_HOST']}\n"
        f"port={peer['IMAP_PORT']}\ntransport_security=transport\ncredentials=custom\n\n"
        f"[Outgoing]\nremember_password=false\nhost={peer['IMAP_HOST']}\nport=25\n"
        "transport_security=none\ncredentials=none\n")
    # Geary trusts a certificate its user once accepted when the file <host>.pem holds it; its TLS
    # layer reads no SSL_CERT_FILE.
    pins = root / "share" / "geary" / "pinned-certs"
    pins.mkdir(parents=True)
    (pins / f"{peer['IMAP_HOST']}.pem").write_bytes(Path(peer["SERVER_CERT"]).read_bytes())
    # The password under Geary's schema, in the fixture's keyring.
    subprocess.run(["secret-tool", "store", "--label=Geary IMAP password", "xdg:schema", "org.gnome.Geary",
                    "login", peer["IMAP_USER"], "host", peer["IMAP_HOST"], "proto", "IMAP"],
                   input=peer["IMAP_PASSWORD"].encode(), env=env, check=True)


def wait_until(what: str, done, proc: subprocess.Popen, log: Path, timeout: float, step: float = 0.5) -> None:
    """Calls `done` every `step` seconds, the first time after one step, until it holds."""
    deadline = time.monotonic() + timeout
    while True:
        time.sleep(step)
        if done():
            return
        if proc.poll() is not None:
            raise BenchError(f"the program ended (status {proc.returncode}) while waiting for {what}:\n"
                             f"{log.read_text(errors='replace')[-4000:]}")
        if time.monotonic() > deadline:
            raise BenchError(f"no {what} within {timeout:.0f} s:\n{log.read_text(errors='replace')[-4000:]}")


def command_name(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


def memory_kb(pid: int) -> tuple[int, int, int]:
    """(RSS, PSS, USS) of one process in KiB; USS counts the pages no other process maps."""
    sizes = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        name, _, rest = line.partition(":")
        if name in ("Rss", "Pss", "Private_Clean", "Private_Dirty"):
            sizes[name] = int(rest.split()[0])
    return sizes["Rss"], sizes["Pss"], sizes["Private_Clean"] + sizes["Private_Dirty"]


def bench_idle_memory(build: Path, messages: int) -> None:
    with tempfile.TemporaryDirectory(prefix="tavrin-bench-memory-") as tmp:
        root = Path(tmp)
        env = desktop_env(root)
        db = data_dir(root) / "tavrin.db"
        fixture, peer_env = start_fixture(build / "bench" / "desktop_mail_fixture", data_dir(root), messages,
                                          root / "fixture.log")
        try:
            env.update(peer_env)
            log = root / "tavrin.log"
            with open(log, "wb") as out:
                start = time.monotonic()
                proc = subprocess.Popen([str(build / "src" / "app" / "tavrin")], env=env, stdin=subprocess.DEVNULL,
                                        stdout=out, stderr=subprocess.STDOUT)
            try:
                wait_until(f"{messages} messages in the store", lambda: stored_messages(db) >= messages, proc, log,
                           timeout=1800, step=2)
                synced = time.monotonic() - start
                last = cpu_seconds(process_tree(proc.pid))

                # Idle: the whole tree used under 1% of one processor over a 5 s window.
                def idle() -> bool:
                    nonlocal last
                    now = cpu_seconds(process_tree(proc.pid))
                    quiet = now - last < 0.01 * 5
                    last = now
                    return quiet

                wait_until("idle process tree", idle, proc, log, timeout=300, step=5)
                waited = time.monotonic() - start - synced
                tree = process_tree(proc.pid)
                # Their mappings of the same libraries lower this tree's PSS.
                others = [pid for pid in map(int, filter(str.isdigit, os.listdir("/proc")))
                          if pid not in tree and command_name(pid).startswith("WebKit")]
                rows = []
                for pid in tree:
                    try:
                        sizes = memory_kb(pid)
                    except (OSError, KeyError):
                        continue  # ended meanwhile, or a kernel thread without sizes
                    rows.append((command_name(pid), pid, *sizes))
            finally:
                stop(proc)
        finally:
            fixture.stdin.close()
            fixture.wait(timeout=60)
            fixture.stdout.close()
    print(f"# {messages} messages stored {synced:.1f} s after the start, idle {waited:.0f} s later")
    print(f"# other WebKit processes on the machine meanwhile: {len(others)}")
    for comm, pid, rss, pss, uss in rows:
        print(f"# {comm} (pid {pid}): RSS {rss / 1024:.1f} MiB, PSS {pss / 1024:.1f} MiB, USS {uss / 1024:.1f} MiB")
    print(f"bench desktop_idle_pss_{messages} {sum(r[3] for r in rows) / 1024:.0f} MiB")
    print(f"bench desktop_idle_rss_{messages} {sum(r[2] for r in rows) / 1024:.0f} MiB")
    print(f"bench desktop_idle_uss_{messages} {sum(r[4] for r in rows) / 1024:.0f} MiB")
    main_rss = next((r[2] for r in rows if r[1] == proc.pid), 0)
    print(f"bench desktop_idle_rss_main_process_{messages} {main_rss / 1024:.0f} MiB")


# ---- first rows against Geary ----


FIRST_ROWS = "window main: first rows painted"
# Geary's debug log line once its conversation list's model holds the first conversations.
GEARY_ROWS = re.compile(rb"(\d\d):(\d\d):(\d\d)\.(\d{4}) geary:conversation-list-store\.vala:\d+: Added \d+/\d+ conversations")


def copy_profile(template: Path, root: Path) -> dict[str, str]:
    """Copies the profile folder `template` (a root as desktop_env lays it out) to `root`; returns
    the environment of a start there."""
    shutil.copytree(template, root, dirs_exist_ok=True)
    return desktop_env(root)


def tavrin_first_rows(executable: Path, template: Path, peer: dict[str, str]) -> tuple[float, float]:
    """Seconds from spawning the program on a copy of the profile `template` to its main window's
    launch splash painted (its first frame) and to its first thread rows painted. At the splash's
    line the window is read back from the X server: it must show the splash's colour and mark."""
    with tempfile.TemporaryDirectory(prefix="tavrin-bench-rows-") as tmp:
        env = copy_profile(template, Path(tmp))
        env.update(DBUS_SESSION_BUS_ADDRESS=peer["DBUS_SESSION_BUS_ADDRESS"], SSL_CERT_FILE=peer["SSL_CERT_FILE"],
                   TAVRIN_LOG="vund_lib=info,vund_lib::shell=debug")
        start = time.monotonic()
        proc = subprocess.Popen([str(executable)], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        try:
            (splash,) = wait_for_lines(proc, [SPLASH_SHOWN], start, timeout=120)
            check_splash_on_screen()
            (rows,) = wait_for_lines(proc, [FIRST_ROWS], start, timeout=120)
            return splash, rows
        finally:
            stop(proc)
            proc.stdout.close()


def check_splash_on_screen() -> None:
    x = Keyboard()
    try:
        windows = x.windows_named("Tavrin")
        if not windows:
            raise BenchError("no window named Tavrin at its splash's line")
        colour = x.pixel(windows[0], 10, 10)
        if colour != SPLASH_COLOUR:
            raise BenchError(f"the main window shows #{colour:06x} at its splash's line, not the splash")
        width, height = x.size(windows[0])
        mark = x.pixel(windows[0], width // 2 - 30, height // 2 - 30)
        if mark != MARK_COLOUR:
            raise BenchError(f"the main window shows #{mark:06x} where its splash's mark goes, at its splash's line")
    finally:
        x.close()


def geary_env(root: Path, peer: dict[str, str]) -> dict[str, str]:
    # GSettings from memory: Geary reads its defaults, as on a desktop nobody configured.
    return {**desktop_env(root), "GSETTINGS_BACKEND": "memory",
            "DBUS_SESSION_BUS_ADDRESS": peer["DBUS_SESSION_BUS_ADDRESS"]}


def geary_first_rows(template: Path, peer: dict[str, str]) -> float:
    """Seconds from spawning Geary on a copy of the profile `template` to the first conversations
    in its list, by the time stamp of its own log line."""
    with tempfile.TemporaryDirectory(prefix="tavrin-bench-geary-") as tmp:
        root = Path(tmp)
        copy_profile(template, root)
        # Geary's log goes through a buffer into the pipe, so the line arrives late: its own time
        # stamp (local time to the millisecond) dates it, against the wall clock at the spawn.
        spawned = datetime.datetime.now()
        proc = subprocess.Popen([GEARY, "--debug"], env=geary_env(root, peer), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            output = b""
            deadline = time.monotonic() + 120
            while (found := GEARY_ROWS.search(output)) is None:
                if time.monotonic() > deadline:
                    raise BenchError(f"Geary listed no conversation within 120 s:\n{output[-4000:].decode(errors='replace')}")
                chunk = proc.stdout.read1(65536)
                if not chunk:
                    raise BenchError(f"Geary ended (status {proc.wait()}) before its list:\n"
                                     f"{output[-4000:].decode(errors='replace')}")
                output += chunk
        finally:
            stop(proc)
            proc.stdout.close()
        h, m, sec, ms = (int(g) for g in found.groups())
        start = spawned.hour * 3600 + spawned.minute * 60 + spawned.second + spawned.microsecond / 1e6
        return h * 3600 + m * 60 + sec + ms / 1000 - start


def fill_stores(executable: Path, tavrin_profile: Path, geary_profile: Path, peer: dict[str, str], messages: int,
                log: Path) -> None:
    """Brings the whole inbox into both profiles' stores. Tavrin stores the newest 500 and then 2,000
    more with each round, which comes at the start (and every 300 s): it is started again until its
    store holds every message. Geary, told to keep all mail, fetches it all in one start: first
    every message, then the bodies with their previews, which it waits for until all are there (a
    store with the messages but without the newest previews lists nothing before the server has
    answered: about 6 s instead of 1)."""
    with open(log.with_suffix(".geary"), "wb") as out:
        geary = subprocess.Popen([GEARY], env=geary_env(geary_profile, peer), stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=subprocess.STDOUT)
    try:
        env = desktop_env(tavrin_profile)
        env.update(DBUS_SESSION_BUS_ADDRESS=peer["DBUS_SESSION_BUS_ADDRESS"], SSL_CERT_FILE=peer["SSL_CERT_FILE"])
        db = data_dir(tavrin_profile) / "tavrin.db"
        for _ in range(2 + messages // 2000):
            before = stored_messages(db)
            if before >= messages:
                break
            with open(log, "ab") as out:
                proc = subprocess.Popen([str(executable)], env=env, stdin=subprocess.DEVNULL, stdout=out,
                                        stderr=subprocess.STDOUT)
            try:
                # The round is over once the count has grown and then held still for 5 s.
                counts = [before]

                def round_done() -> bool:
                    counts.append(stored_messages(db))
                    return counts[-1] >= messages or (counts[-1] > before and len(set(counts[-6:])) == 1)

                wait_until(f"a round's messages in the store ({before} before it)", round_done, proc, log,
                           timeout=600, step=1)
            finally:
                stop(proc)
        if (stored := stored_messages(db)) < messages:
            raise BenchError(f"Tavrin's store holds {stored} of {messages} messages after its rounds")
        wait_until(f"{messages} messages in Geary's store", lambda: geary_messages(geary_profile) >= messages, geary,
                   log.with_suffix(".geary"), timeout=1800, step=2)
        wait_until(f"the previews of {messages} messages in Geary's store",
                   lambda: geary_previews(geary_profile) >= messages, geary, log.with_suffix(".geary"),
                   timeout=1800, step=2)
    finally:
        stop(geary)


def spread(values: list[float]) -> str:
    return f"median {statistics.median(values) * 1000:.0f} ms, range {min(values) * 1000:.0f}-{max(values) * 1000:.0f} ms"


def bench_first_rows(build: Path, pairs: int, messages: int) -> None:
    executable = build / "src" / "app" / "tavrin"
    with tempfile.TemporaryDirectory(prefix="tavrin-bench-vs-geary-") as tmp:
        root = Path(tmp)
        # Profiles: "fresh" hold the account alone, "warm" the account and its whole inbox.
        fresh_tavrin, fresh_geary, warm_tavrin, warm_geary = (root / name for name in (
            "fresh-tavrin", "fresh-geary", "warm-tavrin", "warm-geary"))
        fixture, peer = start_fixture(build / "bench" / "desktop_mail_fixture", data_dir(fresh_tavrin), messages,
                                      root / "fixture.log", imap_details=True)
        try:
            prepare_geary(fresh_geary, geary_env(fresh_geary, peer), peer, prefetch_days=-1)
            shutil.copytree(fresh_tavrin, warm_tavrin)
            shutil.copytree(fresh_geary, warm_geary)
            began = time.monotonic()
            fill_stores(executable, warm_tavrin, warm_geary, peer, messages, root / "fill.log")
            print(f"# {messages} messages in both stores after {time.monotonic() - began:.0f} s", flush=True)
            figures = {kind: {"tavrin": [], "geary": []} for kind in ("cold", "warm")}
            splashes: dict[str, list[float]] = {"cold": [], "warm": []}
            loads = []
            for pair in range(pairs):
                for kind, tavrin_profile, geary_profile in (("cold", fresh_tavrin, fresh_geary),
                                                            ("warm", warm_tavrin, warm_geary)):
                    def run_tavrin(p: Path = tavrin_profile, k: str = kind) -> float:
                        splash, rows = tavrin_first_rows(executable, p, peer)
                        splashes[k].append(splash)
                        return rows

                    sides = [("tavrin", run_tavrin), ("geary", lambda p=geary_profile: geary_first_rows(p, peer))]
                    # Alternating which side goes first evens out what one start leaves to the next.
                    for side, run in sides if pair % 2 == 0 else sides[::-1]:
                        figures[kind][side].append(run())
                    print(f"# pair {pair + 1}, {kind}: Tavrin {figures[kind]['tavrin'][-1] * 1000:.0f} ms "
                          f"(splash {splashes[kind][-1] * 1000:.0f} ms), Geary {figures[kind]['geary'][-1] * 1000:.0f} ms, "
                          f"load average {os.getloadavg()[0]:.1f}", flush=True)
                loads.append(os.getloadavg()[0])
        finally:
            fixture.stdin.close()
            fixture.wait(timeout=60)
            fixture.stdout.close()
    print(f"# load average (1 min) over the pairs: {min(loads):.1f}-{max(loads):.1f} on {os.cpu_count()} processors")
    for kind in ("cold", "warm"):
        tavrin, geary = figures[kind]["tavrin"], figures[kind]["geary"]
        ratios = [t / g for t, g in zip(tavrin, geary)]
        print(f"# {kind} start to the first rows, {pairs} pairs: Tavrin {spread(tavrin)}; Geary {spread(geary)}; "
              f"ratio within a pair {min(ratios):.2f}-{max(ratios):.2f}")
        print(f"# {kind} start to the launch splash painted: Tavrin {spread(splashes[kind])}")
        print(f"bench desktop_{kind}_splash_painted {statistics.median(splashes[kind]) * 1000:.0f} ms")
        print(f"bench desktop_{kind}_first_rows_tavrin {statistics.median(tavrin) * 1000:.0f} ms")
        print(f"bench desktop_{kind}_first_rows_geary {statistics.median(geary) * 1000:.0f} ms")
        print(f"bench desktop_{kind}_vs_geary {statistics.median(tavrin) / statistics.median(geary):.2f} x")


def main() -> int:
    here = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=here / "build" / "release", help="release build folder")
    parser.add_argument("--runs", type=int, default=20, help="timed cold starts")
    parser.add_argument("--messages", type=int, default=10_000,
                        help="messages of the account for the runs against Geary and the memory run")
    parser.add_argument("--pairs", type=int, default=7, help="pairs of starts against Geary, cold and warm each")
    parser.add_argument("--compose-runs", type=int, default=5, help="compose windows opened")
    parser.add_argument("--only", choices=("start", "rows", "compose", "memory"), help="run one of the measurements")
    args = parser.parse_args()
    if "DISPLAY" not in os.environ or "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
        print("desktop.py needs an X display and a session bus: run it under xvfb-run -a dbus-run-session",
              file=sys.stderr)
        return 2
    for built in (args.build / "src" / "app" / "tavrin", args.build / "bench" / "desktop_mail_fixture"):
        if not built.is_file():
            print(f"desktop.py: {built} is not built (cmake --build --preset release)", file=sys.stderr)
            return 2
    executable = args.build / "src" / "app" / "tavrin"

    def first_rows() -> None:
        if not os.access(GEARY, os.X_OK):
            raise BenchError(f"{GEARY} is missing (scripts/setup geary)")
        bench_first_rows(args.build, args.pairs, args.messages)

    steps = (("start", lambda: bench_cold_start(executable, args.runs)), ("rows", first_rows),
             ("compose", lambda: bench_compose_window(args.build, args.compose_runs)),
             ("memory", lambda: bench_idle_memory(args.build, args.messages)))
    # A step that fails is told and the next ones still run: each measures something of its own.
    failed = []
    for name, step in steps:
        if args.only not in (None, name):
            continue
        try:
            step()
        except Exception as error:  # noqa: BLE001 - any fault of one step is reported, the rest run
            told = str(error) if isinstance(error, BenchError) else traceback.format_exc()
            print(f"desktop.py: the {name} step failed: {told}", file=sys.stderr, flush=True)
            failed.append(name)
        sys.stdout.flush()
    if failed:
        print(f"desktop.py: {len(failed)} of the steps failed: {', '.join(failed)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
