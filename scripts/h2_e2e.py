#!/usr/bin/python3
"""HTTP/2 in the headless mode, tried with real clients: curl (over TLS, by prior knowledge and
by the h2c upgrade), nghttp's frames, Go's http.Client, Node's http2, Python's h2 driving frames
by hand, h2load beside the HTTP/1.1 port; each stream fault as each client meets it.

Usage: scripts/h2_e2e.py PROGRAM [--peer nginx]
With --peer nginx the checks that need no fault run against a one-worker nginx instead (h2 over
TLS and h2c by prior knowledge; nginx has no h2c upgrade), to tell a client's quirk from ours.
Prints one line per check (ok/FAIL) and the table of what each client made of each fault; exits
non-zero when any check failed.
"""
import concurrent.futures
import hashlib
import json
import os
import re
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

import h2.config
import h2.connection
import h2.events

import headless_e2e as base  # its Server, check and the program's reply text

check = base.check
BODY = base.INITIAL.encode("latin-1")
SCRIPTS = os.path.dirname(os.path.abspath(__file__))
PEER = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--peer" else None


def sha(data):
    return hashlib.sha256(data).hexdigest()


def run(args, timeout=60, **kw):
    """A client's run; a client that outlives the bound is killed and counts as exit -9."""
    try:
        return subprocess.run(args, capture_output=True, timeout=timeout, **kw)
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(args, -9, e.stdout or b"", e.stderr or b"")


class Ours:
    """The program with --http2, a plain port and a TLS port with a certificate made at start."""

    def __init__(self, folder, *args):
        self.cert = os.path.join(folder, "cert.pem")
        self.journal = os.path.join(folder, "journal-%d.jsonl" % time.monotonic_ns())
        self.tls_port = base.free_port()
        self.server = base.Server("--http2", "--tls-port", str(self.tls_port), "--tls-self-signed",
                                  "--tls-cert-out", self.cert, "--journal", self.journal, *args)
        self.tls_port = self.server.tls_port
        self.port = self.h1_port = self.server.port
        self.upgrade = True

    def journal_lines(self):
        if not os.path.exists(self.journal):
            return []
        with open(self.journal, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def stop(self):
        return self.server.stop()


class Nginx:
    """A one-worker nginx answering every request with the program's reply text, h2c by prior
    knowledge on one port, h2 over TLS on another, HTTP/1.1 on a third (nginx's h2c port speaks
    nothing else)."""

    def __init__(self, folder):
        self.cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", self.cert,
                        "-days", "2", "-subj", "/CN=localhost", "-addext",
                        "subjectAltName=DNS:localhost,IP:127.0.0.1"], check=True,
                       capture_output=True)
        self.port, self.tls_port, self.h1_port = base.free_port(), base.free_port(), base.free_port()
        self.journal, self.upgrade = None, False
        text = BODY.decode("latin-1").replace("\\", "\\\\").replace('"', '\\"')
        text = text.replace("\r", "\\r").replace("\n", "\\n")
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""%s worker_processes 1; daemon off; master_process off;
pid %s/nginx.pid; error_log %s/error.log warn; events { worker_connections 4096; }
http { access_log off; client_body_temp_path %s/body; proxy_temp_path %s/p;
  fastcgi_temp_path %s/f; uwsgi_temp_path %s/u; scgi_temp_path %s/s;
  default_type "text/html; charset=ISO-8859-1"; keepalive_requests 1000000000;
  server { listen 127.0.0.1:%d http2; listen 127.0.0.1:%d ssl http2; listen 127.0.0.1:%d;
    ssl_certificate %s; ssl_certificate_key %s; location / { return 200 "%s"; } } }
""" % ("user root root;" if os.getuid() == 0 else "", folder, folder, folder, folder, folder,
       folder, folder, self.port, self.tls_port, self.h1_port, self.cert, key, text))
        self.proc = subprocess.Popen(["nginx", "-p", folder, "-c", conf, "-e",
                                      os.path.join(folder, "error.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.tls_port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def curl(*args, timeout=30):
    """curl's exit code, its output, the -w line after the output and its error text."""
    got = run(["curl", "-sS", "--max-time", str(timeout), "-w", "\n%{http_version} %{http_code}"]
              + list(args), timeout=timeout + 30)
    out, _, written = got.stdout.rpartition(b"\n")
    return got.returncode, out, written.decode(), got.stderr.decode(errors="replace").strip()


