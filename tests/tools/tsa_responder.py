#!/usr/bin/env python3
"""A time-stamp service for tests: answers HTTP/1.0 POSTs of RFC 3161 queries on
127.0.0.1 with `openssl ts -reply`, run in the given directory (which holds
tsa.cnf and the authority's key and certificate).

Usage: tsa_responder.py DIR [COUNT]
Prints the port on the first line, serves COUNT requests (default 1) and ends;
each request line and header block is appended to DIR/requests.log. Stops by
itself after 30 seconds without a request."""
import http.server
import os
import subprocess
import sys

DIR = sys.argv[1]
COUNT = int(sys.argv[2]) if len(sys.argv) > 2 else 1


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with open(os.path.join(DIR, "requests.log"), "a") as log:
            log.write(self.requestline + "\n" + str(self.headers) + "\n")
        query = os.path.join(DIR, "http.tsq")
        reply = os.path.join(DIR, "http.tsr")
        with open(query, "wb") as f:
            f.write(body)
        done = subprocess.run(["openssl", "ts", "-reply", "-config", "tsa.cnf", "-queryfile", query,
                               "-out", reply], cwd=DIR, capture_output=True)
        if done.returncode != 0:
            data = done.stderr
            self.send_response(500)
            self.send_header("Content-Type", "text/plain")
        else:
            with open(reply, "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
server.timeout = 30
print(server.server_address[1], flush=True)
for _ in range(COUNT):
    server.handle_request()
server.server_close()
