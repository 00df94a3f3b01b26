#!/usr/bin/env python3
"""Peak memory and time of patch-apply on one item of each kind of a large size (default 1 GiB).

  large_items.py --patch-apply build/bin/patch-apply [--work DIR] [--size-mib 1024] [--repeat 5]

Builds once in --work (a folder of the caller's, kept, so a second call reuses the inputs; by
default a fresh temporary folder, removed at the end): a game-like file, a bzip2 stream and a
raw LZMA2 stream of it, a BSDIFF40 patch to a changed copy (a byte changed every 97, 200
stretches of up to 64 KiB of new bytes in every 64 MiB, so the patch is about a tenth of the
file and its extra data does not compress), and one archive per kind with the item stored.
Then applies each archive --repeat times under GNU time, beside the standard tool for the same
work (bspatch, xz -d, bzip2 -dc; none for raw), and prints min / median / max of CPU seconds
(user + sys), wall seconds and peak resident memory (maximum RSS: anonymous memory plus the
mapped program; patch-apply maps no data file). A diff item after its first run is applied to
the new content, which is the same work (a plain "bsdiff" item checks no CRC).
"""
import argparse
import bz2
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import game_like, measure  # noqa: E402

CHUNK = 64 << 20


def offt(v):
    return struct.pack('<q', v)


def build_inputs(work, size):
    p = lambda n: os.path.join(work, n)
    if os.path.exists(p('done')):
        return
    chunks = size // CHUNK
    ctrl, diff, extra = (bz2.BZ2Compressor(9) for _ in range(3))
    cparts, dparts, eparts = [], [], []
    with open(p('old'), 'wb') as fo, open(p('new'), 'wb') as fn:
        for c in range(chunks):
            old = game_like(CHUNK, 100 + c)
            new = bytearray(old)
            for at in range(0, CHUNK, 97):
                new[at] ^= 0x5A
            rnd = random.Random(1000 + c)
            pos = 0
            for s in sorted(rnd.sample(range(0, CHUNK - 70000, 70000), 200)) + [CHUNK]:
                k = rnd.randint(1, 65536) if s < CHUNK else 0
                new[s:s + k] = rnd.randbytes(k)
                delta = bytearray(s - pos)
                for i in range((97 - pos % 97) % 97, s - pos, 97):
                    delta[i] = (new[pos + i] - old[pos + i]) & 255
                dparts.append(diff.compress(bytes(delta)))
                eparts.append(extra.compress(bytes(new[s:s + k])))
                cparts.append(ctrl.compress(offt(s - pos) + offt(k) + offt(k)))
                pos = s + k
            fo.write(old)
            fn.write(new)
    c, d = b''.join(cparts) + ctrl.flush(), b''.join(dparts) + diff.flush()
    with open(p('patch'), 'wb') as f:
        f.write(b'BSDIFF40' + offt(len(c)) + offt(len(d)) + offt(chunks * CHUNK) + c + d)
        for part in eparts + [extra.flush()]:
            f.write(part)
    subprocess.run(['bzip2', '-k', '-9', '-f', p('old')], check=True)
    with open(p('raw.lzma2'), 'wb') as f:
        subprocess.run(['xz', '--format=raw', '--lzma2=preset=1,dict=16MiB', '-c', p('old')],
                       check=True, stdout=f)
    with open(p('item.lzma2_p'), 'wb') as f, open(p('raw.lzma2'), 'rb') as r:
        f.write(bytes([24]))  # (2 + 0) * 2^(24/2 + 11) = 16 MiB
        shutil.copyfileobj(r, f)
    for kind, src in (('raw', 'old'), ('bz2', 'old.bz2'), ('lzma2_p', 'item.lzma2_p'),
                      ('bsdiff', 'patch')):
        with zipfile.ZipFile(p(kind + '.zip'), 'w', zipfile.ZIP_STORED) as z:
            z.write(p(src), 'game.bin.' + kind)
    open(p('done'), 'w').close()


def show(name, samples):
    cpu, wall, rss_kib = zip(*samples)
    cols = (cpu, wall, [v / 1024 for v in rss_kib])
    text = ' | '.join(f'{label} {min(v):7.2f} {statistics.median(v):7.2f} {max(v):7.2f}'
                      for label, v in zip(('cpu s', 'wall s', 'peak MiB'), cols))
    print(f'{name:<18} min/median/max  {text}', flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--patch-apply', required=True)
    parser.add_argument('--work')
    parser.add_argument('--size-mib', type=int, default=1024)
    parser.add_argument('--repeat', type=int, default=5)
    args = parser.parse_args()
    own = args.work is None
    work = tempfile.mkdtemp(prefix='patch-large.') if own else args.work
    os.makedirs(work, exist_ok=True)
    p = lambda n: os.path.join(work, n)
    try:
        build_inputs(work, (args.size_mib << 20) // CHUNK * CHUNK)
        root = p('root')
        os.makedirs(root, exist_ok=True)
        shutil.copy(p('old'), os.path.join(root, 'game.bin'))
        subprocess.run([args.patch_apply, p('bsdiff.zip'), '--root', root], check=True)
        assert subprocess.run(['cmp', '-s', p('new'), os.path.join(root, 'game.bin')]).returncode == 0
        tools = {
            'bsdiff': (['bspatch', p('old'), p('out'), p('patch')], None),
            'lzma2_p': (['xz', '-d', '--format=raw', '--lzma2=dict=16MiB', '-c', p('raw.lzma2')],
                        p('out')),
            'bz2': (['bzip2', '-dc', p('old.bz2')], p('out')),
        }
        for kind in ('raw', 'bz2', 'lzma2_p', 'bsdiff'):
            show(kind, measure([args.patch_apply, p(kind + '.zip'), '--root', root], args.repeat))
            if kind in tools:
                cmd, out = tools[kind]
                show(kind + ' (tool)', measure(cmd, args.repeat, out))
    finally:
        if own:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