def plain_checks(target, name):
    """The reply as each client receives it, and the frames that carry it."""
    tls = "https://localhost:%d" % target.tls_port
    plain = "http://127.0.0.1:%d" % target.port
    code, out, written, err = curl("--http2", "--cacert", target.cert, tls + "/tls")
    check("%s: curl --http2 over TLS (--cacert): HTTP/2, 200, the exact body" % name,
          code == 0 and written == "2 200" and out == BODY, "%s %r %r %s" % (code, written, out, err))
    code, out, written, err = curl("--http2-prior-knowledge", plain + "/prior")
    check("%s: curl --http2-prior-knowledge: HTTP/2, 200, the exact body" % name,
          code == 0 and written == "2 200" and out == BODY, "%s %r %r %s" % (code, written, out, err))
    if target.upgrade:
        code, out, written, err = curl("-v", "--http2", plain + "/upgrade")
        check("%s: curl --http2 in the clear (Upgrade: h2c): 101, then HTTP/2, 200, the exact body"
              % name, code == 0 and written == "2 200" and out == BODY
              and "< HTTP/1.1 101 Switching Protocols" in err,
              "%s %r %r %s" % (code, written, out, err[-600:]))
    for flag, url in (("--http1.1", "http://127.0.0.1:%d/h1" % target.h1_port),
                      ("--http1.1", tls + "/h1tls")):
        code, out, written, err = curl(flag, "--cacert", target.cert, url)
        check("%s: curl %s %s still gets HTTP/1.1" % (name, flag, url.split(":")[0]),
              code == 0 and written == "1.1 200" and out == BODY,
              "%s %r %r %s" % (code, written, out, err))

    # The frames: the server's SETTINGS (its stream limit), then HEADERS and DATA on stream 1.
    for url in (plain + "/frames", tls + "/frames"):
        got = run(["nghttp", "-nv", "--no-dep", url], timeout=60)
        text = got.stdout.decode(errors="replace")
        data = [int(n) for n in re.findall(r"recv DATA frame <length=(\d+), flags=0x0[01], "
                                           r"stream_id=1>", text)]
        check("%s: nghttp -nv %s: SETTINGS, HEADERS with :status 200, DATA of the body, END_STREAM"
              % (name, url.split(":")[0]),
              got.returncode == 0 and "recv SETTINGS frame" in text
              and "send HEADERS frame" in text and "recv (stream_id=1) :status: 200" in text
              and re.search(r"recv HEADERS frame <length=\d+, flags=0x0[45], stream_id=1>", text)
              and sum(data) == len(BODY)
              and re.search(r"recv DATA frame <length=\d+, flags=0x01, stream_id=1>", text),
              "exit %s %s" % (got.returncode, text[-1500:]))


def journal_checks(target, name, log):
    """The journal's lines and the log's of the plain checks' requests."""
    for path, end in (("/prior", ""), ("/tls", " https")):
        check("%s: the log line of %s says HTTP/2 and stream=1%s" % (name, path, end),
              re.search(r"^\S+ 127\.0\.0\.1 GET %s HTTP/2 200 %d \S+ms conn=\d+ req=1 stream=1%s$"
                        % (path, len(BODY), end), log, re.M) is not None, log[-1500:])
    lines = {l["target"]: l for l in target.journal_lines()}
    for path, scheme in (("/tls", "https"), ("/prior", "http")):
        line = lines.get(path, {})
        check("%s: the journal line of %s says HTTP/2, its stream and scheme %s" % (name, path, scheme),
              line.get("version") == "HTTP/2" and isinstance(line.get("stream"), int)
              and line.get("stream") % 2 == 1 and line.get("scheme") == scheme
              and line.get("status") == 200, repr(line))
    # The upgraded request came as HTTP/1.1, and the journal keeps the version it came with.
    line = lines.get("/upgrade", {})
    check("%s: the upgraded request: HTTP/1.1 as it came, answered on stream 1" % name,
          line.get("version") == "HTTP/1.1" and line.get("stream") == 1
          and line.get("status") == 200, repr(line))
    check("%s: an HTTP/1.1 request's journal line says HTTP/1.1" % name,
          lines.get("/h1", {}).get("version") == "HTTP/1.1", repr(lines.get("/h1")))


