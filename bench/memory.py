#!/usr/bin/env python3
"""Memory of the tavrin executable against Geary's on the same account, both holding the whole inbox.

Runs on an X display and a private session bus (scripts/bench starts it under
`xvfb-run -a dbus-run-session`). desktop_mail_fixture starts a private keyring bus and a Dovecot whose
inbox holds the messages (10,000 by default), served over TLS from the first byte. Tavrin gets the
account in its store and the password in the keyring from the fixture; Geary gets an account file in
its configuration folder (all mail kept), the password in the same keyring under its own schema, and
the server's certificate pinned where it keeps the certificates its user accepted (its TLS layer does
not read SSL_CERT_FILE).

Both sides are compared holding the same mail: before any sample, each program's profile is filled
with the whole inbox and its first synchronisation is over (Tavrin's store holds every message and
its inbox's history is complete; Geary's holds every message with its preview). Every start is a
fresh process on a fresh copy of its filled profile: the start of a user's day. A sample taken while
a program holds another number of messages than the server's would compare a program in the middle of
a download with one at rest; the count each side holds is printed beside every sample, and a sample
is refused when it differs from the server's.

"The list" is the moment the program shows the inbox: for Tavrin the line its shell logs (debug level
of `vund_lib::shell`) once the main window's page has loaded and painted; for Geary its own debug log
line when its conversation list takes the first conversations. At list + 60 s (and, for the long
pairs, list + 600 s as well) the sizes of every process in the program's tree are summed: the
program's own process and the WebKit processes it spawned.

- Private dirty: the pages the tree wrote and no other process shares (heap, stacks, written data).
  Nothing else on the machine moves it.
- Distinct resident pages: every page frame the tree has resident, each counted once however many
  of its processes map it: its footprint as if nothing else mapped the same libraries. Reading page
  frames takes CAP_SYS_ADMIN (run as root).
- PSS (proportional set size) shares each shared page out among the processes that map it: every
  other WebKit process on the machine lowers it (they share WebKit's library pages). It is printed,
  but the two sizes above are the ones judged.

Each sample also gives its web processes' private dirty by what is mapped (the engine's heaps, the
pages each library wrote as it was loaded): what the page itself can change is in the heaps.

The machine may be shared: other programs' WebKit processes (other windows under test) may be alive
while the sides run. They do not move the two judged sizes, which are sampled always; each sample
counts the WebKit processes of other programs alive at that moment, and the output gives that count
with the sample. PSS is compared only over the pairs whose two samples saw none; when no pair did,
its ratio is not printed (a "# " line says so). A sample of Tavrin whose web process has ended (its
window shows nothing) is refused with the program's output.

The sides alternate (Tavrin first in even pairs, Geary first in odd ones), one start at a time so
that the two never share pages. Each pair gives the ratio Tavrin / Geary; the median ratio is printed
as "bench memory_private_dirty_vs_geary_60s <x> x", "bench memory_distinct_pages_vs_geary_60s <x> x"
(and, from the pairs sampled with no other WebKit process alive, "bench memory_pss_vs_geary_60s <x> x"),
and the same at "600s".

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
from desktop import (GEARY, GEARY_ROWS, PAINTED, BenchError, command_name, copy_profile, count_rows,  # noqa: E402
                     data_dir, fill_stores, geary_env, geary_messages, geary_previews, prepare_geary, process_tree,
                     start_fixture, stop, stored_messages)

PAGE = os.sysconf("SC_PAGE_SIZE")
PFN_MASK = (1 << 55) - 1


def smaps_rollup(pid: int) -> dict[str, int]:
    """The sizes of /proc/<pid>/smaps_rollup in KiB, by name (Rss, Pss, Private_Dirty...)."""
    sizes = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        name, _, rest = line.partition(":")
        if rest.split() and rest.split()[0].isdigit():
            sizes[name] = int(rest.split()[0])
    return sizes


def private_dirty_by_mapping(pid: int) -> dict[str, int]:
    """The private dirty KiB of /proc/<pid>/smaps by what is mapped: a file by its name, or
    "[anon]", "[heap]", "[stack]"... Tells which part of a web process its size is: the engine's
    heaps ([anon], [heap]) or the pages a library wrote when it was loaded (its relocations)."""
    parts: dict[str, int] = {}
    name = ""
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        head, _, rest = line.partition(" ")
        if "-" in head and not head.endswith(":"):
            fields = rest.split(None, 4)
            name = os.path.basename(fields[4].strip()) if len(fields) > 4 else "[anon]"
        elif head == "Private_Dirty:":
            parts[name] = parts.get(name, 0) + int(rest.split()[0])
    return parts


def resident_pages(pids: list[int]) -> int | None:
    """How many distinct physical pages (KiB) the processes `pids` have resident together: what PSS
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


