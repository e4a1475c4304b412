#!/usr/bin/env python3
"""Memory of the tavrin executable against Geary's on the same account, from a fresh profile.

Runs on an X display and a private session bus (scripts/bench starts it under
`xvfb-run -a dbus-run-session`). Each start has a fresh profile and its own peers: desktop_mail_fixture
starts a private keyring bus and a Dovecot whose inbox holds the messages (10,000 by default), served
over TLS from the first byte. Tavrin gets the account in its store and the password in the keyring
from the fixture; Geary gets an account file in its configuration folder, the password in the same
keyring under its own schema, and the server's certificate pinned where it keeps the certificates its
user accepted (its TLS layer does not read SSL_CERT_FILE).

"The list" is the moment the program has the inbox's first messages in its store and, for Tavrin,
its main window's page painted. At list + 60 s (and, for the long pairs, list + 600 s as well) the
proportional set size (PSS) of every process in the program's process tree is summed: the program's
own process and the WebKit processes it spawned. PSS shares each shared page out among the processes
that map it, so the sum is the tree's real footprint when nothing else on the machine maps the same
libraries; every other WebKit process lowers it, and their number is printed beside each sample.
Other programs lower PSS, so two more sizes are printed with their own ratios: the sum of the unique
set sizes (USS, the pages no other process maps, not even another of the same tree: a lower bound),
and, where the page frames can be read (as root), the tree's distinct resident pages: its footprint
as if nothing else mapped the same pages (an upper bound that other programs do not move).

The sides alternate (Tavrin first in even pairs, Geary first in odd ones), one start at a time so
that the two never share pages. Each pair gives the ratio Tavrin / Geary; the median ratio and its
range are printed as "bench memory_pss_vs_geary_60s <x> x" and "..._600s".

Prints "bench <name> <value> <unit>" lines, and "# " lines with the details.
"""

import argparse
import array
import os
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written next to the sources
sys.path.insert(0, str(Path(__file__).resolve().parent))
from desktop import (GEARY, PAINTED, BenchError, command_name, data_dir, desktop_env,  # noqa: E402
                     geary_messages, memory_kb, prepare_geary, process_tree, start_fixture, stop, stored_messages)

PAGE = os.sysconf("SC_PAGE_SIZE")
PFN_MASK = (1 << 55) - 1


@dataclass
class Sample:
    """The sizes of one process tree at one moment, in KiB."""
    at: float  # seconds after the list
    main: int = 0  # PSS of the program's own process
    web: int = 0  # PSS of its WebKit web processes
    other: int = 0  # PSS of its other processes (the network process)
    rss: int = 0
    uss: int = 0  # pages no other process maps
    distinct: int | None = None  # distinct resident pages of the tree (resident_pages)
    others_on_machine: int = 0  # WebKit processes outside the tree
    processes: list[tuple[str, int, int]] = field(default_factory=list)  # (name, pid, PSS)

    @property
    def pss(self) -> int:
        return self.main + self.web + self.other