def option_checks(folder):
    """The options' reply over HTTP/2: status, headers, echo, the stream limit."""
    srv = Ours(folder, "--status", "201", "--header", "X-Test: 1", "--quiet")
    code, out, written, err = curl("-i", "--http2-prior-knowledge",
                                   "http://127.0.0.1:%d/" % srv.port)
    head = out.partition(b"\r\n\r\n")[0].decode().split("\r\n")
    check("--status and --header over HTTP/2: 201 and the header, named in lower case",
          code == 0 and head[0].rstrip() == "HTTP/2 201" and "x-test: 1" in head
          and out.endswith(b"\r\n\r\n" + BODY), repr(out))
    got = run(["nghttp", "-nv", "--no-dep", "http://127.0.0.1:%d/" % srv.port]).stdout.decode()
    check("the server's SETTINGS: MAX_CONCURRENT_STREAMS 100 by default",
          "[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100]" in got, got[:800])
    srv.stop()
    srv = Ours(folder, "--h2-max-streams", "7", "--quiet")
    got = run(["nghttp", "-nv", "--no-dep", "http://127.0.0.1:%d/" % srv.port]).stdout.decode()
    check("--h2-max-streams 7: MAX_CONCURRENT_STREAMS 7 in the server's SETTINGS",
          "[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):7]" in got, got[:800])
    srv.stop()
    srv = Ours(folder, "--echo", "--quiet")
    code, out, written, err = curl("--http2-prior-knowledge", "-d", "a=1&b=%C3%B5",
                                   "http://127.0.0.1:%d/e?q=2" % srv.port)
    try:
        echo = json.loads(out)
    except ValueError:
        echo = {}
    check("--echo over HTTP/2: the method, query, form and body as JSON",
          code == 0 and written == "2 200" and echo.get("method") == "POST"
          and echo.get("args") == {"q": "2"} and echo.get("form") == {"a": "1", "b": "\u00f5"}
          and echo.get("body") == "a=1&b=%C3%B5", repr(out[:600]))
    srv.stop()


class H2:
    """A client of Python's h2 over one socket: frames sent as asked, events kept in order."""

    def __init__(self, port, cert=None, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        if cert:
            context = ssl.create_default_context(cafile=cert)
            context.set_alpn_protocols(["h2"])
            self.sock = context.wrap_socket(self.sock, server_hostname="localhost")
        self.authority = "127.0.0.1:%d" % port
        self.scheme = "https" if cert else "http"
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.events, self.closed = [], False
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request(self, path, headers=(), method="GET", end=True):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(":method", method), (":path", path),
                                     (":scheme", self.scheme), (":authority", self.authority)]
                               + list(headers), end_stream=end)
        self.flush()
        return sid

    def pump(self, until, timeout):
        """Reads frames until until(events) holds, the connection ends or timeout seconds pass;
        whether until held."""
        deadline = time.monotonic() + timeout
        while not until(self.events):
            left = deadline - time.monotonic()
            if self.closed or left <= 0:
                return False
            if not (isinstance(self.sock, ssl.SSLSocket) and self.sock.pending()):
                if not select.select([self.sock], [], [], min(left, 0.5))[0]:
                    continue
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                self.closed = True
                continue
            for event in self.conn.receive_data(data):
                self.events.append(event)
                if isinstance(event, h2.events.DataReceived):
                    self.conn.acknowledge_received_data(event.flow_controlled_length,
                                                        event.stream_id)
            self.flush()
        return True

    def has(self, kind, sid=None):
        return any(isinstance(e, kind) and (sid is None or getattr(e, "stream_id", None) == sid)
                   for e in self.events)

    def index(self, kind, sid):
        for i, e in enumerate(self.events):
            if isinstance(e, kind) and e.stream_id == sid:
                return i
        return None

    def body(self, sid):
        return b"".join(e.data for e in self.events
                        if isinstance(e, h2.events.DataReceived) and e.stream_id == sid)

    def close(self):
        self.sock.close()


def ended(h, sid):
    return lambda events: h.has(h2.events.StreamEnded, sid) or h.has(h2.events.StreamReset, sid)


