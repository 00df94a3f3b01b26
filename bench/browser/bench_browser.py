#!/usr/bin/env python3
"""Browser host benchmark: page -> native -> page round trips of launcher.test.echo_sync
(10,000 sequential awaits and 10,000 calls at once: calls/s, p50, p99), the time from start to
the first finished load of the built-in page, and the peak memory (VmHWM) of the UI, web and
network processes. The same figures of bare-webkit (the engine alone: a window, a view and a
script message handler with reply; built with -DLAUNCHER_BENCH=ON) are taken in the same run,
starts alternating, and each launcher figure is printed as a ratio to the engine's own.

    python3 bench/browser/bench_browser.py [--launcher build/bin/launcher]
        [--bare build/bench/bare-webkit] [--calls 10000] [--starts 5]

--calls 0 takes the start rows only (start time and the UI's peak memory at the first load end).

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
    # The same start page for both: the built-in test page, from disk for the bare engine.
    start_page = {"launcher": [launcher, "--url=launcher://test.html"],
                  "bare": [bare, "file://" + os.path.join(ROOT, "resources", "test.html")]}
    bench_url = f"http://127.0.0.1:{server.server_port}/bench.html?n={args.calls}"
    bench_page = {"launcher": [launcher, "--url=" + bench_url], "bare": [bare, bench_url]}
    try:
        starts = {"launcher": [], "bare": []}
        start_ui_kib = {"launcher": [], "bare": []}  # the UI process's peak at its first load end
        start_ui_cpu = {"launcher": [], "bare": []}  # its main thread's processor time until then
        for _ in range(args.starts):
            for who in ("launcher", "bare"):  # alternating, so drift hits both alike
                run = Run(start_page[who], work)
                t = run.wait_load_finished()
                ui_kib = peak_kib(run.proc.pid)
                ui_cpu = main_thread_cpu_ms(run.proc.pid)
                run.stop()
                if t is not None:
                    starts[who].append(t * 1000)
                    start_ui_kib[who].append(ui_kib)
                    start_ui_cpu[who].append(ui_cpu)
        for who, times in starts.items():
            if times:
                print(f"start to first load-finished ({who}, test.html, {len(times)} runs): "
                      f"median {statistics.median(times):.0f} ms, min {min(times):.0f}, max {max(times):.0f}")
        for who, kib in start_ui_kib.items():
            if kib:
                print(f"UI peak memory at first load-finished ({who}, {len(kib)} runs): "
                      f"median {statistics.median(kib) / 1024:.1f} MB, min {min(kib) / 1024:.1f}, "
                      f"max {max(kib) / 1024:.1f}")
        for who, cpu in start_ui_cpu.items():
            if cpu:
                print(f"UI thread processor time to first load-finished ({who}, {len(cpu)} runs): "
                      f"median {statistics.median(cpu):.0f} ms, min {min(cpu):.0f}, max {max(cpu):.0f}")
        if starts["launcher"] and starts["bare"]:
            print(f"  ratio, UI thread processor time to it, median "
                  f"{ratio(statistics.median(start_ui_cpu['launcher']), statistics.median(start_ui_cpu['bare']))}")
            print(f"  ratio, start to first load-finished, median "
                  f"{ratio(statistics.median(starts['launcher']), statistics.median(starts['bare']))}; "
                  f"UI peak memory at it, median "
                  f"{ratio(statistics.median(start_ui_kib['launcher']), statistics.median(start_ui_kib['bare']))}")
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
        if starts["launcher"] and starts["bare"]:
            print(f"  start to first load-finished, median "
                  f"{ratio(statistics.median(starts['launcher']), statistics.median(starts['bare']))}")
        for key in ("ui", "web", "network"):
            print(f"  peak memory {key:8s} {ratio(memory.get(key, 0), bare_memory.get(key, 0))}")
    finally:
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
