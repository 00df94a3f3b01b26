#!/usr/bin/env python3
"""Loopback HTTP server for the download tests.

Listens on 127.0.0.1 on a free port, prints the port on its first line of output and serves
until its parent closes stdin (or after --lifetime seconds, so it never outlives a test run).

  /ok             200 "hello world"
  /bytes/<n>      200 with n bytes (the pattern i % 251)
  /status/<s>     status s with the body "status <s>"
  /slow           200, 1 KiB at once, then 1 byte every 50 ms until the client leaves
  /cookie         200 "secret" when the request carries the cookie session=abc, else 403
  /redirect/<p>   302 to /<p>
  /redirect-ftp   302 to ftp://127.0.0.1/x
  /headers        200 with the request's headers as body
  /file/<path>    200 with the content of <path> (benchmarks), sent with sendfile
"""
import argparse
import http.server
import os
import socketserver
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path
        if path == "/ok":
            self.reply(200, b"hello world")
        elif path.startswith("/bytes/"):
            n = int(path[len("/bytes/"):])
            self.reply(200, bytes(i % 251 for i in range(n)))
        elif path.startswith("/status/"):
            s = int(path[len("/status/"):])
            self.reply(s, b"status %d" % s)
        elif path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 30))
            self.end_headers()
            try:
                self.wfile.write(b"x" * 1024)
                self.wfile.flush()
                for _ in range(2000):
                    time.sleep(0.05)
                    self.wfile.write(b"y")
                    self.wfile.flush()
            except OSError:
                pass
            self.close_connection = True
        elif path == "/cookie":
            cookies = self.headers.get("Cookie", "")
            names = [c.strip() for c in cookies.split(";")]
            if "session=abc" in names:
                self.reply(200, b"secret")
            else:
                self.reply(403, b"no cookie")
        elif path.startswith("/redirect/"):
            self.reply(302, b"", [("Location", "/" + path[len("/redirect/"):])])
        elif path == "/redirect-ftp":
            self.reply(302, b"", [("Location", "ftp://127.0.0.1/x")])
        elif path == "/headers":
            self.reply(200, str(self.headers).encode())
        elif path.startswith("/file/"):
            name = path[len("/file"):]
            size = os.path.getsize(name)
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.flush()
            with open(name, "rb") as f:
                self.connection.sendfile(f)
        else:
            self.reply(404, b"not here")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lifetime", type=float, default=300)
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    deadline = threading.Timer(args.lifetime, lambda: os._exit(0))
    deadline.daemon = True
    deadline.start()
    sys.stdin.read()  # returns when the parent closes the pipe or ends
    os._exit(0)


if __name__ == "__main__":
    main()