def frame_checks(srv):
    """Python's h2 driving frames where a client cannot be made to: two streams with one held,
    a stream stalled after its HEADERS, an upload that never gets a window."""
    # A wait on one stream does not hold another: stream 1 waits, stream 3 is answered first.
    for name, header in (("a delay (Quolen-Delay: 2500)", ("quolen-delay", "2500")),
                         ("a dribble (slow:100)", ("quolen-fault", "slow:100")),
                         ("a hang", ("quolen-fault", "hang"))):
        for cert in (None, srv.cert):
            h = H2(srv.tls_port if cert else srv.port, cert)
            held = h.request("/held", [header])
            free = h.request("/free")
            h.pump(ended(h, free), 30)
            free_end = h.index(h2.events.StreamEnded, free)
            done = header[1] == "hang" or h.pump(ended(h, held), 30)
            # A delay holds all of its reply, a dribble only its end, a hang all of it for ever.
            mark = h.index(h2.events.ResponseReceived if header[0] == "quolen-delay"
                           else h2.events.StreamEnded, held)
            check("%s on stream %d does not hold stream %d%s: its reply ends %s" % (
                      name, held, free, " over TLS" if cert else "",
                      "while the held one never comes" if header[1] == "hang" else
                      "before the held one's %s" % ("HEADERS" if header[0] == "quolen-delay"
                                                    else "end")),
                  free_end is not None and (mark is None or free_end < mark)
                  and (mark is not None) == (header[1] != "hang") and h.body(free) == BODY
                  and done and (header[1] == "hang" or h.body(held) == BODY),
                  "%r" % h.events)
            h.close()

    # stall: the HEADERS, no DATA; the connection still answers a PING and another stream.
    h = H2(srv.port)
    stalled = h.request("/stall", [("quolen-fault", "stall")])
    got_head = h.pump(lambda ev: h.has(h2.events.ResponseReceived, stalled), 30)
    h.conn.ping(b"quolen!!")
    h.flush()
    pinged = h.pump(lambda ev: h.has(h2.events.PingAckReceived), 30)
    other = h.request("/other")
    answered = h.pump(ended(h, other), 30)
    # Nothing for the stalled stream while the rest went on, nor within a second after.
    h.pump(lambda ev: False, 1)
    status = [dict(e.headers).get(b":status") for e in h.events
              if isinstance(e, h2.events.ResponseReceived) and e.stream_id == stalled]
    check("stall: HEADERS with :status 200, then no DATA; a PING and stream %d still answered"
          % other, got_head and status == [b"200"] and pinged and answered
          and not h.has(h2.events.DataReceived, stalled) and not h.closed
          and not h.has(h2.events.StreamEnded, stalled) and h.body(other) == BODY,
          "%r" % h.events)
    h.close()

    # no-window: an upload larger than every window; the server never opens the stream's.
    h = H2(srv.port)
    h.pump(lambda ev: h.has(h2.events.RemoteSettingsChanged), 30)
    size = max(65535, h.conn.remote_settings.initial_window_size) + 100000
    up = h.request("/upload", [("quolen-fault", "no-window"), ("content-length", str(size))],
                   method="POST", end=False)
    sent = 0
    deadline = time.monotonic() + 30
    while sent < size and time.monotonic() < deadline:
        room = min(h.conn.local_flow_control_window(up), h.conn.max_outbound_frame_size,
                   size - sent)
        if room > 0:
            h.conn.send_data(up, b"u" * room)
            h.flush()
            sent += room
        else:  # wait for a WINDOW_UPDATE that may come (for the connection) or never
            h.pump(lambda ev, n=len(h.events): len(ev) > n, 1)
            if h.conn.local_flow_control_window(up) == 0 and \
                    not any(isinstance(e, h2.events.WindowUpdated) for e in h.events[-1:]):
                break
    window = h.conn.local_flow_control_window(up)
    other = h.request("/small")
    answered = h.pump(ended(h, other), 30)
    h.pump(lambda ev: False, 1)
    updates = [e for e in h.events if isinstance(e, h2.events.WindowUpdated) and e.stream_id == up]
    # With no WINDOW_UPDATE for it, the stream's own window is what the server's SETTINGS gave it,
    # less what was sent: the upload must have stopped there, not at the connection's window.
    stream_window = h.conn.remote_settings.initial_window_size - sent
    check("no-window: a %d-byte upload stops at %d bytes with its stream's window at 0 (the "
          "connection's at %d), no WINDOW_UPDATE for the stream; stream %d answered meanwhile"
          % (size, sent, h.conn.outbound_flow_control_window, other),
          window == 0 and stream_window == 0 and 65535 <= sent < size and not updates
          and answered and h.body(other) == BODY and not h.has(h2.events.ResponseReceived, up),
          "window %d, stream window %d, sent %d, %r" % (window, stream_window, sent, h.events))
    h.close()


# What each client made of each fault, one short line per client and fault: filled by
# fault_table() and printed at the end, the source of the README's table.
OBSERVED = {}


def normalise(text):
    text = re.sub(r"\[?(127\.0\.0\.1|::1|localhost)\]?:\d+", "ADDR", text)
    text = re.sub(r"after \d+ milliseconds", "after N milliseconds", text)
    text = re.sub(r'(Get|Post) "[^"]*": ', "", text)
    return text.strip()


def outcome_curl(srv, fault, upload, wait):
    args = ["--http2", "--cacert", srv.cert, "-H", "Quolen-Fault: " + fault]
    if upload:
        args += ["--data-binary", "@" + upload]
    code, out, written, err = curl(*args, "https://localhost:%d/f" % srv.tls_port, timeout=wait)
    if code == 0:
        return "ok %s %d bytes" % (written, len(out))
    return "exit %d: %s" % (code, normalise(err.replace("curl: (%d) " % code, "")))


