#!/usr/bin/python3
"""Holds idle HTTP/2 connections for bench/h2_load.sh: opens COUNT connections to PORT (TLS with
ALPN h2 when --tls, else h2c by prior knowledge), makes one GET on each and reads its reply
whole, prints "ready N", then waits for its standard input to end. Before it closes them it
sends a PING on each and prints "alive N": the connections that still answered, so that a
server that closed idle connections meanwhile does not pass for a small one.
Usage: bench/h2_idle_client.py PORT COUNT [--tls]
"""
import select
import socket
import ssl
import sys
import time

import h2.config
import h2.connection
import h2.events


def wait_for(sock, conn, done, timeout=30):
    """Reads until done(event) for some event; whether that happened."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not (isinstance(sock, ssl.SSLSocket) and sock.pending()):
            if not select.select([sock], [], [], 1)[0]:
                continue
        data = sock.recv(65536)
        if not data:
            return False
        events = conn.receive_data(data)
        pending = conn.data_to_send()
        if pending:
            sock.sendall(pending)
        if any(done(e) for e in events):
            return True
    return False


def main():
    port, count, tls = int(sys.argv[1]), int(sys.argv[2]), "--tls" in sys.argv[3:]
    context = None
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["h2"])
    held = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        if context:
            sock = context.wrap_socket(sock, server_hostname="localhost")
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        conn.send_headers(1, [(":method", "GET"), (":path", "/"), (":authority", "localhost"),
                              (":scheme", "https" if tls else "http")], end_stream=True)
        sock.sendall(conn.data_to_send())
        if not wait_for(sock, conn, lambda e: isinstance(e, h2.events.StreamEnded)):
            print("a connection got no whole reply", flush=True)
            sys.exit(1)
        held.append((sock, conn))
    print("ready %d" % len(held), flush=True)
    sys.stdin.read()
    alive = 0
    for sock, conn in held:
        try:
            conn.ping(b"stillup?")
            sock.sendall(conn.data_to_send())
            alive += wait_for(sock, conn, lambda e: isinstance(e, h2.events.PingAckReceived), 10)
        except OSError:
            pass
        sock.close()
    print("alive %d" % alive, flush=True)


if __name__ == "__main__":
    main()
