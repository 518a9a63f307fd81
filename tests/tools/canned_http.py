#!/usr/bin/env python3
"""A test peer that answers each HTTP request on 127.0.0.1 with fixed bytes.

Usage: canned_http.py REPLY_FILE...
Prints the port on the first line; for each reply file in turn it accepts one
connection, reads the request (header and Content-Length body), sends the
file's bytes unchanged and closes. Stops by itself after 30 seconds without a
connection."""
import socket
import sys

srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(4)
srv.settimeout(30)
print(srv.getsockname()[1], flush=True)
for name in sys.argv[1:]:
    try:
        conn, _ = srv.accept()
    except socket.timeout:
        break
    conn.settimeout(30)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(body) < length:
        chunk = conn.recv(4096)
        if not chunk:
            break
        body += chunk
    with open(name, "rb") as f:
        try:
            conn.sendall(f.read())
        except OSError:
            pass  # the client refused the reply before its end and hung up
    conn.close()
srv.close()
