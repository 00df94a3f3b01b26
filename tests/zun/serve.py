#!/usr/bin/env python3
"""Test HTTP server for the bridge library's server list, on 127.0.0.1 only.

Serves the files of the folder given as the first argument. Prints the port it listens on as the
first line of its output, then serves until its standard input closes (so it ends with the test
that started it). Special paths:
  /status/<n>   answers status n with a short body
  /big/<n>      answers 200 with n bytes of XML-ish filler
  /endless-status/<n>        answers status n with a body that never ends (a byte every 50 ms)
  /drip                      answers 200 with a length of 1 MB, then a byte every 100 ms
  /then-endless/<k>/<file>   the file for the first k requests of this path, then like
                             /endless-status/503
"""
import http.server
import os
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    root = "."
    counts = {}
    counts_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype="text/xml"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def trickle(self, status, length, pause):
        """Answers status, then a byte every pause seconds until the client leaves."""
        self.send_response(status)
        self.send_header("Content-Type", "text/xml")
        if length:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        try:
            while True:
                self.wfile.write(b" ")
                self.wfile.flush()
                time.sleep(pause)
        except OSError:
            pass

    def do_GET(self):
        parts = self.path.split("?")[0].strip("/").split("/")
        if parts[0] == "endless-status" and len(parts) == 2:
            self.trickle(int(parts[1]), 0, 0.05)
            return
        if parts[0] == "drip" and len(parts) == 1:
            self.trickle(200, 1 << 20, 0.1)
            return
        if parts[0] == "then-endless" and len(parts) >= 3:
            with Handler.counts_lock:
                seen = Handler.counts.get(self.path, 0) + 1
                Handler.counts[self.path] = seen
            if seen > int(parts[1]):
                self.trickle(503, 0, 0.05)
                return
            parts = parts[2:]
        if parts[0] == "status" and len(parts) == 2:
            self.reply(int(parts[1]), b"<error/>")
            return
        if parts[0] == "big" and len(parts) == 2:
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            chunk = b" " * 65536
            while n > 0:
                k = min(n, len(chunk))
                try:
                    self.wfile.write(chunk[:k])
                except (BrokenPipeError, ConnectionResetError):
                    return
                n -= k
            return
        name = os.path.normpath(os.path.join(self.root, *parts))
        if not name.startswith(os.path.abspath(self.root)) or not os.path.isfile(name):
            self.reply(404, b"<missing/>")
            return
        with open(name, "rb") as f:
            self.reply(200, f.read())


def main():
    Handler.root = os.path.abspath(sys.argv[1])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()  # ends when the test closes our input or exits
    server.shutdown()


if __name__ == "__main__":
    main()