def outcome_nghttp(srv, fault, upload, wait):
    args = ["nghttp", "-nv", "--no-dep", "-t", str(wait), "-H", "quolen-fault: " + fault]
    if upload:
        args += ["-d", upload]
    got = run(args + ["http://127.0.0.1:%d/f" % srv.port], timeout=wait + 60)
    text = got.stdout.decode(errors="replace")
    frames = []
    for line in text.splitlines():
        m = re.search(r"(recv|send) (RST_STREAM|GOAWAY|DATA|HEADERS) frame <length=(\d+), flags=(0x..)", line)
        if m and not (m.group(1) == "send" and m.group(2) in ("DATA", "HEADERS")):
            frames.append("%s %s" % (m.group(1), m.group(2)) + (
                "(%s)" % m.group(3) if m.group(2) == "DATA" else ""))
        m = re.search(r"\((?:last_stream_id=(\d+), )?error_code=([A-Z_]+)", line)
        if m:
            frames[-1:] = [frames[-1] + " " + ("last=%s " % m.group(1) if m.group(1) else "")
                           + m.group(2)] if frames else []
    said = [l.strip() for l in text.splitlines() + got.stderr.decode(errors="replace").splitlines()
            if l.startswith("[ERROR]") or "Some requests were not processed" in l
            or l.startswith("[WARNING]")]
    return "exit %d; %s%s" % (got.returncode, ", ".join(frames) or "no frame",
                              ("; " + " / ".join(said)) if said else "")


def outcome_go(srv, fault, upload, wait, go_client):
    args = [go_client, "-ca", srv.cert, "-timeout", str(wait * 1000), "-H", "Quolen-Fault: " + fault]
    if upload:
        args += ["-body", str(os.path.getsize(upload))]
    got = run(args + ["https://localhost:%d/f" % srv.tls_port], timeout=wait + 60)
    line = got.stdout.decode(errors="replace").strip()
    return normalise(re.sub(r" [0-9a-f]{64}", "", line))


def outcome_node(srv, fault, upload, wait):
    args = ["node", os.path.join(SCRIPTS, "h2_e2e_client.js"), "https://localhost:%d/f" % srv.tls_port,
            "--ca", srv.cert, "--timeout", str(wait * 1000), "-H", "quolen-fault: " + fault]
    if upload:
        args += ["--body", str(os.path.getsize(upload))]
    got = run(args, timeout=wait + 60)
    lines = got.stdout.decode(errors="replace").splitlines()
    return normalise("; ".join(re.sub(r" [0-9a-f]{64}", "", l) for l in lines))


