#!/usr/bin/env python3
"""Helpers for bench/run: corpus generation, peak memory and the tables.

  measure.py corpus KIND SIZE OUT
      Write SIZE bytes of corpus KIND (text, source, executable, logs,
      random, zeros, deep) to OUT. The same machine always gives the same
      bytes, but for the logs, which grow as packages come and go.

  measure.py rss -- COMMAND...
      Run COMMAND once and print its peak resident set size in KiB, from
      getrusage(RUSAGE_CHILDREN). Only used where GNU time is missing: the
      figure also counts this interpreter's own pages up to the exec, so it
      reads high by a few MiB.

  measure.py tables RECORDS
      Print the Markdown tables of sizes, compression and expansion of the
      files listed in RECORDS, one tab-separated line per file: section,
      file name, size, lzbor's size, gzip's size, lzbor's and the
      baseline's peak RSS in KiB ("-": no baseline), and the prefixes of
      the JSON exports of hyperfine's compression and expansion rounds
      (PREFIX.1.json, PREFIX.2.json, ...). The first round holds the
      commands in the order lzbor, baseline (when given), gzip.
"""

import hashlib
import itertools
import json
import os
import resource
import statistics
import subprocess
import sys


# ---------------------------------------------------------------- corpus

def sorted_files(root):
    """Yield the regular files below root, depth first, each directory's
    entries in byte order of their names. Symbolic links are not followed,
    so nothing is visited twice."""
    try:
        entries = sorted(os.scandir(os.fsencode(root)), key=lambda e: e.name)
    except OSError:
        return
    for entry in entries:
        try:
            if entry.is_dir(follow_symlinks=False):
                yield from sorted_files(entry.path)
            elif entry.is_file(follow_symlinks=False):
                yield entry.path
        except OSError:
            continue


def text_files():
    yield from sorted_files("/usr/share/common-licenses")
    # /usr/share/doc/PACKAGE/copyright, packages in sorted order.
    try:
        packages = sorted(os.listdir(b"/usr/share/doc"))
    except OSError:
        packages = []
    for package in packages:
        path = b"/usr/share/doc/" + package + b"/copyright"
        if os.path.isfile(path) and not os.path.islink(path):
            yield path


HEADER_SUFFIXES = (b".h", b".hh", b".hpp", b".hxx", b".h++", b".tcc")


def source_files():
    for path in sorted_files("/usr/include"):
        if path.endswith(HEADER_SUFFIXES):
            yield path


def executable_files():
    yield from sorted_files("/usr/bin")
    yield from sorted_files("/usr/lib")


# The package manager's logs (dpkg, apt, update-alternatives), the rotated
# ones too, but not those compressed on rotation.
LOG_NAMES = (b"dpkg.log", b"history.log", b"term.log", b"alternatives.log")


def log_files():
    for path in sorted_files("/var/log"):
        name = os.path.basename(path)
        if name.startswith(LOG_NAMES) and not name.endswith((b".gz", b".xz")):
            yield path


def starts_with(path, magic, unreadable):
    """Whether the file begins with magic; unreadable when it cannot be read."""
    try:
        with open(path, "rb") as f:
            return f.read(len(magic)) == magic
    except OSError:
        return unreadable


def is_elf(path):
    return starts_with(path, b"\x7fELF", False)


def is_gzip(path):
    return starts_with(path, b"\x1f\x8b", True)


def concatenate(list_files, accept, size, out, max_file=None):
    """Write the accepted files one after another until size bytes are out;
    start the list again if it runs short."""
    written = 0
    with open(out, "wb") as dest:
        while written < size:
            progress = written
            for path in list_files():
                try:
                    if max_file is not None and os.path.getsize(path) > max_file:
                        continue
                    if not accept(path):
                        continue
                    with open(path, "rb") as src:
                        data = src.read(size - written)
                except OSError:
                    continue
                dest.write(data)
                written += len(data)
                if written >= size:
                    break
            if written == progress:
                sys.exit(f"measure.py: no input files found for {out}")


