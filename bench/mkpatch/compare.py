#!/usr/bin/env python3
"""mkpatch's binary diff against Debian's bsdiff, on the same old/new file pairs.

For every pair it runs, each --runs times (best time kept):
  bsdiff OLD NEW PATCH          Debian's bsdiff 4.3 (package bsdiff)
  mkpatch-diff OLD NEW PATCH    mkpatch's diff engine writing the same BSDIFF40 format
  mkpatch OLD/ NEW/ -o X.zip    the whole tool on one-file folders, --threads 1 (the item it
                                picks: diff or whole file; LZMA2 tried with an early stop)
and prints patch sizes, wall times, peak memory (max RSS of the child) and the ratios
mkpatch-diff / bsdiff. Goals: size within 1 %, time <= 1.0x.

Pairs: synthetic program-like files with a "next version" (scattered changes, an inserted and
a removed block, shifted addresses) at 1, 4 and 16 MiB, a text pair, and, where this machine
has them, related real files (Debian's python3.11 and libpython3.11; Debian's libpython and
standard-library files next to a second Python 3.11 build's). Build first:
  cmake -S . -B build-bench -G Ninja -DLAUNCHER_BENCH=ON -DLAUNCHER_ENGINE=OFF
  ninja -C build-bench mkpatch mkpatch-diff
  python3 bench/mkpatch/compare.py --bin build-bench/bin
"""
import argparse
import glob
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time


def program_like(size, seed):
    rng = random.Random(seed)
    snippets = [b"\x55\x48\x89\xe5", b"\x48\x83\xec\x20", b"\x0f\x1f\x44\x00\x00",
                b"\xc3", b"\x48\x8b\x45\xf8", b"\x48\x89\x7d\xe8"]
    out = bytearray()
    address = 0x401000
    while len(out) < size:
        r = rng.random()
        if r < 0.3:
            address += rng.randrange(64)
            out += b"\xe8" + struct.pack("<I", address & 0xFFFFFFFF)
        elif r < 0.7:
            out += rng.choice(snippets)
        elif r < 0.85:
            out += b"symbol_%d\0" % rng.randrange(2000)
        else:
            out += bytes([rng.randrange(256)])
    return bytes(out[:size])


def next_version(data, seed):
    """Scattered byte changes, one block inserted, one removed, call targets past the
    insertion shifted, as a rebuild with a small code change does."""
    rng = random.Random(seed)
    out = bytearray(data)
    i = rng.randrange(4096)
    while i < len(out):
        out[i] = (out[i] + 1 + rng.randrange(200)) & 0xFF
        i += 4096 + rng.randrange(16384)
    at = len(out) // 3
    out[at:at] = bytes(rng.randrange(256) for _ in range(3000))
    # shift call targets after the insertion
    j = at
    while True:
        j = out.find(b"\xe8", j + 1)
        if j < 0 or j + 5 > len(out):
            break
        if rng.random() < 0.5:
            v = struct.unpack_from("<I", out, j + 1)[0]
            struct.pack_into("<I", out, j + 1, (v + 3000) & 0xFFFFFFFF)
    cut = len(out) * 2 // 3
    del out[cut:cut + 5000]
    return bytes(out)