def foreign_webkit(tree: set[int]) -> list[str]:
    """The WebKit processes on the machine outside `tree`, each as "<name> <pid> (of <parent's name>)"."""
    found = []
    for pid in map(int, filter(str.isdigit, os.listdir("/proc"))):
        name = command_name(pid)
        if pid in tree or not name.startswith("WebKit"):
            continue
        try:
            parent = int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue  # ended meanwhile
        found.append(f"{name} {pid} (of {command_name(parent) or parent})")
    return found


@dataclass
class Sample:
    """The sizes of one process tree at one moment, in KiB."""
    at: float  # seconds after the list
    messages: int  # messages the program's store held at the sample
    main: int = 0  # PSS of the program's own process
    web: int = 0  # PSS of its WebKit web processes
    other: int = 0  # PSS of its other processes (the network process)
    private_dirty: int = 0
    distinct: int = 0  # distinct resident pages of the tree (resident_pages)
    processes: list[tuple[str, int, int, int]] = field(default_factory=list)  # (name, pid, PSS, private dirty)
    others: list[str] = field(default_factory=list)  # other programs' WebKit processes alive (foreign_webkit)
    web_parts: dict[str, int] = field(default_factory=dict)  # private dirty of its web processes by mapping

    @property
    def pss(self) -> int:
        return self.main + self.web + self.other


def sample_tree(root_pid: int, at: float, messages: int, keep_maps: Path | None) -> Sample:
    """Sums the sizes of `root_pid`'s process tree; with `keep_maps`, each process's smaps is
    copied there as <keep_maps>-<name>-<pid>.smaps."""
    sample = Sample(at=at, messages=messages)
    for pid in process_tree(root_pid):
        try:
            sizes = smaps_rollup(pid)
            pss, dirty = sizes["Pss"], sizes["Private_Dirty"]
        except (OSError, KeyError):
            continue  # ended meanwhile
        name = command_name(pid)
        if keep_maps is not None:
            try:
                Path(f"{keep_maps}-{name}-{pid}.smaps").write_bytes(Path(f"/proc/{pid}/smaps").read_bytes())
            except OSError:
                pass  # ended meanwhile
        sample.processes.append((name, pid, pss, dirty))
        sample.private_dirty += dirty
        if pid == root_pid:
            sample.main += pss
        elif name.startswith("WebKitWebProces"):
            sample.web += pss
            try:
                for part, size in private_dirty_by_mapping(pid).items():
                    sample.web_parts[part] = sample.web_parts.get(part, 0) + size
            except OSError:
                pass  # ended meanwhile
        else:
            sample.other += pss
    distinct = resident_pages([pid for _, pid, _, _ in sample.processes])
    # Counted after the sizes: a process that ended meanwhile no longer lowered them.
    sample.others = foreign_webkit({pid for _, pid, _, _ in sample.processes})
    if distinct is None:
        raise BenchError("the page frames of the sampled processes cannot be read (that takes CAP_SYS_ADMIN): "
                         "run the benchmark as root")
    sample.distinct = distinct
    return sample


@dataclass
class Side:
    name: str
    build: Path | None  # a tavrin release build, or None for Geary


@dataclass
class Profiles:
    """The filled profiles every start copies, the fixture's details, and the server's message count."""
    tavrin: Path
    geary: Path
    peer: dict[str, str]
    messages: int


def held_messages(side: Side, root: Path) -> int:
    """Messages the side's store below `root` holds once its first synchronisation is over; 0
    while it is not (Tavrin: the inbox's history not complete; Geary: a preview missing)."""
    if side.build is None:
        held = geary_messages(root)
        return held if geary_previews(root) >= held else 0
    db = data_dir(root) / "tavrin.db"
    return stored_messages(db) if count_rows(db, "folders", "role = 'inbox' AND backfill_done = 1") == 1 else 0


