#!/usr/bin/env python3
"""Serves one folder on 127.0.0.1 for the launcher tests and prints its port.

GET /<file>        the file (404 when missing); never cached, so a test can open a gate by
                   creating a file the page polls for
GET /once/<name>   200 the first time, 404 afterwards
GET /seen/<name>   200 once /once/<name> has been asked for, else 404

Usage: page_server.py <folder> [lifetime_seconds]; it stops by itself after the lifetime.
"""
import http.server
import sys
import threading

root = sys.argv[1]
lifetime = float(sys.argv[2]) if len(sys.argv) > 2 else 120.0
seen = set()
lock = threading.Lock()


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def do_GET(self):
        if self.path.startswith("/once/"):
            with lock:
                first = self.path not in seen
                seen.add(self.path)
            self.send_response(200 if first else 404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path.startswith("/seen/"):
            with lock:
                seen_before = "/once/" + self.path[6:] in seen
            self.send_response(200 if seen_before else 404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Timer(lifetime, server.shutdown).start()
server.serve_forever()
