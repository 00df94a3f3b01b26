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
  /redirect-scheme/<s>  302 to <s>://127.0.0.1/x
  /drip           200 with a length of 1 MB, then 1 byte every 200 ms until the client leaves
  /endless        200 without a length, 64 KiB pieces until the client leaves
  /endless-status/<s>   status s without a length, 1 byte every 50 ms until the client leaves
  /silent         reads the request and answers nothing until the client leaves
  /headers        200 with the request's headers as body
  /file/<path>    200 with the content of <path> (benchmarks), sent with sendfile
"""
import argparse
import http.server
import os
import socket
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
        elif path == "/drip":
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 20))
            self.end_headers()
            self.trickle(b"d", 0.2)
        elif path == "/endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.trickle(b"e" * 65536, 0)
        elif path.startswith("/endless-status/"):
            self.send_response(int(path[len("/endless-status/"):]))
            self.send_header("Connection", "close")
            self.end_headers()
            self.trickle(b"s", 0.05)
        elif path == "/silent":
            self.trickle(b"", 0.05)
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
        elif path.startswith("/redirect-scheme/"):
            scheme = path[len("/redirect-scheme/"):]
            self.reply(302, b"", [("Location", scheme + "://127.0.0.1/x")])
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


    def trickle(self, piece, pause):
        """Writes piece every pause seconds until the client leaves (or the server's lifetime
        ends); an empty piece only watches for the client to leave."""
        self.close_connection = True
        try:
            while True:
                if piece:
                    self.wfile.write(piece)
                    self.wfile.flush()
                else:
                    try:
                        if self.connection.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                            return
                    except BlockingIOError:
                        pass
                if pause:
                    time.sleep(pause)
        except OSError:
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that leaves in the middle (a test's transfer ended by its limits) is normal.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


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
