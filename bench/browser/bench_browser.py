#!/usr/bin/env python3
"""Browser host benchmark: page -> native -> page round trips of launcher.test.echo_sync
(10,000 sequential awaits and 10,000 calls at once: calls/s, p50, p99), the time from start to
the first finished load of the built-in page, and the peak memory (VmHWM) of the UI, web and
network processes.

    python3 bench/browser/bench_browser.py [--launcher build/bin/launcher] [--calls 10000] [--starts 5]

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
    out = []
    try:
        for line in subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(pid)],
                                   capture_output=True, text=True).stdout.splitlines():
            cpid, comm = line.split(None, 1)
            out.append((int(cpid), comm.strip()))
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


class Run:
    def __init__(self, launcher, work, url):
        self.log = os.path.join(work, "events.log")
        if os.path.exists(self.log):
            os.remove(self.log)
        env = dict(os.environ, LAUNCHER_TEST_LOG=self.log, XDG_RUNTIME_DIR=os.path.join(work, "run"),
                   XDG_CACHE_HOME=os.path.join(work, "cache"), DBUS_SESSION_BUS_ADDRESS="disabled:")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.start = time.monotonic()
        self.proc = subprocess.Popen([launcher, "--url=" + url], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_load_finished(self, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                if any(l.startswith("load-finished\t") for l in open(self.log)):
                    return time.monotonic() - self.start
            except OSError:
                pass
            time.sleep(0.002)
        return None

    def memory(self):
        mem = {"ui": peak_kib(self.proc.pid)}
        for pid, comm in children(self.proc.pid):
            key = "web" if "WebProcess" in comm else "network" if "Network" in comm else comm
            mem[key] = max(mem.get(key, 0), peak_kib(pid))
        return mem

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", default=os.path.join(ROOT, "build", "bin", "launcher"))
    parser.add_argument("--calls", type=int, default=10000)
    parser.add_argument("--starts", type=int, default=5)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", sys.executable]
                  + sys.argv)
    launcher = os.path.abspath(args.launcher)
    work = tempfile.mkdtemp(prefix="bench-browser.")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        starts = []
        for _ in range(args.starts):
            run = Run(launcher, work, "launcher://test.html")
            t = run.wait_load_finished()
            run.stop()
            if t is not None:
                starts.append(t * 1000)
        run = Run(launcher, work, f"http://127.0.0.1:{server.server_port}/bench.html?n={args.calls}")
        if not Handler.got.wait(600):
            print("no report from the benchmark page", file=sys.stderr)
            run.stop()
            return 1
        memory = run.memory()
        run.stop()
        r = Handler.report
        print(f"timer resolution in the page: {r['timer_resolution_ms']:.3f} ms")
        for kind in ("sequential", "concurrent"):
            s = r[kind]
            print(f"{kind:10s} {s['calls']} x echo_sync: {s['calls_per_s']:,.0f} calls/s, "
                  f"p50 {s['p50_ms']:.3f} ms, p99 {s['p99_ms']:.3f} ms")
        if starts:
            print(f"start to first load-finished (launcher://test.html, {len(starts)} runs): "
                  f"median {statistics.median(starts):.0f} ms, min {min(starts):.0f}, max {max(starts):.0f}")
        print("peak memory (VmHWM): " + ", ".join(f"{k} {v / 1024:.0f} MB" for k, v in sorted(memory.items())))
    finally:
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
