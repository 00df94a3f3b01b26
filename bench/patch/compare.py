#!/usr/bin/env python3
"""The patcher's item decoders side by side with the standard tools, in one run.

  compare.py --tool build/bench/patch/patch-item [--size-mb 64] [--diff-size-mb 8] [--repeat 3]

  bsdiff item   against  bspatch OLD NEW PATCH              (goal: ratio <= 1.0)
  lzma2_p item  against  xz -d --format=raw --lzma2=dict=D  (goal: ratio <= 1.05)
  bz2 item      against  bzip2 -dc                          (goal: ratio <= 1.05)

Each command runs under GNU time; the best of --repeat runs is kept for CPU time (user + sys),
wall time and peak memory (maximum resident set). The ratio is ours / theirs in CPU time.
Files go to /dev/shm when it exists, so the disk does not blur the comparison. Our writers flush
every target to disk before renaming it over the old one; the tools do not (wall time shows it).
"""
import argparse
import os
import random
import shutil
import subprocess
import tempfile


def game_like(size, seed):
    """Compressible but not trivial content: repeated records with noise."""
    rnd = random.Random(seed)
    words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(3, 9)))
             for _ in range(512)]
    out = bytearray()
    while len(out) < size:
        out += b" ".join(rnd.choice(words) for _ in range(12))
        out += rnd.randbytes(rnd.randint(0, 24)) + b"\n"
    return bytes(out[:size])


def measure(cmd, repeat, stdout=None):
    """Runs cmd repeat times under GNU time (its output to the file stdout, if given) and returns
    one sample a run: (CPU seconds user + sys, wall seconds, peak resident memory in KiB)."""
    samples = []
    for _ in range(repeat):
        with tempfile.NamedTemporaryFile("r") as report:
            out = open(stdout, "wb") if stdout else subprocess.DEVNULL
            subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", report.name] + cmd,
                           stdout=out, check=True)
            if stdout:
                out.close()
            wall, user, system, rss = report.read().split()[-4:]
        samples.append((float(user) + float(system), float(wall), int(rss)))
    return samples


def best(samples):
    """The least of each column of measure's samples."""
    return tuple(min(column) for column in zip(*samples))


def row(name, ours, theirs, goal):
    ratio = ours[0] / theirs[0] if theirs[0] > 0 else float("nan")
    print(f"{name:<10} ours cpu {ours[0]:6.2f}s wall {ours[1]:6.2f}s rss {ours[2] // 1024:5d} MiB | "
          f"tool cpu {theirs[0]:6.2f}s wall {theirs[1]:6.2f}s rss {theirs[2] // 1024:5d} MiB | "
          f"ratio {ratio:4.2f} (goal <= {goal})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--size-mb", type=int, default=64)
    parser.add_argument("--diff-size-mb", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    work = tempfile.mkdtemp(prefix="bench-patch.", dir=base)
    try:
        p = lambda name: os.path.join(work, name)
        # bsdiff: an old file and a new one as a rebuilt program differs from the old one: a
        # byte changed every 97 (addresses, versions) and some stretches replaced
        old = game_like(args.diff_size_mb << 20, 1)
        new = bytearray(old)
        for at in range(0, len(new), 97):
            new[at] ^= 0x5A
        rnd = random.Random(2)
        for _ in range(200):
            at = rnd.randrange(len(new) - 4096)
            new[at:at + rnd.randint(1, 2048)] = rnd.randbytes(rnd.randint(1, 2048))
        open(p("old"), "wb").write(old)
        open(p("new"), "wb").write(new)
        subprocess.run(["bsdiff", p("old"), p("new"), p("patch")], check=True)
        shutil.copy(p("old"), p("target"))

        def ours_bsdiff():
            shutil.copy(p("old"), p("target"))
            return measure([args.tool, "bsdiff", p("target"), p("patch")], 1)[0]

        ours = min((ours_bsdiff() for _ in range(args.repeat)), key=lambda s: s[0])
        with open(p("target"), "rb") as f:
            assert f.read() == bytes(new), "bsdiff item produced the wrong file"
        theirs = best(measure(["bspatch", p("old"), p("out"), p("patch")], args.repeat))
        row("bsdiff", ours, theirs, "1.0")

        # lzma2_p and bz2: one large file
        data = game_like(args.size_mb << 20, 3)
        open(p("data"), "wb").write(data)
        dict_byte, dict_size = 24, 16 << 20  # (2 + 0) * 2^(24/2 + 11) = 16 MiB
        lzma2 = subprocess.run(["xz", "--format=raw", f"--lzma2=preset=6,dict={dict_size}", "-c",
                                p("data")], check=True, stdout=subprocess.PIPE).stdout
        open(p("raw.lzma2"), "wb").write(lzma2)
        open(p("item.lzma2_p"), "wb").write(bytes([dict_byte]) + lzma2)
        ours = best(measure([args.tool, "lzma2_p", p("target"), p("item.lzma2_p")], args.repeat))
        assert open(p("target"), "rb").read() == data, "lzma2_p item produced the wrong file"
        theirs = best(measure(["xz", "-d", "--format=raw", f"--lzma2=dict={dict_size}", "-c",
                               p("raw.lzma2")], args.repeat, stdout=p("out")))
        row("lzma2_p", ours, theirs, "1.05")

        subprocess.run(["bzip2", "-k", "-9", p("data")], check=True)
        ours = best(measure([args.tool, "bz2", p("target"), p("data.bz2")], args.repeat))
        assert open(p("target"), "rb").read() == data, "bz2 item produced the wrong file"
        theirs = best(measure(["bzip2", "-dc", p("data.bz2")], args.repeat, stdout=p("out")))
        row("bz2", ours, theirs, "1.05")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
