#!/usr/bin/env python3
"""CPU time and peak memory of patch-apply with and without signature verification, on one large
item of each kind (default 1 GiB): the cost of hashing every byte written (SHA-256) and, for a
diff, the installed file too.

  signed_items.py --patch-apply build/bin/patch-apply [--work DIR] [--size-mib 1024] [--repeat 5]
                  [--kinds raw,bz2,lzma2_p,bsdiff]

Uses large_items.py's inputs (built in --work, reused by a second call). For each kind it writes a
signed copy of the archive: the item hash field (patch/item_hash.hpp) in the central directory and
the directory signed by the real minisign with a fresh unencrypted key, the .minisig as the
archive comment. Then it applies the plain archive without a key and the signed one with
--key, each --repeat times under GNU time, the two runs taking turns (so a load that comes and
goes on a shared machine falls on both alike), restoring the game file before every run (not
timed), and prints min / median / max of CPU seconds (user + sys), wall seconds and peak resident memory,
and the ratio of the median CPU times. The goal: verification costs at most 10% more CPU and no
more peak memory.
"""
import argparse
import hashlib
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from large_items import CHUNK, build_inputs, show  # noqa: E402

HASH_FIELD = 0x4853


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, 'rb') as f:
        for block in iter(lambda: f.read(1 << 20), b''):
            h.update(block)
    return h.digest()


def signed_archive(src_zip, out_zip, output_hash, old_hash, key, work):
    """src_zip's one stored entry again, with the hash field, signed by key (minisign)."""
    with zipfile.ZipFile(src_zip) as z:
        info = z.infolist()[0]
        name = info.filename
    field = output_hash + (old_hash or b'')
    extra = struct.pack('<HH', HASH_FIELD, len(field)) + field
    with zipfile.ZipFile(src_zip) as z, zipfile.ZipFile(out_zip, 'w', zipfile.ZIP_STORED) as out:
        target = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
        target.extra = extra
        with z.open(name) as r, out.open(target, 'w', force_zip64=False) as w:
            shutil.copyfileobj(r, w, 1 << 20)
    data = open(out_zip, 'rb').read()
    end = data.rfind(b'PK\x05\x06')
    size, offset = struct.unpack('<II', data[end + 12:end + 20])
    directory = os.path.join(work, 'directory.bin')
    with open(directory, 'wb') as f:
        f.write(data[offset:offset + size])
    subprocess.run(['minisign', '-S', '-s', key, '-m', directory, '-t', 'sequence:1'],
                   check=True, stdout=subprocess.DEVNULL)
    comment = open(directory + '.minisig', 'rb').read()
    with open(out_zip, 'r+b') as f:
        f.seek(end + 20)
        f.write(struct.pack('<H', len(comment)) + comment)


def run_once(cmd, before):
    """One run of cmd under GNU time after before(): (CPU seconds, wall seconds, peak KiB)."""
    before()
    with tempfile.NamedTemporaryFile('r') as report:
        subprocess.run(['/usr/bin/time', '-f', '%e %U %S %M', '-o', report.name] + cmd,
                       stdout=subprocess.DEVNULL, check=True)
        wall, user, system, rss = report.read().split()[-4:]
    return float(user) + float(system), float(wall), int(rss)


def measure_turns(cmds, repeat, before):
    """Each of cmds repeat times, taking turns; one list of samples per command."""
    samples = [[] for _ in cmds]
    for _ in range(repeat):
        for cmd, out in zip(cmds, samples):
            out.append(run_once(cmd, before))
    return samples


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--patch-apply', required=True)
    parser.add_argument('--work')
    parser.add_argument('--size-mib', type=int, default=1024)
    parser.add_argument('--repeat', type=int, default=5)
    parser.add_argument('--kinds', default='raw,bz2,lzma2_p,bsdiff')
    args = parser.parse_args()
    own = args.work is None
    work = tempfile.mkdtemp(prefix='patch-signed.') if own else args.work
    os.makedirs(work, exist_ok=True)
    p = lambda n: os.path.join(work, n)
    try:
        build_inputs(work, (args.size_mib << 20) // CHUNK * CHUNK)
        if not os.path.exists(p('bench.key')):
            subprocess.run(['minisign', '-G', '-W', '-p', p('bench.pub'), '-s', p('bench.key')],
                           check=True, stdout=subprocess.DEVNULL)
        old_hash, new_hash = sha256_file(p('old')), sha256_file(p('new'))
        root = p('root')
        os.makedirs(root, exist_ok=True)
        game = os.path.join(root, 'game.bin')
        restore = lambda: shutil.copy(p('old'), game)
        for kind in args.kinds.split(','):
            diff = kind == 'bsdiff'
            signed = p(kind + '.signed.zip')
            if not os.path.exists(signed):
                signed_archive(p(kind + '.zip'), signed, new_hash if diff else old_hash,
                               old_hash if diff else None, p('bench.key'), work)
            plain, checked = measure_turns(
                [[args.patch_apply, p(kind + '.zip'), '--root', root],
                 [args.patch_apply, '--key', p('bench.pub'), signed, '--root', root]],
                args.repeat, restore)
            show(kind, plain)
            show(kind + ' (signed)', checked)
            ratio = statistics.median(s[0] for s in checked) / statistics.median(s[0] for s in plain)
            print(f'{kind:<18} cpu ratio {ratio:5.3f} (goal <= 1.10)', flush=True)
    finally:
        if own:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