def run_side(side: Side, profiles: Profiles, points: list[float], keep: Path | None) -> list[Sample]:
    """Starts one program on a fresh copy of its filled profile and samples its process tree at each
    of `points` (seconds after the list). With `keep`, the program's output goes to <keep>.log and
    each sampled process's smaps next to it."""
    with tempfile.TemporaryDirectory(prefix="tavrin-bench-memory-") as tmp:
        root = Path(tmp)
        log = root / "program.log"
        if side.build is None:
            env = geary_env(root, profiles.peer)
            copy_profile(profiles.geary, root)
            # Geary keeps its recent log records in memory whether or not it prints them; --debug
            # prints them, for the line that dates its list.
            command = [GEARY, "--debug"]
            listed = lambda: GEARY_ROWS.search(log.read_bytes()) is not None  # noqa: E731
        else:
            env = copy_profile(profiles.tavrin, root)
            env.update(DBUS_SESSION_BUS_ADDRESS=profiles.peer["DBUS_SESSION_BUS_ADDRESS"],
                       SSL_CERT_FILE=profiles.peer["SSL_CERT_FILE"], GSETTINGS_BACKEND="memory",
                       TAVRIN_LOG="vund_lib=info,vund_lib::shell=debug")
            command = [str(side.build / "src" / "app" / "tavrin")]
            listed = lambda: PAINTED.encode() in log.read_bytes()  # noqa: E731
        with open(log, "wb") as out:
            proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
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
                held = held_messages(side, root)
                if held != profiles.messages:
                    raise BenchError(f"{side.name} holds {held} messages with its first synchronisation over at "
                                     f"list + {point:.0f} s, the server {profiles.messages}: the sizes would not "
                                     f"compare")
                maps = keep.with_name(f"{keep.name}-{point:.0f}s") if keep is not None else None
                sample = sample_tree(proc.pid, time.monotonic() - listed_at, held, maps)
                # Tavrin's whole window is its page: without its web process (it ended or was
                # ended) no window shows, and the sizes would be those of a program nobody can use.
                if side.build is not None and not any(name.startswith("WebKitWebProces")
                                                      for name, _, _, _ in sample.processes):
                    raise BenchError(f"{side.name}'s web process had ended before its sample at list + "
                                     f"{point:.0f} s:\n{log.read_text(errors='replace')[-4000:]}")
                samples.append(sample)
            print(f"# {side.name}: list {listed_at - start:.1f} s after the start", flush=True)
        finally:
            stop(proc)
            if keep is not None:
                keep.with_name(f"{keep.name}.log").write_bytes(log.read_bytes())
    return samples


def mib(kib: int) -> str:
    return f"{kib / 1024:.1f}"


def describe(side: Side, sample: Sample) -> str:
    names = ", ".join(f"{name} {mib(pss)} ({mib(dirty)})" for name, _, pss, dirty in sample.processes)
    return (f"# {side.name} at list + {sample.at:.0f} s holding {sample.messages} messages: private dirty "
            f"{mib(sample.private_dirty)} MiB, distinct pages {mib(sample.distinct)} MiB, PSS {mib(sample.pss)} MiB "
            f"(main {mib(sample.main)}, web {mib(sample.web)}, other {mib(sample.other)}; PSS (private dirty) per "
            f"process: {names}); {len(sample.others)} WebKit processes of other programs alive"
            + (f": {', '.join(sample.others)}" if sample.others else "")
            + (f"; its web processes' private dirty by mapping (MiB): "
               + ", ".join(f"{part} {mib(size)}" for part, size in
                           sorted(sample.web_parts.items(), key=lambda kv: -kv[1])[:8]) if sample.web_parts else ""))