def text_pair(lines, seed):
    rng = random.Random(seed)
    words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"]
    old = ["line %d: %s %s\n" % (i, rng.choice(words), rng.choice(words)) for i in range(lines)]
    new = list(old)
    for _ in range(lines // 200):
        k = rng.randrange(len(new))
        new[k] = "changed %d\n" % k
    new[lines // 2:lines // 2] = ["inserted %d\n" % k for k in range(50)]
    return "".join(old).encode(), "".join(new).encode()


def real_pairs():
    """(name, old path, new path) for related real files present on this machine."""
    candidates = [
        ("python3.11 exe -> libpython3.11", "/usr/bin/python3.11",
         "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0"),
    ]
    for other in sorted(glob.glob("/root/.pyenv/versions/3.11.*/lib/libpython3.11.so.1.0")):
        candidates.append(("libpython3.11 Debian -> pyenv",
                           "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0", other))
        for name in ("typing.py", "argparse.py", "pydoc_data/topics.py"):
            candidates.append((name + " Debian -> pyenv", "/usr/lib/python3.11/" + name,
                               os.path.join(os.path.dirname(other), "python3.11", name)))
        break
    return [c for c in candidates if os.path.isfile(c[1]) and os.path.isfile(c[2])]


def run(argv):
    """Wall time, CPU time (user + system) and peak RSS (KiB) of one child, measured by GNU
    time (a fork of this Python process would count Python's own memory)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", report.name] + argv,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if proc.returncode != 0:
            sys.exit("failed: %s\n%s" % (" ".join(argv), proc.stderr.decode(errors="replace")))
        user, system, rss = report.read().split()[-3:]
    return elapsed, float(user) + float(system), int(rss)


def best(argv, runs):
    """Best wall time, best CPU time, highest peak RSS over the runs."""
    results = [run(argv) for _ in range(runs)]
    return (min(r[0] for r in results), min(r[1] for r in results),
            max(r[2] for r in results))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True, help="folder holding mkpatch and mkpatch-diff")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--work", help="scratch folder (default: a temporary one)")
    ap.add_argument("--quick", action="store_true", help="small synthetic pairs only")
    args = ap.parse_args()
    if not shutil.which("bsdiff") or not os.path.exists("/usr/bin/time"):
        sys.exit("Debian's bsdiff and GNU time are needed (bash scripts/install-deps.sh)")
    mkpatch = os.path.join(args.bin, "mkpatch")
    mkdiff = os.path.join(args.bin, "mkpatch-diff")
    work = args.work or tempfile.mkdtemp(prefix="mkpatch-bench.")
    os.makedirs(work, exist_ok=True)

    pairs = []
    sizes = [1] if args.quick else [1, 4, 16]
    for mib in sizes:
        old = program_like(mib << 20, mib)
        pairs.append(("program %d MiB, next version" % mib, old, next_version(old, mib + 100)))
    pairs.append(("text 40k lines, edited",) + text_pair(40000, 7))
    if not args.quick:
        for name, a, b in real_pairs():
            with open(a, "rb") as f:
                old = f.read()
            with open(b, "rb") as f:
                new = f.read()
            pairs.append((name, old, new))

    print("sizes in bytes; times in seconds (wall, and CPU = user + system), best of %d; "
          "peak RSS in MiB; ratios ours / bsdiff" % args.runs)
    print("%-32s %9s %9s | %9s %9s %7s | %7s %7s %6s | %7s %7s %6s | %7s %7s | %9s %7s" % (
        "pair", "old", "new", "bsdiff", "ours", "size", "bsd", "ours", "wall",
        "bsd cpu", "our cpu", "cpu", "bsd RSS", "our RSS", "tool zip", "tool cpu"))
    for k, (name, old, new) in enumerate(pairs):
        d = os.path.join(work, "pair%d" % k)
        for sub in ("old", "new"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        old_path = os.path.join(d, "old", "file")
        new_path = os.path.join(d, "new", "file")
        with open(old_path, "wb") as f:
            f.write(old)
        with open(new_path, "wb") as f:
            f.write(new)
        ref_patch = os.path.join(d, "bsdiff.patch")
        our_patch = os.path.join(d, "ours.patch")
        archive = os.path.join(d, "patch.zip")
        t_ref, c_ref, m_ref = best(["bsdiff", old_path, new_path, ref_patch], args.runs)
        t_our, c_our, m_our = best([mkdiff, old_path, new_path, our_patch], args.runs)
        _, c_tool, _ = best([mkpatch, "--threads", "1", "--quiet",
                             os.path.join(d, "old"), os.path.join(d, "new"), "-o", archive],
                            args.runs)
        s_ref, s_our = os.path.getsize(ref_patch), os.path.getsize(our_patch)
        # CPU times below 20 ms are too coarse for a ratio.
        cpu_ratio = "%5.2fx" % (c_our / c_ref) if c_ref >= 0.02 else "   n/a"
        print("%-32s %9d %9d | %9d %9d %6.2f%% | %7.2f %7.2f %5.2fx | %7.2f %7.2f %s | "
              "%7.1f %7.1f | %9d %7.2f" % (
                  name[:32], len(old), len(new), s_ref, s_our, 100.0 * (s_our - s_ref) / s_ref,
                  t_ref, t_our, t_our / t_ref, c_ref, c_our, cpu_ratio,
                  m_ref / 1024, m_our / 1024, os.path.getsize(archive), c_tool))
        sys.stdout.flush()
    if not args.work:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
