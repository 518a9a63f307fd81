#!/usr/bin/env python3
"""A time-stamp service for tests: answers HTTP/1.0 POSTs of RFC 3161 queries on 127.0.0.1 with
`openssl ts -reply`, run in DIR (which holds tsa.cnf and the authority's key and certificate); with
--tls behind a TLS server made with CERT and KEY (PEM files).

Usage: tsa_responder.py DIR [COUNT] [--tls CERT KEY] [--client-ca FILE] [--proxy] [--no-length] [--keep-open]
                        [--delay SECONDS] [--mark FILE] [--hold FILE]
Prints the service's port on the first line; with --proxy also the port of an HTTP CONNECT proxy in
front of it on the second line. Serves COUNT connections (default 1; with TLS, handshakes that fail
count too) and ends. A request path of the form /ts/NAME answers with the section NAME of tsa.cnf
(letters, digits and '_' only) instead of its default authority. Each request line and header block is appended to DIR/requests.log (with the
subject of the client's certificate when --client-ca asks for one), each CONNECT request line to
DIR/proxy.log. With --no-length the reply has no Content-Length header (it ends with the connection,
which the TLS server closes without close_notify). With --keep-open the service keeps each
connection open after its reply until the client hangs up (at most 120 seconds), as services that
keep connections alive do. With --delay it waits that long after logging a request before it
answers (a slow service: a client can be interrupted while it waits); with --mark it creates FILE
when a request has come in, before the delay; a slow service takes the next
request while it waits. With --hold it answers a request only once FILE exists (at most 120 seconds
after the request came in), so that a test decides when the service is done. Stops by itself after 30 seconds without a connection."""
import http.server
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

DIR = sys.argv[1]
COUNT = int(sys.argv[2]) if len(sys.argv) > 2 and not sys.argv[2].startswith("--") else 1


def option(name, count=1):
    if name not in sys.argv:
        return None
    at = sys.argv.index(name)
    return sys.argv[at + 1:at + 1 + count]


TLS = option("--tls", 2)
CLIENT_CA = (option("--client-ca") or [None])[0]
PROXY = "--proxy" in sys.argv
NO_LENGTH = "--no-length" in sys.argv
KEEP_OPEN = "--keep-open" in sys.argv
DELAY = float((option("--delay") or ["0"])[0])
MARK = (option("--mark") or [None])[0]
HOLD = (option("--hold") or [None])[0]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        peer = ""
        cert = self.connection.getpeercert() if CLIENT_CA else None
        if cert:
            peer = "Client: " + ",".join("%s=%s" % kv for rdn in cert.get("subject", ()) for kv in rdn) + "\n"
        with open(os.path.join(DIR, "requests.log"), "a") as log:
            log.write(self.requestline + "\n" + str(self.headers) + peer + "\n")
        if MARK:
            open(MARK, "a").close()
        if DELAY > 0:
            time.sleep(DELAY)
        if HOLD:
            for _ in range(2400):
                if os.path.exists(HOLD):
                    break
                time.sleep(0.05)
        # Per thread: a slow service answers requests side by side.
        query = os.path.join(DIR, "service-%d.tsq" % threading.get_ident())
        reply = os.path.join(DIR, "service-%d.tsr" % threading.get_ident())
        with open(query, "wb") as f:
            f.write(body)
        section = []
        parts = self.path.split("?")[0].rstrip("/").split("/")
        if len(parts) == 3 and parts[1] == "ts" and parts[2] and all(c.isalnum() or c == "_" for c in parts[2]):
            section = ["-section", parts[2]]
        done = subprocess.run(["openssl", "ts", "-reply", "-config", "tsa.cnf"] + section +
                              ["-queryfile", query, "-out", reply], cwd=DIR, capture_output=True)
        if done.returncode != 0:
            data = done.stderr
            self.send_response(500)
            self.send_header("Content-Type", "text/plain")
        else:
            with open(reply, "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
        if not NO_LENGTH:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        if KEEP_OPEN:
            self.wfile.flush()
            self.connection.settimeout(120)
            try:
                while self.connection.recv(4096):
                    pass
            except OSError:
                pass

    def log_message(self, *args):
        pass


def relay(src, dst):
    try:
        while True:
            data = src.recv(16384)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def tunnel(client):
    request = b""
    while b"\r\n\r\n" not in request:
        data = client.recv(4096)
        if not data:
            client.close()
            return
        request += data
    line = request.split(b"\r\n", 1)[0].decode("ascii", "replace")
    with open(os.path.join(DIR, "proxy.log"), "a") as log:
        log.write(line + "\n")
    parts = line.split()
    if len(parts) != 3 or parts[0] != "CONNECT":
        client.sendall(b"HTTP/1.0 405 Method Not Allowed\r\n\r\n")
        client.close()
        return
    host, port = parts[1].rsplit(":", 1)
    upstream = socket.create_connection(("127.0.0.1" if host == "localhost" else host, int(port)))
    client.sendall(b"HTTP/1.0 200 Connection established\r\n\r\n")
    back = threading.Thread(target=relay, args=(upstream, client), daemon=True)
    back.start()
    relay(client, upstream)
    back.join(30)
    client.close()
    upstream.close()


tunnels = []


def proxy_loop(listener):
    while True:
        client, _ = listener.accept()
        t = threading.Thread(target=tunnel, args=(client,), daemon=True)
        tunnels.append(t)
        t.start()


server = (http.server.ThreadingHTTPServer if DELAY > 0 else http.server.HTTPServer)(("127.0.0.1", 0), Handler)
if TLS:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(TLS[0], TLS[1])
    if CLIENT_CA:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(CLIENT_CA)
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.timeout = 30
print(server.server_address[1], flush=True)
if PROXY:
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print(listener.getsockname()[1], flush=True)
    threading.Thread(target=proxy_loop, args=(listener,), daemon=True).start()
for _ in range(COUNT):
    server.handle_request()
server.server_close()
# What the service answered may still be on its way through a tunnel.
for t in list(tunnels):
    t.join(30)