# What each figure is called in the output, how it is read from a sample, and whether other
# programs' WebKit processes move it (then only samples with none alive compare).
FIGURES = (("private_dirty", lambda s: s.private_dirty, False), ("distinct_pages", lambda s: s.distinct, False),
           ("pss", lambda s: s.pss, True))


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
    if not os.access(GEARY, os.X_OK):
        # The filled profiles are made by desktop.py's fill, which runs Geary too.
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
    # Per pair, the sample of each side and of the anchor.
    pairs: dict[str, dict[int, list[tuple[Sample, Sample]]]] = {s.name: {60: [], 600: []} for s in sides}
    try:
        with tempfile.TemporaryDirectory(prefix="tavrin-bench-memory-profiles-") as tmp:
            root = Path(tmp)
            filled = Profiles(root / "tavrin", root / "geary", {}, args.messages)
            fixture, filled.peer = start_fixture(args.build / "bench" / "desktop_mail_fixture",
                                                 data_dir(filled.tavrin), args.messages, root / "fixture.log",
                                                 imap_details=True)
            try:
                prepare_geary(filled.geary, geary_env(filled.geary, filled.peer), filled.peer, prefetch_days=-1)
                began = time.monotonic()
                fill_stores(args.build / "src" / "app" / "tavrin", filled.tavrin, filled.geary, filled.peer,
                            args.messages, root / "fill.log")
                print(f"# {args.messages} messages in both profiles after {time.monotonic() - began:.0f} s",
                      flush=True)
                for pair in range(args.pairs):
                    points = [60.0, 600.0] if pair < args.long_pairs else [60.0]
                    order = sides if pair % 2 == 0 else sides[::-1]
                    print(f"# pair {pair + 1}: {', '.join(s.name for s in order)}; load average "
                          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}", flush=True)
                    got: dict[str, list[Sample]] = {}
                    for side in order:
                        keep = args.keep / f"{side.name}-{pair + 1}" if args.keep else None
                        got[side.name] = run_side(side, filled, points, keep)
                        for sample in got[side.name]:
                            print(describe(side, sample), flush=True)
                    for side in sides:
                        for sample, point, versus in zip(got[side.name], (60, 600), got[anchor]):
                            results[side.name][point].append(sample)
                            pairs[side.name][point].append((sample, versus))
            finally:
                fixture.stdin.close()
                fixture.wait(timeout=60)
                fixture.stdout.close()
    except BenchError as error:
        print(f"memory.py: {error}", file=sys.stderr)
        return 1

    for side in sides:
        for point in (60, 600):
            samples = results[side.name][point]
            if not samples:
                continue
            quiet = [s for s in samples if not s.others]
            for name, size, moved in FIGURES:
                if kept := quiet if moved else samples:
                    print(f"bench memory_{name}_{side.name}_{point}s {mib(statistics.median(size(s) for s in kept))} MiB")
            if quiet:
                print(f"bench memory_pss_web_{side.name}_{point}s {mib(statistics.median(s.web for s in quiet))} MiB")
    for side in sides[:-1]:
        prefix = "" if side.name == "tavrin" else f"{side.name}_"
        for point in (60, 600):
            if not pairs[side.name][point]:
                continue
            held = " ".join(f"{s.messages}/{v.messages}" for s, v in pairs[side.name][point])
            print(f"# {side.name} / {anchor} at list + {point} s, messages held by each side in each pair: {held}")
            others = " ".join(f"{len(s.others)}/{len(v.others)}" for s, v in pairs[side.name][point])
            print(f"# {side.name} / {anchor} at list + {point} s, WebKit processes of other programs alive at each "
                  f"side's sample in each pair: {others}")
            for name, size, moved in FIGURES:
                kept = [(s, v) for s, v in pairs[side.name][point] if not (moved and (s.others or v.others))]
                if not kept:
                    print(f"# {side.name} / {anchor} at list + {point} s, {name}: no pair was sampled with no other "
                          f"program's WebKit process alive, which would lower its figures; not compared")
                    continue
                ratios = [size(s) / size(v) for s, v in kept]
                print(f"# {side.name} / {anchor} at list + {point} s, {name} per pair: "
                      f"{' '.join(f'{r:.2f}' for r in ratios)}")
                print(f"bench memory_{prefix}{name}_vs_{anchor}_{point}s {statistics.median(ratios):.2f} x")
    print(f"# load average at the end: {' '.join(f'{x:.1f}' for x in os.getloadavg())} on {os.cpu_count()} processors")
    return 0


if __name__ == "__main__":
    sys.exit(main())