def resident_pages(pids: list[int]) -> int | None:
    """How many distinct physical pages the processes `pids` have resident together: what PSS
    sums to when nothing else maps their pages, whatever else runs on the machine. None when the
    page frames cannot be read (that takes CAP_SYS_ADMIN)."""
    frames: set[int] = set()
    for pid in pids:
        try:
            maps = Path(f"/proc/{pid}/smaps").read_text().splitlines()
            pagemap = os.open(f"/proc/{pid}/pagemap", os.O_RDONLY)
        except OSError:
            continue  # ended meanwhile
        try:
            start = end = 0
            for line in maps:
                head = line.split(None, 1)[0]
                if "-" in head and not head.endswith(":"):
                    start, end = (int(x, 16) // PAGE for x in head.split("-"))
                elif head == "Rss:" and int(line.split()[1]) > 0:
                    entries = array.array("Q")
                    entries.frombytes(os.pread(pagemap, (end - start) * 8, start * 8))
                    # Bit 63: present; bits 0-54: the page frame number.
                    frames.update(e & PFN_MASK for e in entries if e >> 63)
        except OSError:
            continue
        finally:
            os.close(pagemap)
    frames.discard(0)
    return len(frames) * PAGE // 1024 if frames else None


def sample_tree(root_pid: int, at: float, keep_maps: Path | None) -> Sample:
    """Sums the sizes of `root_pid`'s process tree; with `keep_maps`, each process's smaps is
    copied there as <keep_maps>-<name>-<pid>.smaps."""
    tree = process_tree(root_pid)
    sample = Sample(at=at)
    for pid in tree:
        try:
            rss, pss, uss = memory_kb(pid)
        except (OSError, KeyError):
            continue  # ended meanwhile
        name = command_name(pid)
        if keep_maps is not None:
            try:
                Path(f"{keep_maps}-{name}-{pid}.smaps").write_bytes(Path(f"/proc/{pid}/smaps").read_bytes())
            except OSError:
                pass  # ended meanwhile
        sample.processes.append((name, pid, pss))
        sample.rss += rss
        sample.uss += uss
        if pid == root_pid:
            sample.main += pss
        elif name.startswith("WebKitWebProces"):
            sample.web += pss
        else:
            sample.other += pss
    sample.distinct = resident_pages([pid for _, pid, _ in sample.processes])
    sample.others_on_machine = sum(1 for pid in map(int, filter(str.isdigit, os.listdir("/proc")))
                                   if pid not in tree and command_name(pid).startswith("WebKit"))
    return sample


def stop_peers(fixture: subprocess.Popen) -> None:
    fixture.stdin.close()
    fixture.wait(timeout=60)
    fixture.stdout.close()


@dataclass
class Side:
    name: str
    build: Path | None  # a tavrin release build, or None for Geary


def run_side(side: Side, fixture_build: Path, messages: int, points: list[float],
             keep: Path | None) -> list[Sample]:
    """Starts one program on a fresh profile and samples its process tree at each of `points`
    (seconds after the list). With `keep`, the program's output goes to <keep>.log and each
    sampled process's smaps next to it."""
    with tempfile.TemporaryDirectory(prefix="tavrin-bench-memory-") as tmp:
        root = Path(tmp)
        env = desktop_env(root)
        # Nothing reaches a desktop's settings daemon: both programs read their defaults.
        env["GSETTINGS_BACKEND"] = "memory"
        fixture, peer = start_fixture(fixture_build / "bench" / "desktop_mail_fixture", data_dir(root), messages,
                                      root / "fixture.log", imap_details=True)
        try:
            env["DBUS_SESSION_BUS_ADDRESS"] = peer["DBUS_SESSION_BUS_ADDRESS"]
            log = root / "program.log"
            if side.build is None:
                prepare_geary(root, env, peer)
                command = [GEARY]
                listed = lambda: geary_messages(root) > 0  # noqa: E731
            else:
                env["SSL_CERT_FILE"] = peer["SSL_CERT_FILE"]
                env["TAVRIN_LOG"] = "vund_lib=info,vund_lib::shell=debug"
                command = [str(side.build / "src" / "app" / "tavrin")]
                db = data_dir(root) / "tavrin.db"
                listed = lambda: PAINTED.encode() in log.read_bytes() and stored_messages(db) > 0  # noqa: E731
            with open(log, "wb") as out:
                proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                        stderr=subprocess.STDOUT)
            try:
                start = time.monotonic()
                while not listed():
                    if proc.poll() is not None:
                        raise BenchError(f"{side.name} ended (status {proc.returncode}) before its list:\n"
                                         f"{log.read_text(errors='replace')[-4000:]}")
                    if time.monotonic() - start > 300:
                        raise BenchError(f"{side.name} showed no list within 300 s:\n"
                                         f"{log.read_text(errors='replace')[-4000:]}")
                    time.sleep(0.1)
                listed_at = time.monotonic()
                samples = []
                for point in points:
                    time.sleep(max(0.0, listed_at + point - time.monotonic()))
                    if proc.poll() is not None:
                        raise BenchError(f"{side.name} ended (status {proc.returncode}) before list + {point:.0f} s:"
                                         f"\n{log.read_text(errors='replace')[-4000:]}")
                    maps = keep.with_name(f"{keep.name}-{point:.0f}s") if keep is not None else None
                    samples.append(sample_tree(proc.pid, time.monotonic() - listed_at, maps))
                stored = stored_messages(data_dir(root) / "tavrin.db") if side.build else geary_messages(root)
                print(f"# {side.name}: list {listed_at - start:.1f} s after the start, {stored} messages stored at "
                      f"the last sample", flush=True)
            finally:
                stop(proc)
                if keep is not None:
                    keep.with_name(f"{keep.name}.log").write_bytes(log.read_bytes())
        finally:
            stop_peers(fixture)
    return samples


def mib(kib: int) -> str:
    return f"{kib / 1024:.1f}"


def describe(side: Side, sample: Sample) -> str:
    names = ", ".join(f"{name} {mib(pss)}" for name, _, pss in sample.processes)
    return (f"# {side.name} at list + {sample.at:.0f} s: PSS {mib(sample.pss)} MiB (main {mib(sample.main)}, "
            f"web {mib(sample.web)}, other {mib(sample.other)}; {names}), RSS {mib(sample.rss)} MiB, "
            f"USS {mib(sample.uss)} MiB, distinct pages "
            f"{mib(sample.distinct) if sample.distinct is not None else '(unreadable)'} MiB; "
            f"other WebKit processes on the machine: {sample.others_on_machine}")


