#!/usr/bin/env python3
"""Browser host benchmark: page -> native -> page round trips of launcher.test.echo_sync
(10,000 sequential awaits and 10,000 calls at once: calls/s, p50, p99), the start (from the
process's start to the first finished load of the same page over http, and to the window's first
frame, the splash in the launcher), and the peak memory (VmHWM) of the UI, web and network
processes. The same figures of bare-webkit (the engine alone: a window, a view and a script
message handler with reply; built with -DLAUNCHER_BENCH=ON) are taken in the same run, starts
alternating, and each launcher figure is printed as a ratio to the engine's own: min/median/max
of the ratios of the runs taken side by side.

    python3 bench/browser/bench_browser.py [--launcher build/bin/launcher]
        [--bare build/bench/bare-webkit] [--old OLD_LAUNCHER] [--calls 10000] [--starts 5]

--old adds a second launcher (an older build) to the alternating starts, so old and new are
measured in one run. --calls 0 takes the start rows only.

Needs a display; without one it re-runs itself under xvfb-run. Everything runs on 127.0.0.1 and
in a temporary folder (XDG_RUNTIME_DIR, XDG_CACHE_HOME, the event record).
"""
import argparse
import http.server
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


class Handler(http.server.BaseHTTPRequestHandler):
    report = None
    got = threading.Event()

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/test.html"):  # the start page, the same bytes for everyone
            body = open(os.path.join(ROOT, "resources", "test.html"), "rb").read()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        body = open(os.path.join(HERE, "bench.html"), "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        # Cross-origin isolation gives the page its finest timer.
        self.send_header("Cross-Origin-Opener-Policy", "same-origin")
        self.send_header("Cross-Origin-Embedder-Policy", "require-corp")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", 0))
        Handler.report = json.loads(self.rfile.read(n))
        self.send_response(204)
        self.end_headers()
        Handler.got.set()


def children(pid):
    """(pid, program name) of every descendant. The name is argv[0]'s last part: ps's comm is
    cut to 15 characters ("WebKitWebProces")."""
    out = []
    try:
        for line in subprocess.run(["ps", "-o", "pid=,args=", "--ppid", str(pid)],
                                   capture_output=True, text=True).stdout.splitlines():
            cpid, args = line.split(None, 1)
            out.append((int(cpid), os.path.basename(args.split()[0])))
            out += children(int(cpid))
    except ValueError:
        pass
    return out


def peak_kib(pid):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def main_thread_cpu_ms(pid):
    """Processor time of the process's main thread so far (schedstat, nanoseconds): a figure a
    loaded machine stretches far less than wall time."""
    try:
        return int(open(f"/proc/{pid}/schedstat").read().split()[0]) / 1e6
    except (OSError, ValueError, IndexError):
        return 0


def process_key(name):
    if name == "WebKitWebProcess":
        return "web"
    if name == "WebKitNetworkProcess":
        return "network"
    return name


class Run:
    def __init__(self, command, work):
        self.log = os.path.join(work, "events.log")
        if os.path.exists(self.log):
            os.remove(self.log)
        env = dict(os.environ, LAUNCHER_TEST_LOG=self.log, XDG_RUNTIME_DIR=os.path.join(work, "run"),
                   XDG_CACHE_HOME=os.path.join(work, "cache"), DBUS_SESSION_BUS_ADDRESS="disabled:")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.start = time.monotonic()
        self.proc = subprocess.Popen(command, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_events(self, kinds, timeout=60):
        """Seconds from the start to the first record of each kind (None when one never came)."""
        seen = {}
        end = time.monotonic() + timeout
        while time.monotonic() < end and len(seen) < len(kinds):
            try:
                lines = open(self.log).readlines()
            except OSError:
                lines = []
            now = time.monotonic() - self.start
            for kind in kinds:
                if kind not in seen and any(l.startswith(kind + "\t") for l in lines):
                    seen[kind] = now
            time.sleep(0.002)
        return [seen.get(kind) for kind in kinds]

    def memory(self):
        mem = {"ui": peak_kib(self.proc.pid)}
        for pid, name in children(self.proc.pid):
            key = process_key(name)
            mem[key] = max(mem.get(key, 0), peak_kib(pid))
        return mem

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def echo_run(command, work):
    """Runs the benchmark page in command; returns (page report, peak memory) or None."""
    Handler.got.clear()
    Handler.report = None
    run = Run(command, work)
    if not Handler.got.wait(600):
        run.stop()
        return None
    memory = run.memory()
    run.stop()
    return Handler.report, memory


def ratio(a, b):
    return f"{a / b:.2f}" if b else "n/a"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", default=os.path.join(ROOT, "build", "bin", "launcher"))
    parser.add_argument("--bare", default=os.path.join(ROOT, "build", "bench", "bare-webkit"))
    parser.add_argument("--old", help="an older launcher build, started in turn with the others")
    parser.add_argument("--calls", type=int, default=10000)
    parser.add_argument("--starts", type=int, default=5)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", sys.executable]
                  + sys.argv)
    launcher = os.path.abspath(args.launcher)
    bare = os.path.abspath(args.bare)
    work = tempfile.mkdtemp(prefix="bench-browser.")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    # The same start page for everyone, over http.
    test_url = f"http://127.0.0.1:{server.server_port}/test.html"
    start_page = {"launcher": [launcher, "--url=" + test_url], "bare": [bare, test_url]}
    if args.old:
        start_page["old"] = [os.path.abspath(args.old), "--url=" + test_url]
    bench_url = f"http://127.0.0.1:{server.server_port}/bench.html?n={args.calls}"
    bench_page = {"launcher": [launcher, "--url=" + bench_url], "bare": [bare, bench_url]}
    try:
        # Per start: ms to the first load end, ms to the window's first frame, the UI process's
        # peak memory at the load end (KiB) and its main thread's processor time until then (ms).
        figures = {who: [] for who in start_page}
        for _ in range(args.starts):
            for who in start_page:  # alternating, so drift hits all alike
                run = Run(start_page[who], work)
                loaded, drawn = run.wait_events(["load-finished", "window-drawn"])
                row = (loaded, drawn, peak_kib(run.proc.pid), main_thread_cpu_ms(run.proc.pid))
                run.stop()
                figures[who].append(row if loaded is not None and drawn is not None else None)
        rounds = [i for i in range(args.starts) if all(figures[w][i] for w in start_page)]
        names = ("start to first load-finished, ms", "start to the window's first frame, ms",
                 "UI peak memory at the first load end, MB", "UI thread processor time to it, ms")
        scale = (1000, 1000, 1 / 1024, 1)
        print(f"start, the same page over http, {len(rounds)} rounds of alternating starts "
              f"(min / median / max)")
        for k, name in enumerate(names):
            print(f"  {name}")
            for who in start_page:
                values = [figures[who][i][k] * scale[k] for i in rounds]
                if values:
                    print(f"    {who:9s} {min(values):8.1f} {statistics.median(values):8.1f} "
                          f"{max(values):8.1f}")
            for who in start_page:
                if who == "bare" or not rounds:
                    continue
                for base in ("bare", "old") if who == "launcher" else ("bare",):
                    if base not in start_page:
                        continue
                    pairs = [figures[who][i][k] / figures[base][i][k] for i in rounds
                             if figures[base][i][k]]
                    if pairs:
                        print(f"    ratio {who} / {base}, run by run: {min(pairs):.2f} "
                              f"{statistics.median(pairs):.2f} {max(pairs):.2f}")
        if args.calls == 0:  # the start rows only
            return 0
        results = {}
        for who in ("launcher", "bare"):
            got = echo_run(bench_page[who], work)
            if got is None:
                print(f"no report from the benchmark page in {who}", file=sys.stderr)
                return 1
            results[who] = got
        (r, memory), (b, bare_memory) = results["launcher"], results["bare"]
        print(f"timer resolution in the page: {r['timer_resolution_ms']:.3f} ms")
        for kind in ("sequential", "concurrent"):
            for who, rep in (("launcher", r), ("bare engine", b)):
                s = rep[kind]
                print(f"{kind:10s} {who:11s} {s['calls']} x echo: {s['calls_per_s']:,.0f} calls/s, "
                      f"p50 {s['p50_ms']:.3f} ms, p99 {s['p99_ms']:.3f} ms")
        for who, mem in (("launcher", memory), ("bare engine", bare_memory)):
            print(f"peak memory (VmHWM), {who}: "
                  + ", ".join(f"{k} {v / 1024:.0f} MB" for k, v in sorted(mem.items())))

        print("\nratios, launcher / bare engine (time and memory: below 1 is better; calls/s: above 1)")
        for kind in ("sequential", "concurrent"):
            print(f"  echo {kind:10s} p50 {ratio(r[kind]['p50_ms'], b[kind]['p50_ms'])}, "
                  f"p99 {ratio(r[kind]['p99_ms'], b[kind]['p99_ms'])}, "
                  f"calls/s {ratio(r[kind]['calls_per_s'], b[kind]['calls_per_s'])}")
        for key in ("ui", "web", "network"):
            print(f"  peak memory {key:8s} {ratio(memory.get(key, 0), bare_memory.get(key, 0))}")
    finally:
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
