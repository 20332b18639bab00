#!/usr/bin/env python3
"""Helpers for bench/run: corpus generation, timing and peak memory.

  measure.py corpus KIND SIZE OUT
      Write SIZE bytes of corpus KIND (text, source, executable, random,
      zeros, deep) to OUT. The same machine always gives the same bytes.

  measure.py time RUNS [--in FILE] [--out FILE] -- COMMAND...
      Run COMMAND RUNS times and print the median wall time in seconds.
      --in / --out connect standard input / output to files (opened inside
      the timed interval, as a program opening its own files would);
      without --out, standard output goes to /dev/null.

  measure.py rss [--in FILE] [--out FILE] -- COMMAND...
      Run COMMAND once and print its peak resident set size in KiB, from
      getrusage(RUSAGE_CHILDREN). Only used where GNU time is missing: the
      figure also counts this interpreter's own pages up to the exec, so it
      reads high by a few MiB.
"""

import hashlib
import os
import resource
import statistics
import subprocess
import sys
import time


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


# ---------------------------------------------------------------- running

def parse_command(args):
    stdin_path = stdout_path = None
    while args and args[0] != "--":
        if args[0] == "--in" and len(args) > 1:
            stdin_path = args[1]
            args = args[2:]
        elif args[0] == "--out" and len(args) > 1:
            stdout_path = args[1]
            args = args[2:]
        else:
            sys.exit(f"measure.py: bad option {args[0]}")
    if not args[1:]:
        sys.exit("measure.py: no command given")
    return stdin_path, stdout_path, args[1:]


def run_once(stdin_path, stdout_path, command):
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    stdout = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    try:
        result = subprocess.run(command, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE)
    finally:
        if stdin_path:
            stdin.close()
        if stdout_path:
            stdout.close()
    if result.returncode != 0:
        sys.stderr.write(result.stderr.decode(errors="replace"))
        sys.exit(f"measure.py: {' '.join(command)} exited with status {result.returncode}")


def time_command(runs, args):
    stdin_path, stdout_path, command = parse_command(args)
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        run_once(stdin_path, stdout_path, command)
        times.append(time.perf_counter() - start)
    print(f"{statistics.median(times):.6f}")


def rss_command(args):
    stdin_path, stdout_path, command = parse_command(args)
    run_once(stdin_path, stdout_path, command)
    # ru_maxrss is in KiB on Linux.
    print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)


def main(argv):
    if len(argv) >= 5 and argv[1] == "corpus":
        make_corpus(argv[2], int(argv[3]), argv[4])
    elif len(argv) >= 3 and argv[1] == "time":
        time_command(int(argv[2]), argv[3:])
    elif len(argv) >= 2 and argv[1] == "rss":
        rss_command(argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
