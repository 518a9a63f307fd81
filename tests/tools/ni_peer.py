#!/usr/bin/env python3
"""Loopback peers for the network interface tests, written from the wire formats alone.

Usage: ni_peer.py MODE [ARG]
  echo-framed        read length-framed messages and send each back framed, until the client closes
  router-pong        read one framed NI_ROUTE packet, print it as hex on stderr, answer NI_PONG,
                     then echo raw bytes
  router-rterr RC    read one framed NI_ROUTE packet, answer NI_RTERR with return code RC and an
                     error record, then close
  router-data        read one framed NI_ROUTE packet, answer with ordinary framed data, then close
  router-ping        answer NI_ROUTE with NI_PING first, expect the client's NI_PONG, then NI_PONG

The peer listens on 127.0.0.1 at a port the system chooses, prints the port on the first line of
standard output and serves one connection. It gives up after 20 seconds of silence.
"""
import socket
import struct
import sys


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            return None
        data += piece
    return data


def recv_framed(conn):
    head = recv_exact(conn, 4)
    if head is None:
        return None
    (length,) = struct.unpack(">I", head)
    return recv_exact(conn, length)


def send_framed(conn, data):
    conn.sendall(struct.pack(">I", len(data)) + data)


def err_record(rc, text):
    fields = ["*ERR*", "1", text, str(rc), "NI (network interface)", "754", "40", "nirouter", "1",
              "route refused by test router", "Thu Dec 17 12:00:00 2026", "", "0", "", "1", "", "", "", "", "",
              "*ERR*"]
    return b"".join(f.encode("ascii") + b"\0" for f in fields)


def main():
    mode = sys.argv[1]
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(20)
    print(srv.getsockname()[1], flush=True)
    conn, _ = srv.accept()
    conn.settimeout(20)
    if mode == "echo-framed":
        while True:
            msg = recv_framed(conn)
            if msg is None:
                break
            send_framed(conn, msg)
    elif mode.startswith("router"):
        packet = recv_framed(conn)
        sys.stderr.write(packet.hex() + "\n")
        if mode == "router-pong":
            send_framed(conn, b"NI_PONG\0")
            while True:
                data = conn.recv(4096)
                if not data:
                    break
                conn.sendall(data)
        elif mode == "router-ping":
            send_framed(conn, b"NI_PING\0")
            answer = recv_framed(conn)
            if answer == b"NI_PONG\0":
                send_framed(conn, b"NI_PONG\0")
                data = conn.recv(4096)
                if data:
                    conn.sendall(data)
        elif mode == "router-rterr":
            rc = int(sys.argv[2])
            text = err_record(rc, "route permission denied")
            body = struct.pack(">8sBBBBiI", b"NI_RTERR", 0, 40, 0, 0, rc, len(text)) + text + b"\0\0\0\0"
            send_framed(conn, body)
        elif mode == "router-version":
            # A version request first; its answer is logged, then the route is confirmed.
            send_framed(conn, struct.pack(">8sBBBBiI", b"NI_RTERR", 0, 40, 1, 0, -13, 0) + b"\0\0\0\0")
            sys.stderr.write(recv_framed(conn).hex() + "\n")
            send_framed(conn, b"NI_PONG\0")
            data = conn.recv(4096)
            if data:
                conn.sendall(data)
        elif mode == "router-data":
            send_framed(conn, b"hello from somewhere else")
    conn.close()
    srv.close()


if __name__ == "__main__":
    main()