# (client, fault): the pattern the client's outcome must match, as observed against this server
# (curl 7.88, nghttp 1.52, Go 1.19, Node 18 to 20: Debian 12's and npm's). Upload: no-window
# POSTs 200 000 bytes; stall and no-window end by the client's time-out of 4 s.
NOT_PROCESSED = r"Some requests were not processed\. total=1, processed=0"
EXPECTED = {
    ("curl", "rst-stream"): r"exit 92: HTTP/2 stream 1 was not closed cleanly: INTERNAL_ERROR \(err 2\)",
    ("curl", "rst-stream:REFUSED_STREAM"): r"exit 56: Connection died, tried 5 times before giving up",
    ("curl", "goaway"): r"exit 16: Error in the HTTP2 framing layer",
    ("curl", "goaway:ENHANCE_YOUR_CALM"): r"exit 16: Error in the HTTP2 framing layer",
    ("curl", "stall"): r"exit 28: Operation timed out after N milliseconds with 0 out of 47 bytes "
                       r"received",
    ("curl", "no-window"): r"exit 28: Operation timed out after N milliseconds with 0 bytes received",
    # The reset meets curl in its read or, by timing, in its write.
    ("curl", "reset"): r"exit 56: Recv failure: Connection reset by peer|"
                       r"exit 55: Send failure: Connection reset by peer",
    ("curl", "close"): r"exit 18: HTTP/2 stream 1 was not closed cleanly before end of the "
                       r"underlying stream",
    ("curl", "truncate:20"): r"exit 92: HTTP/2 stream 1 was not closed cleanly: INTERNAL_ERROR "
                             r"\(err 2\)",
    ("curl", "garbage"): r"exit 52: Empty reply from server",
    ("curl", "slow:200"): r"ok 2 200 47 bytes",
    ("nghttp", "rst-stream"): r"exit 0; recv RST_STREAM INTERNAL_ERROR, send GOAWAY last=0 "
                              r"NO_ERROR; " + NOT_PROCESSED,
    ("nghttp", "rst-stream:REFUSED_STREAM"): r"exit 0; recv RST_STREAM REFUSED_STREAM, send GOAWAY "
                                             r"last=0 NO_ERROR; " + NOT_PROCESSED,
    # nghttp's own GOAWAY goes out when it is in time for the close (by timing).
    ("nghttp", "goaway"): r"exit 0; recv GOAWAY last=0 NO_ERROR(, send GOAWAY last=0 NO_ERROR)?; "
                          + NOT_PROCESSED,
    ("nghttp", "goaway:ENHANCE_YOUR_CALM"): r"exit 0; recv GOAWAY last=0 ENHANCE_YOUR_CALM"
                                            r"(, send GOAWAY last=0 NO_ERROR)?; " + NOT_PROCESSED,
    ("nghttp", "stall"): r"exit 0; recv HEADERS; \[ERROR\] Timeout / " + NOT_PROCESSED,
    ("nghttp", "no-window"): r"exit 0; no frame; \[ERROR\] Timeout / " + NOT_PROCESSED,
    ("nghttp", "reset"): r"exit 0; no frame; " + NOT_PROCESSED,
    ("nghttp", "close"): r"exit 0; no frame; " + NOT_PROCESSED,
    ("nghttp", "truncate:20"): r"exit 0; recv HEADERS, recv DATA\(20\), recv RST_STREAM "
                               r"INTERNAL_ERROR, send GOAWAY last=0 NO_ERROR; " + NOT_PROCESSED,
    # The DATA frame on stream 0 is a connection error to nghttp2: its GOAWAY (PROTOCOL_ERROR)
    # gets out only when it comes before the server's close.
    ("nghttp", "garbage"): r"exit 0; (no frame|send GOAWAY last=0 PROTOCOL_ERROR); " + NOT_PROCESSED,
    # The dribble: several DATA frames that make up the 47 bytes, the last with END_STREAM.
    ("nghttp", "slow:200"): r"exit 0; recv HEADERS(, recv DATA\(\d+\)){2,}, send GOAWAY last=0 "
                            r"NO_ERROR",
    ("go", "rst-stream"): r"error stream error: stream ID 1; INTERNAL_ERROR; received from peer "
                          r"conns=1",
    # REFUSED_STREAM and an unprocessed stream are sent again: with backoff after a refusal, at
    # once and without end after a GOAWAY (every attempt here asks for the fault again).
    ("go", "rst-stream:REFUSED_STREAM"): r"error context deadline exceeded \(Client\.Timeout "
                                         r"exceeded while awaiting headers\) conns=[2-6]",
    ("go", "goaway"): r"error .*\(Client\.Timeout exceeded while awaiting headers\) conns=\d{2,}",
    ("go", "goaway:ENHANCE_YOUR_CALM"): r"error .*\(Client\.Timeout exceeded while awaiting "
                                        r"headers\) conns=\d{2,}",
    ("go", "stall"): r"error context deadline exceeded \(Client\.Timeout or context cancellation "
                     r"while reading body\) conns=1",
    ("go", "no-window"): r"error context deadline exceeded \(Client\.Timeout exceeded while "
                         r"awaiting headers\) conns=1",
    # Over TLS the reset is now and then taken for the end of the stream.
    ("go", "reset"): r"error (read tcp ADDR->ADDR: read: connection reset by peer|unexpected EOF) "
                     r"conns=1",
    ("go", "close"): r"error unexpected EOF conns=1",
    ("go", "truncate:20"): r"error stream error: stream ID 1; INTERNAL_ERROR; received from peer "
                           r"conns=1",
    ("go", "garbage"): r"error connection error: PROTOCOL_ERROR conns=1",
    ("go", "slow:200"): r"ok HTTP/2\.0 200 47 conns=1",
    ("node", "rst-stream"): r"error ERR_HTTP2_STREAM_ERROR: Stream closed with error code "
                            r"NGHTTP2_INTERNAL_ERROR",
    ("node", "rst-stream:REFUSED_STREAM"): r"error ERR_HTTP2_STREAM_ERROR: Stream closed with error "
                                           r"code NGHTTP2_REFUSED_STREAM",
    ("node", "goaway"): r"goaway 0 0; error ERR_HTTP2_STREAM_ERROR: Stream closed with error code "
                        r"NGHTTP2_REFUSED_STREAM",
    ("node", "goaway:ENHANCE_YOUR_CALM"): r"goaway 11 0; (?=.*error ERR_HTTP2_SESSION_ERROR: Session "
                                          r"closed with error code 11).*",
    ("node", "stall"): r"error TIMEOUT: no whole reply within 4000 ms \(status 200\)",
    ("node", "no-window"): r"error TIMEOUT: no whole reply within 4000 ms",
    # The session's error and the stream's, in either order.
    ("node", "reset"): r"(?=.*session-error ECONNRESET: read ECONNRESET)"
                       r"(?=(.*; )?error ECONNRESET: read ECONNRESET).*|"
                       r"no-error ended without a response, rstCode 8",
    ("node", "close"): r"no-error ended without a response, rstCode 8",
    ("node", "truncate:20"): r"error ERR_HTTP2_STREAM_ERROR: Stream closed with error code "
                             r"NGHTTP2_INTERNAL_ERROR",
    ("node", "garbage"): r"no-error ended without a response, rstCode 8",
    ("node", "slow:200"): r"ok 200 47",
}