def main() -> int:
    here = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=here / "build" / "release", help="release build folder")
    parser.add_argument("--messages", type=int, default=10_000, help="messages of the account")
    parser.add_argument("--pairs", type=int, default=3, help="pairs sampled at list + 60 s")
    parser.add_argument("--long-pairs", type=int, default=1,
                        help="how many of the pairs also wait for list + 600 s")
    parser.add_argument("--also", type=Path, action="append", default=[],
                        help="another tavrin release build to start in each pair (its ratio is printed too)")
    parser.add_argument("--no-geary", action="store_true", help="compare the builds with each other only")
    parser.add_argument("--keep", type=Path,
                        help="folder that keeps each start's output and the smaps of each sampled process")
    args = parser.parse_args()
    if "DISPLAY" not in os.environ or "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
        print("memory.py needs an X display and a session bus: run it under xvfb-run -a dbus-run-session",
              file=sys.stderr)
        return 2
    builds = [args.build, *args.also]
    for build in builds:
        if not (build / "src" / "app" / "tavrin").is_file():
            print(f"memory.py: {build}/src/app/tavrin is not built (cmake --build --preset release)", file=sys.stderr)
            return 2
    if not (args.build / "bench" / "desktop_mail_fixture").is_file():
        print("memory.py: desktop_mail_fixture is not built (cmake --build --preset release)", file=sys.stderr)
        return 2
    if not args.no_geary and not os.access(GEARY, os.X_OK):
        print(f"memory.py: {GEARY} is missing: run scripts/setup geary", file=sys.stderr)
        return 2
    # Each side's label names its figures: "tavrin" (--build), "build1"... (--also), "geary".
    sides = [Side("tavrin" if i == 0 else f"build{i}", b) for i, b in enumerate(builds)]
    if not args.no_geary:
        sides.append(Side("geary", None))
    for side in sides[1:-1] if not args.no_geary else sides[1:]:
        print(f"# {side.name}: {side.build}")
    # The ratios are taken against the last side: Geary, or with --no-geary the last build.
    anchor = sides[-1].name
    if args.keep:
        args.keep.mkdir(parents=True, exist_ok=True)

    results: dict[str, dict[int, list[Sample]]] = {s.name: {60: [], 600: []} for s in sides}
    # (PSS, USS, distinct pages) ratios of each pair
    ratios: dict[str, dict[int, list[tuple[float, float, float | None]]]] = {s.name: {60: [], 600: []} for s in sides}
    try:
        for pair in range(args.pairs):
            points = [60.0, 600.0] if pair < args.long_pairs else [60.0]
            order = sides if pair % 2 == 0 else sides[::-1]
            print(f"# pair {pair + 1}: {', '.join(s.name for s in order)}; load average "
                  f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}", flush=True)
            got: dict[str, list[Sample]] = {}
            for side in order:
                keep = args.keep / f"{side.name}-{pair + 1}" if args.keep else None
                got[side.name] = run_side(side, args.build, args.messages, points, keep)
                for sample in got[side.name]:
                    print(describe(side, sample), flush=True)
            for side in sides:
                for sample, point, versus in zip(got[side.name], (60, 600), got[anchor]):
                    results[side.name][point].append(sample)
                    if side.name != anchor:
                        ratios[side.name][point].append(
                            (sample.pss / versus.pss, sample.uss / versus.uss,
                             sample.distinct / versus.distinct if sample.distinct and versus.distinct else None))
    except BenchError as error:
        print(f"memory.py: {error}", file=sys.stderr)
        return 1

    for side in sides:
        for point in (60, 600):
            samples = results[side.name][point]
            if not samples:
                continue
            for what, values in (("PSS", [s.pss for s in samples]), ("main", [s.main for s in samples]),
                                 ("web", [s.web for s in samples]), ("USS", [s.uss for s in samples])):
                print(f"# {side.name} at list + {point} s, {what} MiB over {len(samples)} starts: "
                      f"{' '.join(mib(v) for v in values)}")
            print(f"bench memory_pss_{side.name}_{point}s {mib(statistics.median(s.pss for s in samples))} MiB")
            print(f"bench memory_pss_main_{side.name}_{point}s {mib(statistics.median(s.main for s in samples))} MiB")
            print(f"bench memory_pss_web_{side.name}_{point}s {mib(statistics.median(s.web for s in samples))} MiB")
    for side in sides[:-1]:
        for point in (60, 600):
            if not ratios[side.name][point]:
                continue
            pss = [r[0] for r in ratios[side.name][point]]
            uss = [r[1] for r in ratios[side.name][point]]
            print(f"# {side.name} / {anchor} at list + {point} s, per pair: PSS {' '.join(f'{r:.2f}' for r in pss)}; "
                  f"USS {' '.join(f'{r:.2f}' for r in uss)}")
            prefix = "" if side.name == "tavrin" else f"{side.name}_"
            print(f"bench memory_{prefix}pss_vs_{anchor}_{point}s {statistics.median(pss):.2f} x")
            print(f"bench memory_{prefix}uss_vs_{anchor}_{point}s {statistics.median(uss):.2f} x")
            distinct = [r[2] for r in ratios[side.name][point] if r[2] is not None]
            if distinct:
                print(f"# {side.name} / {anchor} at list + {point} s, distinct pages per pair: "
                      f"{' '.join(f'{r:.2f}' for r in distinct)}")
                print(f"bench memory_{prefix}distinct_pages_vs_{anchor}_{point}s {statistics.median(distinct):.2f} x")
    print(f"# load average at the end: {' '.join(f'{x:.1f}' for x in os.getloadavg())} on {os.cpu_count()} processors")
    return 0


if __name__ == "__main__":
    sys.exit(main())
