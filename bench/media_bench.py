#!/usr/bin/env python3
"""A voicebox-style speech service for bench/media_bench.sh, on 127.0.0.1 only.

GET /health answers that the model is loaded; POST /generate answers at once
with the same clip (the file named on the command line); GET /stats gives the
number of generate calls and the time spent inside them (the service time).
The port, chosen by the system, is written to the file named second.

    media_bench.py <clip> <port file>
"""
import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

clip = open(sys.argv[1], "rb").read()
lock = threading.Lock()
stats = {"calls": 0, "serviceSeconds": 0.0}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as the product's HTTP client expects

    def setup(self):
        super().setup()
        # Headers and body leave in separate writes: without this, small-write
        # delays on loopback would dominate every call.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    def reply(self, body, ctype):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/health":
            self.reply(b'{"model_loaded":true,"model_size":"bench","gpu_type":"none","backend_type":"bench"}',
                       "application/json")
        elif self.path == "/stats":
            with lock:
                self.reply(json.dumps(stats).encode(), "application/json")
        else:
            self.send_error(404)

    def do_POST(self):
        start = time.perf_counter()
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        if self.path != "/generate":
            self.send_error(404)
            return
        self.reply(clip, "audio/mpeg")
        with lock:
            stats["calls"] += 1
            stats["serviceSeconds"] += time.perf_counter() - start


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[2], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