# The client's time-out, in seconds, where its outcome is the time-out (what never comes is
# waited for this long); every other run has 30 s to finish, however loaded the machine.
SHORT_WAIT = 4


def ends_by_timeout(client, fault):
    return fault in ("stall", "no-window") or (
        client == "go" and fault.startswith(("goaway", "rst-stream:REFUSED_STREAM")))


def fault_table(srv, folder, go_client):
    upload = os.path.join(folder, "upload.bin")
    with open(upload, "wb") as f:
        f.write(b"u" * 200000)
    faults = ["rst-stream", "rst-stream:REFUSED_STREAM", "goaway", "goaway:ENHANCE_YOUR_CALM",
              "stall", "no-window", "reset", "close", "truncate:20", "garbage", "slow:200"]
    clients = {"curl": outcome_curl, "nghttp": outcome_nghttp, "node": outcome_node}
    if go_client:
        clients["go"] = lambda s, f, u, w: outcome_go(s, f, u, w, go_client)
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        for fault in faults:
            for client, how in clients.items():
                jobs[client, fault] = pool.submit(how, srv, fault,
                                                  upload if fault == "no-window" else None,
                                                  SHORT_WAIT if ends_by_timeout(client, fault)
                                                  else 30)
    for (client, fault), job in jobs.items():
        OBSERVED[client, fault] = job.result()
    for (client, fault), seen in sorted(OBSERVED.items()):
        want = EXPECTED.get((client, fault))
        check("%s under %s: %s" % (client, fault, seen),
              want is not None and re.fullmatch(want, seen) is not None,
              "expected %r" % want)


def go_retries(folder, go_client):
    """Go's Transport sends a request again on a new connection after a GOAWAY that left it
    unprocessed, and after REFUSED_STREAM; every request then succeeds."""
    srv = Ours(folder, "--fault", "goaway", "--fault", "rst-stream:REFUSED_STREAM",
               "--fault-rate", "0.4", "--seed", "5", "--quiet")
    got = run([go_client, "-ca", srv.cert, "-n", "12", "-timeout", "60000",
               "https://localhost:%d/g" % srv.tls_port], timeout=120)
    srv.stop()
    lines = got.stdout.decode().splitlines()
    journal = srv.journal_lines()
    faulted = [l for l in journal if l.get("fault")]
    kinds = sorted(set(l["fault"] for l in faulted))
    retried = sum(int(l.rpartition("conns=")[2]) - 1 for l in lines if "conns=" in l)
    check("Go under goaway and rst-stream:REFUSED_STREAM (rate 0.4): 12 of 12 ok over HTTP/2, "
          "%d faulted requests (%s), %d sent again" % (len(faulted), ", ".join(kinds), retried),
          len(lines) == 12 and all(l.startswith("ok HTTP/2.0 200 %d " % len(BODY)) for l in lines)
          and len(faulted) >= 2 and len(journal) == 12 + len(faulted),
          "%r %r" % (lines, [(l.get("connection"), l.get("stream"), l.get("fault")) for l in journal]))
    # The requests come one after the other, so the journal's order is theirs: the attempt after
    # a GOAWAY is on a new connection, the one after REFUSED_STREAM on the same.
    after = [(l["fault"].partition(":")[0], l["connection"] != n["connection"])
             for l, n in zip(journal, journal[1:]) if l.get("fault")]
    check("Go sends a request again after GOAWAY on a new connection (%d times), after "
          "REFUSED_STREAM on the same one (%d times)"
          % (sum(k == "goaway" for k, _ in after), sum(k == "rst-stream" for k, _ in after)),
          len(after) == len(faulted) and {k for k, _ in after} == {"goaway", "rst-stream"}
          and all(new == (k == "goaway") for k, new in after), repr(after))
    OBSERVED["go", "goaway/REFUSED_STREAM, rate 0.4"] = "%d of 12 ok, %d sent again" % (
        sum(l.startswith("ok") for l in lines), retried)