def make_corpus(kind, size, out):
    if kind == "text":
        concatenate(text_files, lambda p: not is_gzip(p), size, out)
    elif kind == "source":
        concatenate(source_files, lambda p: True, size, out)
    elif kind == "executable":
        # Leave out files that would make up more than a quarter of the
        # corpus on their own (libLLVM, compilers), so that it is a mix.
        concatenate(executable_files, is_elf, size, out, max_file=max(size // 4, 1 << 20))
    elif kind == "logs":
        concatenate(log_files, lambda p: not is_gzip(p), size, out)
    elif kind == "random":
        # SHAKE-128 of a fixed string: the same stream on every machine.
        with open(out, "wb") as dest:
            dest.write(hashlib.shake_128(b"lzbor benchmark").digest(size))
    elif kind == "zeros":
        with open(out, "wb") as dest:
            dest.write(bytes(size))
    elif kind == "deep":
        # Counters 0, 1, 2, ... as 3-byte big-endian numbers. Every 3-byte
        # string is new, yet each shares long prefixes with its neighbours,
        # which drives a binary match tree to its full depth.
        count = (size + 2) // 3
        with open(out, "wb") as dest:
            chunk = 1 << 16
            for start in range(0, count, chunk):
                end = min(start + chunk, count)
                dest.write(b"".join((i & 0xFFFFFF).to_bytes(3, "big") for i in range(start, end)))
            dest.truncate(size)
    else:
        sys.exit(f"measure.py: unknown corpus kind {kind}")


# ---------------------------------------------------------------- memory

def rss_command(args):
    if args[:1] != ["--"] or not args[1:]:
        sys.exit("measure.py: rss -- COMMAND...")
    result = subprocess.run(args[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if result.returncode != 0:
        sys.stderr.write(result.stderr.decode(errors="replace"))
        sys.exit(f"measure.py: {' '.join(args[1:])} exited with status {result.returncode}")
    # ru_maxrss is in KiB on Linux.
    print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)


# ---------------------------------------------------------------- tables

SECTION_TITLES = {
    "generated": "Generated corpus",
    "canterbury": "Canterbury Corpus",
    "other": "Other files",
}


class Timing:
    """Mean and standard deviation in seconds of one command's timed runs."""

    def __init__(self, result):
        self.mean = result["mean"]
        self.stddev = result["stddev"] or 0.0


def read_timings(prefix):
    """The timings of one measurement's commands, from the exports of all
    its rounds (PREFIX.1.json, PREFIX.2.json, ...): each command's runs of
    every round together, in the order of the first round."""
    times = {}
    for round_number in itertools.count(1):
        path = f"{prefix}.{round_number}.json"
        if not os.path.exists(path):
            break
        with open(path) as export:
            for result in json.load(export)["results"]:
                times.setdefault(result["command"], []).extend(result["times"])
    return [Timing({"mean": statistics.mean(runs),
                    "stddev": statistics.stdev(runs) if len(runs) > 1 else 0.0})
            for runs in times.values()]


def speed(size, timing):
    """MB/s (10^6 bytes) of the mean, with the spread of the runs."""
    return f"{size / timing.mean / 1e6:.1f} ±{100 * timing.stddev / timing.mean:.0f}%"


def percent(part, whole):
    return f"{100 * part / whole:.1f}%" if whole else "-"


def bits_per_byte(part, whole):
    return f"{8 * part / whole:.3f}" if whole else "-"


def print_table(rows):
    """A Markdown table padded to a common width per column; the first
    column left-aligned, the others right-aligned; rows[0] is the heading."""
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]

    def line(cells):
        padded = [cells[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(cells[1:], widths[1:])]
        return "| " + " | ".join(padded) + " |"

    print(line(rows[0]))
    print("| " + " | ".join(["-" * widths[0]] + ["-" * (w - 1) + ":" for w in widths[1:]]) + " |")
    for row in rows[1:]:
        print(line(row))
    print()


class Record:
    def __init__(self, fields):
        (self.section, self.name, size, packed, gzipped,
         self.rss, self.baseline_rss, compress_exports, expand_exports) = fields
        self.size, self.packed, self.gzipped = int(size), int(packed), int(gzipped)
        self.compress = read_timings(compress_exports)
        self.expand = read_timings(expand_exports)


def total_timing(records, direction, index):
    """The whole section as one run: the sums of the means; the spread of
    a sum of independent runs is the root of the summed variances."""
    timings = [getattr(r, direction)[index] for r in records]
    return Timing({"mean": sum(t.mean for t in timings),
                   "stddev": sum(t.stddev ** 2 for t in timings) ** 0.5})


def speed_row(name, size, timings, rss):
    """timings: lzbor's, the baseline's when given, gzip's."""
    lzbor, gzip = timings[0], timings[-1]
    cells = [name, speed(size, lzbor)]
    if len(timings) == 3:
        baseline = timings[1]
        cells += [speed(size, baseline), f"{baseline.mean / lzbor.mean:.2f}"]
    return cells + [speed(size, gzip), f"{lzbor.mean / gzip.mean:.2f}"] + rss


def speed_rows(records, direction, tool, with_baseline):
    heading = ["file", "lzbor MB/s"]
    if with_baseline:
        heading += ["baseline MB/s", "time baseline/lzbor"]
    heading += [f"{tool} MB/s", "time lzbor/gzip"]
    with_rss = direction == "compress"
    if with_rss:
        heading += ["lzbor peak RSS KiB"] + (["baseline peak RSS KiB"] if with_baseline else [])

    def rss_cells(rss, baseline_rss):
        if not with_rss:
            return []
        return [rss] + ([baseline_rss] if with_baseline else [])

    rows = [heading]
    for r in records:
        rows.append(speed_row(r.name, r.size, getattr(r, direction), rss_cells(r.rss, r.baseline_rss)))
    if len(records) > 1:
        commands = len(getattr(records[0], direction))
        timings = [total_timing(records, direction, i) for i in range(commands)]
        peak = rss_cells(str(max(int(r.rss) for r in records)),
                         str(max(int(r.baseline_rss) for r in records)) if with_baseline else "-")
        rows.append(speed_row("all files", sum(r.size for r in records), timings, peak))
    return rows


def size_rows(records):
    rows = [["file", "size", "lzbor", "ratio", "bits/byte", "gzip -6", "ratio", "bits/byte"]]
    entries = [(r.name, r.size, r.packed, r.gzipped) for r in records]
    if len(records) > 1:
        entries.append(("all files", sum(r.size for r in records),
                        sum(r.packed for r in records), sum(r.gzipped for r in records)))
    for name, size, packed, gzipped in entries:
        rows.append([name, str(size), str(packed), percent(packed, size), bits_per_byte(packed, size),
                     str(gzipped), percent(gzipped, size), bits_per_byte(gzipped, size)])
    return rows


def tables_command(path):
    with open(path) as lines:
        records = [Record(line.rstrip("\n").split("\t")) for line in lines if line.strip()]
    with_baseline = any(r.baseline_rss != "-" for r in records)
    for section, title in SECTION_TITLES.items():
        chosen = [r for r in records if r.section == section]
        if not chosen:
            continue
        print(f"### {title}: sizes\n")
        print_table(size_rows(chosen))
        print(f"### {title}: compression (lzbor -c, gzip -6)\n")
        print_table(speed_rows(chosen, "compress", "gzip -6", with_baseline))
        print(f"### {title}: expansion (lzbor -x, gzip -d)\n")
        print_table(speed_rows(chosen, "expand", "gzip -d", with_baseline))


def main(argv):
    if len(argv) >= 5 and argv[1] == "corpus":
        make_corpus(argv[2], int(argv[3]), argv[4])
    elif len(argv) >= 2 and argv[1] == "rss":
        rss_command(argv[2:])
    elif len(argv) == 3 and argv[1] == "tables":
        tables_command(argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