def load_checks(srv, name):
    """h2load beside the HTTP/1.1 port, which keeps serving meanwhile."""
    for url in ("http://127.0.0.1:%d/load" % srv.port, "https://localhost:%d/load" % srv.tls_port):
        stop = threading.Event()
        h1 = []

        def h1_loop():
            while not stop.is_set():
                start = time.monotonic()
                code, out, written, err = curl("--http1.1", "http://127.0.0.1:%d/h1" % srv.h1_port)
                h1.append((start, time.monotonic(), code == 0 and written == "1.1 200"
                           and out == BODY))

        looper = threading.Thread(target=h1_loop)
        looper.start()
        began = time.monotonic()
        got = run(["h2load", "-n", "20000", "-c", "10", "-m", "10", url], timeout=240)
        finished = time.monotonic()
        stop.set()
        looper.join()
        text = got.stdout.decode(errors="replace")
        # Requests whose time overlapped the load's (curl's start-up can outlast a quick load).
        during = [ok for s, e, ok in h1 if s < finished and e > began]
        check("%s: h2load -n 20000 -c 10 -m 10 %s: 20000 succeeded, 0 failed, 0 errored, all 2xx"
              % (name, url.split(":")[0]),
              got.returncode == 0 and "20000 succeeded, 0 failed, 0 errored" in text
              and "status codes: 20000 2xx" in text, text[-800:])
        check("%s: the HTTP/1.1 port served during the load: %d of %d curl requests exact"
              % (name, sum(during), len(during)), len(during) >= 1 and all(ok for s, e, ok in h1),
              repr(h1[:5]))


def section(how, *args):
    """Runs one group of checks; one that breaks off (a refused connection, a client that
    printed nothing) is a failed check with its reason, and the other groups still run."""
    try:
        how(*args)
    except Exception as e:  # noqa: BLE001 (any breakage of a group is its failure)
        check("%s ran to its end" % how.__name__, False, "%s: %s" % (type(e).__name__, e))


def main():
    with tempfile.TemporaryDirectory() as folder:
        if PEER == "nginx":
            target = Nginx(folder)
            section(plain_checks, target, "nginx")
            section(load_checks, target, "nginx")
            target.stop()
        else:
            go = run(["go", "build", "-o", os.path.join(folder, "h2_client_go"),
                      os.path.join(SCRIPTS, "h2_e2e_client.go")], timeout=300,
                     env=dict(os.environ, GOCACHE=os.path.join(folder, "gocache"),
                              GO111MODULE="off"))
            check("the Go HTTP/2 client builds", go.returncode == 0, go.stderr.decode()[-400:])
            go_client = os.path.join(folder, "h2_client_go") if go.returncode == 0 else None
            srv = Ours(folder)
            section(plain_checks, srv, "ours")
            if go_client:
                got = run([go_client, "-ca", srv.cert, "-n", "3",
                           "https://localhost:%d/go" % srv.tls_port])
                lines = got.stdout.decode().splitlines()
                check("Go http.Client over TLS (ALPN h2): 3 requests, HTTP/2.0, 200, the exact "
                      "body, one connection", lines == ["ok HTTP/2.0 200 %d %s conns=1"
                                                        % (len(BODY), sha(BODY))] * 3, repr(lines))
            for url in ("https://localhost:%d/node" % srv.tls_port,
                        "http://127.0.0.1:%d/node" % srv.port):
                got = run(["node", os.path.join(SCRIPTS, "h2_e2e_client.js"), url, "--ca",
                           srv.cert, "-n", "3"])
                lines = got.stdout.decode().splitlines()
                check("Node http2 %s: 3 requests on one session, 200, the exact body"
                      % url.split(":")[0],
                      lines == ["ok 200 %d %s" % (len(BODY), sha(BODY))] * 3, repr(lines))
            code, _, out, err = srv.stop()
            check("ours: SIGTERM after the HTTP/2 clients ends the server with exit 0",
                  code == 0, "exit %s, stderr %r" % (code, err[-400:]))
            section(journal_checks, srv, "ours", out)
            section(option_checks, folder)
            srv = Ours(folder, "--allow-control", "--quiet")
            section(frame_checks, srv)
            section(fault_table, srv, folder, go_client)
            section(load_checks, srv, "ours")
            srv.stop()
            if go_client:
                section(go_retries, folder, go_client)
    print("\nWhat each client made of each fault:")
    for (client, fault), seen in sorted(OBSERVED.items()):
        print("  %-7s %-28s %s" % (client, fault, seen))
    failures = base.failures
    print("h2: %d checks failed" % len(failures) if failures else "h2: every check passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
