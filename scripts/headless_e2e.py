#!/usr/bin/env python3
"""The program without its window, tried as a CI job would use it: no display, real clients.

Usage: scripts/headless_e2e.py PROGRAM
Prints one line per check (ok/FAIL) and exits non-zero when any check failed.
"""
import http.client
import json
import os
import re
import resource
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

PROGRAM = sys.argv[1]
INITIAL = open(os.path.join(os.path.dirname(__file__), "..", "src", "app", "quolenlogic.h"),
               encoding="utf-8").read()
INITIAL = re.search(r'InitialReplyLine =\s*u"([^"]*)"', INITIAL).group(1) + "\r\n"
failures = []


def check(name, ok, detail=""):
    print(("ok    " if ok else "FAIL  ") + name + ("" if ok else "  " + detail), flush=True)
    if not ok:
        failures.append(name)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def exact_reply(body, status="200 OK", extra=()):
    head = ["HTTP/1.1 " + status, "Connection: close",
            "Content-Type: text/html; charset=ISO-8859-1",
            "Content-Length: %d" % len(body)] + list(extra)
    return ("\r\n".join(head) + "\r\n\r\n").encode("ascii") + body


def ask(port, request, host="127.0.0.1", family=socket.AF_INET, timeout=10, half_close=False):
    """Sends raw bytes, reads until the server closes; the bytes and whether it closed cleanly.
    With half_close the client ends its sending side after the request."""
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect((host, port))
        s.sendall(request)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return data, True
                data += chunk
        except (ConnectionResetError, socket.timeout):
            return data, False


def still_open(sock):
    """Whether the server has neither closed nor reset a connection that sent nothing."""
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


class Server:
    def __init__(self, *args, port=None):
        # A port chosen here can be taken before the server binds it; only that failure is
        # retried, on another port. Any other failure to start is a failed check with the
        # server's own words.
        # A --tls-port the caller chose is drawn anew with each retry too (the one taken may be
        # it); the port used is self.tls_port.
        args = list(args)
        tls_at = args.index("--tls-port") + 1 if "--tls-port" in args else None
        self.tls_port = int(args[tls_at]) if tls_at is not None else None
        for attempt in range(5):
            self.port = port or free_port()
            if attempt > 0 and tls_at is not None:
                self.tls_port = free_port()
                args[tls_at] = str(self.tls_port)
            self.proc = subprocess.Popen([PROGRAM, "--headless", "--port", str(self.port)] + args,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         env={k: v for k, v in os.environ.items() if k != "DISPLAY"})
            if "--quiet" in args:
                self.first_line = ""
                started = self.wait_listening()
            else:
                self.first_line = self.proc.stdout.readline().decode()
                started = self.first_line != ""
            self.ended = None
            if started:
                return
            if self.proc.poll() is None:
                self.proc.kill()
            out, err = self.proc.communicate()
            self.ended = (out.decode(), err.decode())
            if port is None and self.proc.returncode == 1 and "already in use" in err.decode():
                continue
            break
        check("the server started on port %d" % self.port, False,
              "exit %s, stderr %r" % (self.proc.returncode, err.decode()[-400:]))

    def wait_listening(self):
        """Whether the server answers a connection before it ends or 10 s pass."""
        for _ in range(200):
            if self.proc.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def stop(self, timeout=10):
        start = time.monotonic()
        if self.ended is not None:  # never started; already said
            return (self.proc.returncode, 0.0) + self.ended
        if self.proc.poll() is not None and self.proc.returncode != 0:
            # Ended by itself: say so, whatever the caller checks next.
            check("the server on port %d ran until it was stopped" % self.port, False,
                  "exit %s" % self.proc.returncode)
        self.proc.send_signal(signal.SIGTERM)
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        return self.proc.returncode, time.monotonic() - start, out.decode(), err.decode()

def ask_tls(port, request, context, host="127.0.0.1", server_name="localhost", timeout=10,
            half_close=False):
    """As ask, over TLS: the bytes, whether the server ended with its closing alert, and the
    protocol version. With half_close the client ends its TCP sending after the request."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as raw:
        raw.settimeout(timeout)
        raw.connect((host, port))
        with context.wrap_socket(raw, server_hostname=server_name) as s:
            s.sendall(request)
            if half_close:
                # The socket's own shutdown: the TLS socket's would drop its session.
                socket.socket.shutdown(s, socket.SHUT_WR)
            data = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        return data, True, s.version()
                    data += chunk
            except (OSError, ssl.SSLError):
                return data, False, s.version()


def tls_checks(body, folder):
    """HTTPS beside the plain port: real clients, the log, bad input, bad arguments."""
    cert = os.path.join(folder, "cert.pem")
    tls_port = free_port()
    srv = Server("--tls-port", str(tls_port), "--tls-self-signed", "--tls-cert-out", cert)
    tls_port = srv.tls_port
    check("TLS: the listening line names the https bindings",
          srv.first_line == "Listening on 0.0.0.0:%d [::]:%d, https on 0.0.0.0:%d [::]:%d\n"
          % (srv.port, srv.port, tls_port, tls_port), repr(srv.first_line))
    trusted = ssl.create_default_context(cafile=cert)
    for host in ("127.0.0.1", "::1"):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            context = ssl.create_default_context(cafile=cert)
            context.minimum_version = context.maximum_version = version
            got, clean, used = ask_tls(tls_port, b"GET /s HTTP/1.1\r\nHost: a\r\n\r\n", context,
                                       host)
            check("Python ssl %s over %s: the exact reply, then the closing alert"
                  % (version.name, host),
                  got == exact_reply(body) and clean and used == version.name.replace("_", "."),
                  "%r %s %s" % (got, clean, used))
    curl = subprocess.run(["curl", "-s", "-i", "--cacert", cert, "https://localhost:%d/c" % tls_port],
                          capture_output=True)
    check("curl --cacert (the --tls-cert-out file): the exact reply",
          curl.returncode == 0 and curl.stdout == exact_reply(body),
          "%s %r" % (curl.returncode, curl.stdout[:200]))
    curl = subprocess.run(["curl", "-s", "-g", "--cacert", cert, "https://[::1]:%d/" % tls_port],
                          capture_output=True)
    check("curl over https://[::1]", curl.returncode == 0 and curl.stdout == body,
          "%s %r" % (curl.returncode, curl.stdout[:200]))
    curl = subprocess.run(["curl", "-s", "https://localhost:%d/" % tls_port], capture_output=True)
    check("curl without the certificate refuses it", curl.returncode == 60, str(curl.returncode))
    for flag in ("-tls1_2", "-tls1_3"):
        run = subprocess.run(["openssl", "s_client", flag, "-connect", "127.0.0.1:%d" % tls_port,
                              "-servername", "localhost", "-CAfile", cert, "-verify_return_error",
                              "-brief", "-ign_eof"],
                             input=b"GET /o HTTP/1.0\r\n\r\n", capture_output=True, timeout=20)
        want = "TLSv1.2" if flag == "-tls1_2" else "TLSv1.3"
        check("openssl s_client %s: verified, the exact reply" % flag,
              run.returncode == 0 and run.stdout == exact_reply(body)
              and ("Protocol version: " + want).encode() in run.stderr
              and b"Verification: OK" in run.stderr,
              "%s %r %r" % (run.returncode, run.stdout[:200], run.stderr[-300:]))
    wget = subprocess.run(["wget", "-q", "-O", "-", "--ca-certificate=" + cert,
                           "https://localhost:%d/w" % tls_port], capture_output=True, timeout=30)
    check("wget --ca-certificate: the text", wget.returncode == 0 and wget.stdout == body,
          "%s %r" % (wget.returncode, wget.stdout[:200]))
    profile = os.path.join(folder, "chromium")
    try:
        chromium = subprocess.run(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--no-first-run", "--disable-extensions", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-default-apps",
             "--ignore-certificate-errors", "--user-data-dir=" + profile, "--dump-dom",
             "https://127.0.0.1:%d/" % tls_port], capture_output=True, timeout=120)
        dom = chromium.stdout.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        dom = "(timed out)"
    first_line = INITIAL.split("\r\n")[0]
    check("Chromium headless --dump-dom over https shows the text",
          ("<body>" + first_line) in dom, dom[:200])

    # ab over https and over the plain port at the same time: no failure on either.
    runs = [subprocess.Popen(["ab", "-q", "-n", "2000", "-c", "10", url], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
            for url in ("https://127.0.0.1:%d/ab-tls" % tls_port,
                        "http://127.0.0.1:%d/ab-plain" % srv.port)]
    for name, run in zip(("https", "the plain port"), runs):
        out, err = run.communicate(timeout=240)
        check("ab -n 2000 -c 10 over %s, both at once: 0 failures" % name,
              run.returncode == 0 and re.search(r"Failed requests:\s+0\b", out) is not None
              and re.search(r"Complete requests:\s+2000\b", out) is not None,
              (out or err)[-400:])

    # Bad input on the TLS port ends that connection only, with one line on stderr.
    got, clean = ask(tls_port, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
    check("plain HTTP to the TLS port gets no HTTP reply", not got.startswith(b"HTTP"), repr(got))
    got, clean = ask(srv.port, b"GET /after HTTP/1.0\r\n\r\n")
    check("the plain port serves after it", got == exact_reply(body) and clean, repr(got))
    # Without --read-timeout a handshake that never comes still ends.
    stalled = socket.create_connection(("127.0.0.1", tls_port))
    stalled.settimeout(60)
    start = time.monotonic()
    try:
        ended = stalled.recv(100) == b""
    except OSError:
        ended = True
    took = time.monotonic() - start
    stalled.close()
    check("a TLS client that never sends its hello is dropped after about 10 s",
          ended and 9 <= took < 30, "ended %s after %.1f s" % (ended, took))
    code, _, out, err = srv.stop()
    lines = out.splitlines()[1:]
    tls_lines = [l for l in lines if " GET /ab-tls HTTP/1.0 200 " in l]
    plain_lines = [l for l in lines if " GET /ab-plain HTTP/1.0 200 " in l]
    check("log lines of TLS requests say https, the others do not",
          len(tls_lines) == 2000 and all(re.search(r"ms conn=\d+ req=1 https$", l) for l in tls_lines)
          and len(plain_lines) == 2000 and not any(l.endswith("https") for l in plain_lines),
          "%d tls, %d plain; %r %r" % (len(tls_lines), len(plain_lines), tls_lines[:1],
                                       plain_lines[:1]))
    failed = [l for l in err.splitlines() if "TLS handshake failed" in l]
    check("a failed handshake is one line on stderr",
          any(re.search(r"Z 127\.0\.0\.1 TLS handshake failed: http request; connection closed$",
                        l) for l in failed), repr(err[-600:]))
    check("a handshake that never came is one line on stderr",
          any(l.endswith(" 127.0.0.1 TLS handshake failed: Read timed out.; connection closed")
              for l in failed), repr(err[-600:]))

    # A certificate and key of one's own, from files.
    key = os.path.join(folder, "key.pem")
    own = os.path.join(folder, "own.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", own, "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"],
                   check=True, capture_output=True)
    tls_port = free_port()
    srv = Server("--tls-port", str(tls_port), "--tls-cert", own, "--tls-key", key, "--quiet")
    tls_port = srv.tls_port
    curl = subprocess.run(["curl", "-s", "--cacert", own, "https://localhost:%d/" % tls_port],
                          capture_output=True)
    check("--tls-cert and --tls-key: curl trusts the given certificate",
          curl.returncode == 0 and curl.stdout == body, "%s %r" % (curl.returncode, curl.stdout))
    srv.stop()

    # The test double over TLS: the journal and the echo name the scheme, and a dribbled reply
    # still arrives whole, encrypted piece by piece.
    journal = os.path.join(folder, "tls-journal")
    tls_port = free_port()
    srv = Server("--tls-port", str(tls_port), "--tls-self-signed", "--tls-cert-out", cert,
                 "--echo", "--allow-control", "--journal", journal, "--quiet")
    tls_port = srv.tls_port
    echo = subprocess.run(["curl", "-s", "--cacert", cert, "https://localhost:%d/e?x=1" % tls_port],
                          capture_output=True)
    try:
        url = json.loads(echo.stdout)["url"]
    except ValueError:
        url = None
    check("--echo over TLS: the url says https", url == "https://localhost:%d/e?x=1" % tls_port,
          "%s %r" % (echo.returncode, echo.stdout[:200]))
    start = time.monotonic()
    slow = subprocess.run(["curl", "-s", "--cacert", cert, "-H", "Quolen-Fault: slow:2000",
                           "https://localhost:%d/slow" % tls_port], capture_output=True, timeout=60)
    took = time.monotonic() - start
    check("Quolen-Fault slow:2000 over TLS: the whole echo, dribbled",
          slow.returncode == 0 and json.loads(slow.stdout or b"{}").get("url", "").endswith("/slow")
          and took >= 0.05 * (len(slow.stdout) // 100 - 1), "%s %.2f s %r"
          % (slow.returncode, took, slow.stdout[:100]))
    plain = subprocess.run(["curl", "-s", "http://127.0.0.1:%d/p" % srv.port], capture_output=True)
    # A client that ends its sending with the request still gets the reply after a wait.
    now_trusted = ssl.create_default_context(cafile=cert)  # the certificate made for this one
    for host in ("127.0.0.1", "::1"):
        replies = []
        for _ in range(5):
            got, _, _ = ask_tls(tls_port, b"GET /half HTTP/1.1\r\nHost: a\r\nQuolen-Delay: 100"
                                b"\r\n\r\n", now_trusted, host, half_close=True)
            head, _, text = got.partition(b"\r\n\r\n")
            try:
                replies.append(head.startswith(b"HTTP/1.1 200 OK\r\n")
                               and json.loads(text)["url"].endswith("/half"))
            except ValueError:
                replies.append(False)
        check("half-close over TLS (%s) with Quolen-Delay: the reply after the wait, 5 of 5"
              % host, all(replies), repr(replies))
    srv.stop()
    entries, _ = read_journal(journal)
    schemes = [(e.get("target"), e.get("scheme")) for e in entries if e.get("target") != "/half"]
    check("--journal beside --tls-port: scheme https for TLS requests, http for plain ones",
          plain.returncode == 0 and schemes == [("/e?x=1", "https"), ("/slow", "https"),
                                                ("/p", "http")], repr(schemes))

    # Certificates that cannot serve: exit 2 with the reason.
    other_key = os.path.join(folder, "other.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-out", other_key], check=True, capture_output=True)
    for args, said in (
            (["--tls-port", "1"], "--tls-port wants a certificate"),
            (["--tls-port", "1", "--tls-cert", os.path.join(folder, "missing.pem"), "--tls-key",
              key], "No such file or directory"),
            (["--tls-port", "1", "--tls-cert", own, "--tls-key", other_key],
             "does not match the certificate"),
            (["--tls-port", "1", "--tls-cert", key, "--tls-key", key],
             "certificate cannot be read")):
        run = subprocess.run([PROGRAM, "--headless", "--port", str(free_port())] + args,
                             capture_output=True, text=True, timeout=20)
        check("TLS %s exits 2 with the reason" % said,
              run.returncode == 2 and said in run.stderr, "%s %r" % (run.returncode, run.stderr))


def python_outcome(port, headers=None, timeout=10):
    """What Python's http.client makes of one GET: 'ok' or the exception's class name."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", "/t", headers=headers or {})
        resp = conn.getresponse()
        resp.read()
        return "ok %d" % resp.status
    except Exception as e:  # the class is what a client's test would see
        return type(e).__name__
    finally:
        conn.close()


def curl(*args, timeout=30):
    return subprocess.run(["curl", "-s", "-S"] + list(args), capture_output=True, timeout=timeout)


def read_journal(path):
    """Every line of a journal file parsed; the lines that are no JSON object are returned apart."""
    entries, broken = [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            try:
                entries.append(json.loads(line))
            except ValueError:
                broken.append(line)
    return entries, broken


def testing_clients():
    """The test double: faults as real clients report them, the journal, the echo, the control
    headers and a reproducible fault sequence."""
    body = INITIAL.encode("latin-1")

    # Each fault as curl reports it.
    # Cut inside the body: curl takes a head cut short as a whole reply.
    cut = "truncate:%d" % (len(exact_reply(body)) - 10)
    for fault, want, extra in (("reset", 56, []), ("close", 52, []), (cut, 18, []),
                               ("malformed-chunk", 56, []), ("hang", 28, ["--max-time", "1"])):
        srv = Server("--fault", fault, "--seed", "1", "--quiet")
        got = curl(*extra, "http://127.0.0.1:%d/" % srv.port)
        srv.stop()
        said = got.stderr.decode(errors="replace").strip()
        ok = got.returncode == want
        if fault == "malformed-chunk":
            ok = ok and "chunk" in said.lower()
        check("--fault %s: curl exits %d" % (fault, want), ok, "exit %d, %r" % (got.returncode, said))

    srv = Server("--fault", "slow:2000", "--seed", "1", "--quiet")
    start = time.monotonic()
    got = curl("http://127.0.0.1:%d/" % srv.port)
    took = time.monotonic() - start
    srv.stop()
    # 100-byte pieces 50 ms apart.
    check("--fault slow:2000: the whole reply, dribbled", got.returncode == 0 and got.stdout == body
          and took >= 0.05 * ((len(exact_reply(body)) - 1) // 100), "%.2f s %r" % (took, got.stdout))
    srv = Server("--fault", "delay:300-400", "--seed", "1", "--quiet")
    start = time.monotonic()
    got = curl("http://127.0.0.1:%d/" % srv.port)
    took = time.monotonic() - start
    srv.stop()
    check("--fault delay:300-400: the reply after 300 ms or more",
          got.returncode == 0 and got.stdout == body and took >= 0.3, "%.2f s" % took)

    # Each fault as Python's http.client reports it, chosen by the request's control header.
    srv = Server("--allow-control", "--quiet")
    for fault, want in (("reset", "ConnectionResetError"), ("close", "RemoteDisconnected"),
                        ("garbage:64", "BadStatusLine"), (cut, "IncompleteRead"),
                        ("malformed-chunk", "IncompleteRead"), ("hang", "TimeoutError"),
                        ("slow:100000", "ok 200"), ("delay:1-5", "ok 200")):
        got = python_outcome(srv.port, {"Quolen-Fault": fault}, timeout=1 if fault == "hang" else 10)
        # Before Python 3.10 a time-out is socket.timeout.
        got = "TimeoutError" if got == "timeout" else got
        check("Quolen-Fault: %s: http.client gives %s" % (fault, want), got == want, got)
    got = curl("-o", "/dev/null", "-w", "%{http_code}", "-H", "Quolen-Status: 503",
               "http://127.0.0.1:%d/" % srv.port)
    check("Quolen-Status: 503 gives 503", got.stdout == b"503", repr(got.stdout))
    # Statuses without content: the head alone, no length; a 1xx as the only reply leaves the
    # client waiting for a final one until the close.
    for status, text in ((204, "No Content"), (304, "Not Modified"), (100, "Continue")):
        got, clean = ask(srv.port, b"GET / HTTP/1.1\r\nHost: a\r\nQuolen-Status: %d\r\n\r\n"
                         % status)
        check("Quolen-Status: %d: the head alone, without Content-Length" % status,
              clean and got == b"HTTP/1.1 %d %s\r\nConnection: close\r\n\r\n"
              % (status, text.encode()), repr(got))
        got = curl("-o", "/dev/null", "-w", "%{http_code}", "-H", "Quolen-Status: %d" % status,
                   "http://127.0.0.1:%d/" % srv.port)
        want = (52, b"100") if status == 100 else (0, b"%d" % status)
        check("Quolen-Status: %d: curl exits %d" % (status, want[0]),
              (got.returncode, got.stdout) == want, "%d %r" % (got.returncode, got.stdout))
    check("Quolen-Status: 304: http.client reads the reply",
          python_outcome(srv.port, {"Quolen-Status": "304"}) == "ok 304", "")
    start = time.monotonic()
    got = curl("-H", "Quolen-Delay: 300", "http://127.0.0.1:%d/" % srv.port)
    check("Quolen-Delay: 300 waits", got.stdout == body and time.monotonic() - start >= 0.3, "")
    got = curl("-w", " %{http_code}", "-H", "Quolen-Fault: explode", "http://127.0.0.1:%d/" % srv.port)
    check("a bad Quolen-Fault gets 400 with one line",
          re.fullmatch(rb"Quolen-Fault: wants KIND\[:ARG\][^\r\n]*'explode'\r\n 400", got.stdout)
          is not None, repr(got.stdout))
    srv.stop()

    # Every request read whole has its log line, with the fault named and the head's bytes as
    # \xNN; a request that got no reply has "-" for its status and body.
    # The journal tells when the hang's end is settled: a stop that came before the server saw
    # its client leave would rightly end the hang as stopped, not as a client gone.
    hang_journal = tempfile.NamedTemporaryFile(suffix=".journal", delete=False).name
    srv = Server("--allow-control", "--journal", hang_journal)
    figures = {"reset": " - - ", "close": " - - ", "garbage:8": " - - ",
               "truncate:20": " 200 %d " % len(body), "hang": " - - "}
    for fault in figures:
        python_outcome(srv.port, {"Quolen-Fault": fault}, timeout=1 if fault == "hang" else 10)
    ask(srv.port, b"GET /caf\xc3\xa9\x80 HTTP/1.0\r\n\r\n")
    for _ in range(400):
        with open(hang_journal) as f:
            if '"fault":"hang"' in f.read():
                break
        time.sleep(0.05)
    _, _, out, _ = srv.stop()
    os.unlink(hang_journal)
    lines = out.splitlines()  # the listening line was read at the start
    for fault, shown in figures.items():
        tail = " req=1 fault=" + fault + (" client-gone" if fault == "hang" else "")
        check("log line of Quolen-Fault: %s:%s...%s" % (fault, shown.rstrip(), tail),
              any(re.search(r"ms conn=\d+" + re.escape(tail) + "$", l)
                  and (" GET /t HTTP/1.1" + shown) in l for l in lines),
              repr(lines))
    check("log: bytes of the head as \\xNN",
          any(" GET /caf\\xc3\\xa9\\x80 HTTP/1.0 200 " in l for l in lines), repr(lines))
    srv = Server("--quiet")
    got = curl("-w", " %{http_code}", "-H", "Quolen-Status: 503", "http://127.0.0.1:%d/" % srv.port)
    srv.stop()
    check("control headers are off by default", got.stdout == body + b" 200", repr(got.stdout))

    # The same seed and order of requests: the same faults, twice.
    runs = []
    for _ in range(2):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "journal")
            srv = Server("--fault", "close", "--fault", "reset", "--fault", "truncate:30",
                         "--fault-rate", "0.5", "--seed", "1", "--journal", path, "--quiet")
            outcomes = [python_outcome(srv.port) for _ in range(40)]
            srv.stop()
            entries, _ = read_journal(path)
            # Journal lines come in the order the replies end, which a reset or a close may
            # shift by one; the sequence itself is the clients' outcomes.
            runs.append((outcomes, sorted(str(e.get("fault")) for e in entries)))
    check("--fault-rate 0.5 --seed 1: the same sequence twice",
          runs[0] == runs[1] and 8 < runs[0][0].count("ok 200") < 32
          and len(runs[0][1]) == 40, "%r / %r" % (runs[0][0], runs[1][0]))

    # The journal of 1000 requests from ab: complete, and every line JSON.
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "journal")
        srv = Server("--journal", path, "--quiet")
        ab = subprocess.run(["ab", "-q", "-n", "1000", "-c", "10",
                             "http://127.0.0.1:%d/ab?n=1" % srv.port],
                            capture_output=True, text=True)
        code, _, _, _ = srv.stop()
        entries, broken = read_journal(path)
        ab_entries = [e for e in entries if e["target"] == "/ab?n=1" and e["status"] == 200
                      and e["method"] == "GET" and e["replyBytes"] == len(exact_reply(body))]
        check("--journal: 1000 ab requests, every line JSON, none missing",
              ab.returncode == 0 and code == 0 and not broken and len(ab_entries) == 1000,
              "%d broken, %d of 1000" % (len(broken), len(ab_entries)))

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "journal")
        srv = Server("--journal", path, "--quiet")
        with socket.create_connection(("127.0.0.1", srv.port)) as s:
            s.sendall(b"POST /\xe9 HTTP/1.1\r\nHost: a\r\nX-Bytes: caf\xe9\r\n"
                      b"Content-Length: 3\r\n\r\n\x00\xff\x80")
            s.recv(65536)
        srv.stop()
        entries, _ = read_journal(path)
        entry = entries[-1] if entries else {}
        check("--journal: bytes of the head come back through latin-1, a binary body as base64",
              entry.get("target", "").encode("latin-1") == b"/\xe9"
              and ["X-Bytes", "caf\xe9"] in entry.get("headers", [])
              and entry.get("bodyEncoding") == "base64" and entry.get("body") == "AP+A",
              repr(entry))

    # An echo round trip with a form body.
    srv = Server("--echo", "--quiet")
    got = curl("-i", "-d", "name=J%C3%B5e+Doe&x=1&x=2", "http://127.0.0.1:%d/form?q=%%C3%%A9" % srv.port)
    srv.stop()
    head, _, text = got.stdout.partition(b"\r\n\r\n")
    try:
        echo = json.loads(text)
    except ValueError:
        echo = {}
    check("--echo: the request back as JSON, form decoded",
          b"\r\nContent-Type: application/json\r\n" in head
          and echo.get("form") == {"name": "J\u00f5e Doe", "x": ["1", "2"]}
          and echo.get("args") == {"q": "\u00e9"} and echo.get("method") == "POST"
          and echo.get("body") == "name=J%C3%B5e+Doe&x=1&x=2"
          and echo.get("url") == "http://127.0.0.1:%d/form?q=%%C3%%A9" % srv.port,
          repr(got.stdout))

    for args in (["--headless", "--fault", "explode"], ["--headless", "--fault", "delay:9-1"],
                 ["--headless", "--fault-rate", "0.5"], ["--headless", "--journal", ""]):
        run = subprocess.run([PROGRAM] + args, capture_output=True, text=True, timeout=20)
        check("bad arguments %s exit 2 with the usage" % args,
              run.returncode == 2 and "Usage:" in run.stderr, "%s %r" % (run.returncode, run.stderr))


def run_bounded(args, timeout=20):
    """Runs the program to its end within the time, its memory bounded (a file such as /dev/zero
    read whole must not take the machine's); None when it did not end by itself."""
    def bound():
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
    proc = subprocess.Popen([PROGRAM] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=bound)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return None
    return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def read_line_within(stream, timeout):
    """A line of the stream, or "" when none came within the time."""
    if not select.select([stream], [], [], timeout)[0]:
        return ""
    return stream.readline().decode(errors="replace")


def files_and_logs(body, folder):
    """Readers that stop reading, files that are no files, a full disk, --quiet and stderr."""
    # A journal FIFO whose reader never reads: every request is still answered, the lost lines
    # are counted on stderr, and SIGTERM ends the program promptly.
    fifo = os.path.join(folder, "journal.fifo")
    os.mkfifo(fifo)
    sleeper = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    srv = Server("--journal", fifo)
    post = (b"POST /big HTTP/1.1\r\nHost: a\r\nContent-Length: 65536\r\n\r\n" + b"x" * 65536)
    answered = 0
    for _ in range(200):  # some 13 MB of journal lines
        got, clean = ask(srv.port, post, timeout=20)
        if got != exact_reply(body) or not clean:
            break
        answered += 1
    code, took, _, err = srv.stop(timeout=30)
    os.close(sleeper)
    check("a journal FIFO nobody reads: all 200 requests answered and closed", answered == 200,
          "%d answered" % answered)
    check("... SIGTERM then ends it promptly with 0", code == 0 and took < 15,
          "exit %s after %.1f s" % (code, took))
    check("... and stderr counts the journal lines dropped",
          re.search(r"Z \d+ journal lines? dropped \(not read in time\)$", err, re.M) is not None,
          repr(err[-300:]))

    # Standard output that nobody reads (a pager that waits): the same for the log lines.
    srv = Server()
    target = b"/" + b"t" * 8000
    answered = 0
    for _ in range(1400):  # some 11 MB of log lines
        got, clean = ask(srv.port, b"GET " + target + b" HTTP/1.0\r\n\r\n", timeout=20)
        if got != exact_reply(body) or not clean:
            break
        answered += 1
    code, took, out, err = srv.stop(timeout=30)
    check("stdout nobody reads: all 1400 requests answered and closed", answered == 1400,
          "%d answered" % answered)
    lines = out.splitlines()  # the listening line was read at the start
    check("... SIGTERM ends it promptly; the lines that came are whole",
          code == 0 and took < 15 and lines and all(
              re.search(r"ms conn=\d+ req=1$", l) and (" GET /" + "t" * 8000 + " HTTP/1.0 200 ") in l
              for l in lines),
          "exit %s after %.1f s, %d lines" % (code, took, len(lines)))
    told = [int(m) for m in re.findall(r"Z (\d+) log lines? dropped \(not read in time\)$", err,
                                       re.M)]
    check("... and stderr counts the log lines dropped, all of them",
          told and sum(told) + len(lines) == 1400, "%r, %d lines" % (told, len(lines)))

    # A journal FIFO without a reader: said, waited for before anything listens, and Ctrl-C or
    # SIGTERM still ends the wait.
    lonely = os.path.join(folder, "lonely.fifo")
    os.mkfifo(lonely)
    port = free_port()
    proc = subprocess.Popen([PROGRAM, "--headless", "--port", str(port), "--journal", lonely],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    said = read_line_within(proc.stderr, 20)
    check("a journal FIFO without a reader: said on stderr",
          said.endswith("waiting for a reader of the journal %s\n" % lonely), repr(said))
    listening = True
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
    except OSError:
        listening = False
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    proc.stdout.close()
    proc.stderr.close()
    check("... nothing listens meanwhile, and SIGTERM ends the wait",
          not listening and proc.returncode == -signal.SIGTERM,
          "listening %s, exit %s" % (listening, proc.returncode))
    proc = subprocess.Popen([PROGRAM, "--headless", "--port", str(port), "--journal", lonely],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    said = read_line_within(proc.stderr, 20)
    reader = os.open(lonely, os.O_RDONLY | os.O_NONBLOCK)
    first = read_line_within(proc.stdout, 20)
    got, _ = ask(port, b"GET /late HTTP/1.0\r\n\r\n") if first else (b"", False)
    entry = b""
    deadline = time.monotonic() + 20
    while not entry.endswith(b"\n") and time.monotonic() < deadline:
        if select.select([reader], [], [], 1)[0]:
            entry += os.read(reader, 65536)
    proc.send_signal(signal.SIGTERM)
    proc.communicate(timeout=20)
    os.close(reader)
    try:
        target = json.loads(entry).get("target")
    except ValueError:
        target = None
    check("... a reader that comes later: then it listens, answers and journals",
          first.startswith("Listening on") and got == exact_reply(body) and target == "/late"
          and proc.returncode == 0, "%r %r %r %s" % (first, got[:40], entry[:80], proc.returncode))

    # What is read whole must be a regular file of a bounded size: no wait, no memory filled.
    key = os.path.join(folder, "key.pem")
    cert = os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"],
                   check=True, capture_output=True)
    large = os.path.join(folder, "large.txt")
    with open(large, "wb") as f:
        f.truncate((8 << 20) + 1)
    for args, said in (
            (["--text-file", "/dev/zero"], "cannot read /dev/zero: not a regular file"),
            (["--text-file", fifo], "cannot read %s: not a regular file" % fifo),
            (["--text-file", large], "cannot read %s: larger than 8 MiB" % large),
            (["--tls-port", "0", "--tls-cert", "/dev/zero", "--tls-key", key],
             'Cannot read the file "/dev/zero": not a regular file'),
            (["--tls-port", "0", "--tls-cert", cert, "--tls-key", fifo],
             'Cannot read the file "%s": not a regular file' % fifo),
            (["--journal", folder], "cannot write the journal %s: Is a directory" % folder),
            (["--tls-port", "0", "--tls-self-signed", "--tls-cert-out", lonely],
             "cannot write the certificate to '%s': No such device or address" % lonely)):
        run = run_bounded(["--headless", "--port", str(free_port())] + args)
        check("%s exits 2 at once with the reason" % " ".join(args),
              run is not None and run[0] == 2 and said in run[2],
              "did not end" if run is None else "%s %r" % (run[0], run[2][-300:]))

    # Certificate and key names that are no UTF-8 reach the system as they are.
    odd_cert = os.path.join(os.fsencode(folder), b"cert-\xe9t\xe9.pem")
    odd_key = os.path.join(os.fsencode(folder), b"key-\xff\xfe.pem")
    with open(odd_cert, "wb") as f, open(cert, "rb") as g:
        f.write(g.read())
    with open(odd_key, "wb") as f, open(key, "rb") as g:
        f.write(g.read())
    tls_port = free_port()
    srv = Server("--tls-port", str(tls_port), "--tls-cert", odd_cert, "--tls-key", odd_key,
                 "--quiet")
    tls_port = srv.tls_port
    got = subprocess.run(["curl", "-s", "--cacert", cert, "https://localhost:%d/" % tls_port],
                         capture_output=True)
    srv.stop()
    check("--tls-cert and --tls-key named in bytes that are no UTF-8: served",
          got.returncode == 0 and got.stdout == body, "%s %r" % (got.returncode, got.stdout[:100]))

    # The journal is its owner's alone; a full disk loses lines and says so.
    journal = os.path.join(folder, "private.journal")
    previous = os.umask(0o022)
    srv = Server("--journal", journal, "--quiet")
    os.umask(previous)
    got, _ = ask(srv.port, b"GET / HTTP/1.0\r\nAuthorization: Bearer secret\r\n\r\n")
    srv.stop()
    mode = os.stat(journal).st_mode & 0o777
    check("--journal is created with mode 0600", got == exact_reply(body) and mode == 0o600,
          oct(mode))
    srv = Server("--journal", "/dev/full", "--quiet")
    got, _ = ask(srv.port, b"GET / HTTP/1.0\r\n\r\n")
    code, _, _, err = srv.stop()
    check("a journal on a full device: answered, and stderr says the line was lost",
          got == exact_reply(body) and code == 0 and re.search(
              r"Z 1 journal line dropped \(No space left on device\)$", err, re.M) is not None,
          repr(err[-300:]))

    # --quiet is about stdout: what stderr says stays.
    srv = Server("--quiet", "--allow-control", "--read-timeout", "1")
    silent = socket.create_connection(("127.0.0.1", srv.port))
    silent.settimeout(20)
    silent.sendall(b"GET / HTTP/1.1\r\n")
    try:
        silent.recv(100)
    except OSError:
        pass
    silent.close()
    code, _, out, err = srv.stop()
    check("--quiet: nothing on stdout, and stderr still tells the drawn seed and the drop",
          out == "" and "Faults drawn with seed " in err and "request head not complete within 1 s" in err,
          "%r %r" % (out, err))

    # A text file rewritten in place with the same size, again and again: every reply has the
    # text of the moment, however fine or coarse the file system's clock.
    path = os.path.join(folder, "reply.txt")
    with open(path, "w") as f:
        f.write("reply 000\n")
    srv = Server("--text-file", path, "--quiet")
    stale = 0
    for i in range(300):
        with open(path, "w") as f:
            f.write("reply %03d\n" % i)
        got, _ = ask(srv.port, b"GET / HTTP/1.0\r\n\r\n")
        stale += got != exact_reply(b"reply %03d\r\n" % i)
    srv.stop()
    check("--text-file rewritten in place 300 times with the same size: no stale reply",
          stale == 0, "%d stale" % stale)


GUI_LIBRARY = re.compile(r"/(libQt|libX|libxcb|libfontconfig|libfreetype|libicu|libGL|libEGL|"
                         r"libxkbcommon|quolenwindow)[^/]*$")


def no_window_loaded(folder):
    """The headless mode needs no GUI library: none is linked, none is mapped while it serves;
    without its window module the program says so in one line and exits 127."""
    ldd = subprocess.run(["ldd", PROGRAM], capture_output=True, text=True)
    linked = [l.split()[0] for l in ldd.stdout.splitlines() if l.strip()]
    check("ldd: the program links no GUI library",
          ldd.returncode == 0 and "libc.so.6" in linked
          and not [l for l in linked if GUI_LIBRARY.search("/" + l)], repr(linked))
    srv = Server()
    with open("/proc/%d/maps" % srv.proc.pid) as f:
        mapped = sorted({l.split()[-1] for l in f if "/" in l and ".so" in l})
    code, _, _, err = srv.stop()
    check("a running headless server maps no GUI library",
          srv.first_line.startswith("Listening on ") and code == 0
          and any("/libc.so" in m for m in mapped)
          and not [m for m in mapped if GUI_LIBRARY.search(m)],
          repr([m for m in mapped if GUI_LIBRARY.search(m)] or mapped))
    # The program alone in a folder of its own: the window's module is looked for from there.
    os.makedirs(os.path.join(folder, "bin"))
    alone = os.path.join(folder, "bin", "quolentest")
    shutil.copy(PROGRAM, alone)
    run = subprocess.run([alone], capture_output=True, text=True, timeout=20, cwd=folder,
                         env={k: v for k, v in os.environ.items() if k != "DISPLAY"})
    # Installed, the module is in lib/quolentest/ or an architecture's lib/TRIPLET/quolentest/.
    want = re.compile(r"quolentest: cannot load the window module %s/lib/([^/\n]+/)?quolentest/"
                      r"quolenwindow\.so: cannot open shared object file: No such file or "
                      r"directory\n\Z" % re.escape(folder))
    check("without its window module: one line naming it, exit 127",
          run.returncode == 127 and want.match(run.stderr) is not None and run.stdout == "",
          "%s %r" % (run.returncode, run.stderr))


TLS_LIBRARY = re.compile(r"/(libssl|libcrypto)\.so[^/]*$")


def mapped_libraries(pid):
    with open("/proc/%d/maps" % pid) as f:
        return sorted({l.split()[-1] for l in f if "/" in l and ".so" in l})


def tls_library_on_demand(folder):
    """OpenSSL is loaded for TLS only: the program links neither libssl nor libcrypto, a server
    without --tls-port maps neither, one with it maps both; on a system without OpenSSL the plain
    server still serves, and --tls-port says in one line which library is missing, exit 127."""
    ldd = subprocess.run(["ldd", PROGRAM], capture_output=True, text=True)
    linked = [l.split()[0] for l in ldd.stdout.splitlines() if l.strip()]
    check("ldd: the program links no TLS library",
          ldd.returncode == 0 and "libc.so.6" in linked
          and not [l for l in linked if TLS_LIBRARY.search("/" + l)], repr(linked))
    srv = Server()
    mapped = mapped_libraries(srv.proc.pid)
    code, _, _, _ = srv.stop()
    check("a running headless server without --tls-port maps no TLS library",
          srv.first_line.startswith("Listening on ") and code == 0
          and any("/libc.so" in m for m in mapped)
          and not [m for m in mapped if TLS_LIBRARY.search(m)],
          repr([m for m in mapped if TLS_LIBRARY.search(m)] or mapped))
    srv = Server("--tls-port", str(free_port()), "--tls-self-signed")
    mapped = mapped_libraries(srv.proc.pid)
    code, _, _, _ = srv.stop()
    check("with --tls-port both libssl and libcrypto are mapped",
          ", https on " in srv.first_line and code == 0
          and any("/libssl.so" in m for m in mapped) and any("/libcrypto.so" in m for m in mapped),
          repr(mapped))

    # A system without OpenSSL: a root holding the program and only the libraries it links.
    chroot = shutil.which("chroot")
    if os.geteuid() != 0 or chroot is None:
        print("skip  without OpenSSL (needs root and chroot to make a system without it)",
              flush=True)
        return
    root = os.path.join(folder, "no-openssl")
    os.makedirs(os.path.join(root, "bin"))
    shutil.copy(PROGRAM, os.path.join(root, "bin", "quolentest"))
    for path in re.findall(r"(/\S+) \(0x", ldd.stdout):
        if TLS_LIBRARY.search(path):
            continue
        os.makedirs(root + os.path.dirname(path), exist_ok=True)
        shutil.copy(path, root + path)  # follows the links: the file itself, under its name
    for attempt in range(5):  # a port chosen here may be taken before the server binds it
        port = free_port()
        proc = subprocess.Popen([chroot, root, "/bin/quolentest", "--headless", "--port",
                                 str(port)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={})
        first = proc.stdout.readline().decode()
        got, clean = ask(port, b"GET / HTTP/1.0\r\n\r\n") if first else (b"", False)
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=20)
        if first or b"already in use" not in err:
            break
    check("without OpenSSL on the system the plain server starts and serves",
          first.startswith("Listening on ") and got.startswith(b"HTTP/1.1 200 OK\r\n") and clean
          and proc.returncode == 0, "%s %r %r %r" % (proc.returncode, first, got[:80], err[-300:]))
    run = subprocess.run([chroot, root, "/bin/quolentest", "--headless", "--port", "0",
                          "--tls-port", "0", "--tls-self-signed"],
                         capture_output=True, text=True, timeout=20, env={})
    check("without OpenSSL --tls-port: one line naming libssl.so.3, exit 127",
          run.returncode == 127 and run.stdout == "" and run.stderr ==
          "quolentest: Cannot load the TLS library libssl.so.3: cannot open shared object file: "
          "No such file or directory\n", "%s %r" % (run.returncode, run.stderr))


def stub_checks(folder):
    """--stubs: a directory of mappings served as curl and http.client see it, the journal's
    stub, the 404 of an unmatched request, and directories that cannot be served."""
    root = os.path.join(folder, "mocks")
    os.makedirs(os.path.join(root, "mappings", "nested"))
    os.makedirs(os.path.join(root, "__files"))
    with open(os.path.join(root, "__files", "report.txt"), "w") as f:
        f.write("quarterly report\n")
    uid = "1111aaaa-0000-0000-0000-000000000001"
    with open(os.path.join(root, "mappings", "users.json"), "w") as f:
        json.dump({"mappings": [
            {"id": uid, "name": "one user", "request": {"method": "GET", "url": "/users/1"},
             "response": {"jsonBody": {"id": 1}, "headers": {"Content-Type": "application/json"}}},
            {"request": {"method": "POST", "urlPath": "/users",
                         "formParameters": {"name": {"equalTo": "J\u00f5e"}}},
             "response": {"status": 201, "statusMessage": "Made", "body": "made"}},
            {"scenarioName": "todo", "requiredScenarioState": "Started", "newScenarioState": "added",
             "request": {"url": "/todo"}, "response": {"body": "empty"}},
            {"scenarioName": "todo", "requiredScenarioState": "added",
             "request": {"url": "/todo"}, "response": {"body": "one item"}}]}, f)
    with open(os.path.join(root, "mappings", "nested", "faults.json"), "w") as f:
        json.dump({"mappings": [
            {"request": {"url": "/flaky"}, "response": {"fault": "CONNECTION_RESET_BY_PEER"}},
            {"request": {"url": "/empty"}, "response": {"fault": "EMPTY_RESPONSE"}},
            {"request": {"urlPathPattern": "/files/.*"},
             "response": {"bodyFileName": "report.txt",
                          "chunkedDribbleDelay": {"numberOfChunks": 3, "totalDuration": 60}}}]}, f)
    journal = os.path.join(folder, "stubs.journal")
    srv = Server("--stubs", root, "--journal", journal, "--quiet", "--seed", "1")
    base = "http://127.0.0.1:%d" % srv.port
    got = curl("-s", "-i", base + "/users/1")
    check("--stubs: curl gets the stub's JSON and the stub's name",
          got.returncode == 0 and got.stdout.endswith(b'\r\n\r\n{"id":1}')
          and b"\r\nMatched-Stub-Name: one user\r\n" in got.stdout, repr(got.stdout))
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
    conn.request("POST", "/users", body="name=J%C3%B5e",
                 headers={"Content-Type": "application/x-www-form-urlencoded"})
    resp = conn.getresponse()
    check("--stubs: http.client's form matched, status and reason as the stub says",
          (resp.status, resp.reason, resp.read()) == (201, "Made", b"made"), "")
    conn.close()
    got = [curl("-s", base + "/todo").stdout for _ in range(3)]
    check("--stubs: a scenario moves on once", got == [b"empty", b"one item", b"one item"], repr(got))
    got = curl("-s", "--raw", base + "/files/q3")
    check("--stubs: a dribbled body file comes in chunks of its own",
          got.stdout == b"5\r\nquart\r\n5\r\nerly \r\n7\r\nreport\n\r\n0\r\n\r\n", repr(got.stdout))
    check("--stubs: CONNECTION_RESET_BY_PEER is a reset (curl exit 56)",
          curl("-s", base + "/flaky").returncode == 56, "")
    check("--stubs: EMPTY_RESPONSE is a close without a byte (curl exit 52)",
          curl("-s", base + "/empty").returncode == 52, "")
    got = curl("-s", "-w", "\n%{http_code} %{content_type}", base + "/users/2")
    check("--stubs: an unmatched request gets 404 with the closest stub",
          got.stdout.endswith(b"\n404 text/plain;charset=UTF-8") and b"Request was not matched" in
          got.stdout and b"\none user " in got.stdout, repr(got.stdout[-300:]))
    srv.stop()
    entries, _ = read_journal(journal)
    stubs = [(e["target"], e.get("stub")) for e in entries]
    check("--stubs: journal lines name the stub, or null",
          ("/users/1", uid) in stubs and ("/users/2", None) in stubs and len(entries) == 9,
          repr(stubs))

    srv = Server("--stubs", root, "--text", "fallback", "--quiet")
    got = curl("-s", "-w", " %{http_code}", "http://127.0.0.1:%d/nothing" % srv.port)
    check("--stubs with --text: the text serves unmatched requests", got.stdout == b"fallback 200",
          repr(got.stdout))
    srv.stop()
    empty = os.path.join(folder, "empty")
    os.makedirs(empty)
    srv = Server("--stubs", empty, "--quiet")
    got = curl("-s", "-w", " %{http_code}", "http://127.0.0.1:%d/x" % srv.port)
    check("--stubs without mappings: the 404 says there are none",
          got.stdout == b"No response could be served as there are no stub mappings in this "
          b"WireMock instance. 404", repr(got.stdout))
    srv.stop()

    bad = os.path.join(folder, "bad")
    os.makedirs(os.path.join(bad, "mappings"))
    for name, text, said in (
            ("x.json", '{"request": {"url": "/a", "zz": 1}}', "x.json: the mapping: /request/zz: unknown field zz"),
            ("x.json", "{", "x.json: not valid JSON"),
            ("x.json", '{"mappings": [{}, {"request": {"urlPattern": "(a"}}]}',
             "x.json: mapping 1: /mappings/1/request/urlPattern: the regular expression '(a' does not compile"),
            ("x.json", '{"response": {"bodyFileName": "../secret"}}', "may not leave __files")):
        with open(os.path.join(bad, "mappings", name), "w") as f:
            f.write(text)
        run = subprocess.run([PROGRAM, "--headless", "--port", "0", "--stubs", bad],
                             capture_output=True, text=True, timeout=20)
        check("a stub directory that cannot be served exits 2: %s" % said,
              run.returncode == 2 and said in run.stderr, "%s %r" % (run.returncode, run.stderr))


def build_go_client(folder):
    """The Go pooling client, built offline from Debian's toolchain; None when it cannot be."""
    out = os.path.join(folder, "pool_client_go")
    run = subprocess.run(["go", "build", "-o", out,
                          os.path.join(os.path.dirname(__file__), "e2e_pool_client.go")],
                         capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, GOCACHE=os.path.join(folder, "gocache"),
                                  GO111MODULE="off"))
    check("the Go pooling client builds", run.returncode == 0, run.stderr[-400:])
    return out if run.returncode == 0 else None


def pool_outcomes(client, url, count, pause_ms, go_client=None, ca=None):
    """What one pooling client made of count GETs of url, pause_ms apart: a list of "ok..." or
    "error CLASS" words, one per request."""
    if client in ("requests", "urllib3", "urllib3-no-retry"):
        import requests
        import urllib3
        session = requests.Session()
        pool = urllib3.PoolManager(retries=False if client == "urllib3-no-retry" else None,
                                   cert_reqs="CERT_REQUIRED" if ca else None, ca_certs=ca)
        outcomes = []
        for i in range(count):
            if i:
                time.sleep(pause_ms / 1000)
            try:
                if client == "requests":
                    session.get(url, timeout=10, verify=ca or True).content
                else:
                    pool.request("GET", url, timeout=10).data
                outcomes.append("ok")
            except Exception as e:
                outcomes.append("error " + type(e).__name__)
        session.close()
        pool.clear()
        return outcomes
    if client == "go":
        run = subprocess.run([go_client, url, str(count), str(pause_ms)], capture_output=True,
                             text=True, timeout=120)
        return [l if l.startswith("ok") else "error " + l.split(":")[-1].strip()
                for l in run.stdout.splitlines()]
    if client == "node":
        run = subprocess.run(["node", os.path.join(os.path.dirname(__file__), "e2e_pool_client.js"),
                              url, str(count), str(pause_ms)], capture_output=True, text=True,
                             timeout=120)
        return [l if l == "ok" else "error " + (re.search(r"\((\S+):", l) or re.search(r"(\S+)$", l)).group(1)
                for l in run.stdout.splitlines()]
    raise ValueError(client)


def summary(outcomes):
    counts = {}
    for o in outcomes:
        counts[o] = counts.get(o, 0) + 1
    return ", ".join("%d %s" % (n, o) for o, n in sorted(counts.items()))


def kept_connections(body, folder):
    """--keep-alive with real pooling clients as their users use them: reuse shown by the
    journal, pipelining, the limits, TLS and the echo; then each connection fault as each client
    library meets it, printed as the table the README gives."""
    go_client = build_go_client(folder)
    journal = os.path.join(folder, "kept.jsonl")

    def connections(path, target):
        entries, _ = read_journal(path)
        mine = [e for e in entries if e["target"] == target]
        return mine, sorted({e["connection"] for e in mine})

    srv = Server("--keep-alive", "--quiet", "--journal", journal)
    url = "http://127.0.0.1:%d" % srv.port
    for client in ("requests", "urllib3", "go", "node"):
        if client == "go" and not go_client:
            continue
        outcomes = pool_outcomes(client, url + "/" + client, 20, 0, go_client)
        want = ["ok new"] + ["ok reused"] * 19 if client == "go" else ["ok"] * 20
        check("--keep-alive: %s makes 20 calls" % client, outcomes == want, summary(outcomes))
    curl_run = subprocess.run(["curl", "-s", "-S", "-o", "/dev/null", "-o", "/dev/null", "-o",
                               "/dev/null", url + "/curl", url + "/curl", url + "/curl"],
                              capture_output=True, timeout=30)
    check("--keep-alive: curl with three URLs", curl_run.returncode == 0, repr(curl_run.stderr))
    ab = subprocess.run(["ab", "-k", "-q", "-n", "1000", "-c", "10", url + "/ab"],
                        capture_output=True, text=True, timeout=120)
    check("--keep-alive: ab -k -n 1000 -c 10, every request on a kept connection",
          "Keep-Alive requests:    1000" in ab.stdout and re.search(r"Failed requests:\s+0\n", ab.stdout)
          is not None, ab.stdout[-600:])
    wrk = subprocess.run(["wrk", "-t", "1", "-c", "10", "-d", "2s", url + "/wrk"],
                         capture_output=True, text=True, timeout=60)
    wrk_done = re.search(r"(\d+) requests in", wrk.stdout)
    check("--keep-alive: wrk -c 10 -d 2s without socket errors",
          wrk.returncode == 0 and wrk_done and "Socket errors" not in wrk.stdout, wrk.stdout)
    # Three requests in one send: three replies in order.
    got, _ = ask(srv.port, b"GET /p1 HTTP/1.1\r\nHost: a\r\n\r\nGET /p2 HTTP/1.1\r\nHost: a\r\n\r\n"
                 b"GET /p3 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    kept = exact_reply(body).replace(b"Connection: close", b"Connection: keep-alive")
    check("--keep-alive: pipelined requests answered in order", got == kept * 2 + exact_reply(body),
          repr(got[:300]))
    got, _ = ask(srv.port, b"GET /10 HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /10 HTTP/1.0\r\n\r\n")
    check("--keep-alive: HTTP/1.0 kept only when it asks", got == kept + exact_reply(body),
          repr(got[:300]))
    code, _, _, err = srv.stop()
    check("--keep-alive: stopped cleanly, nothing on stderr", code == 0 and err == "", repr(err))
    for client in ("requests", "urllib3", "go", "node", "curl"):
        mine, used = connections(journal, "/" + client)
        want = 3 if client == "curl" else 20
        check("--keep-alive: the journal shows %s's %d calls on one connection" % (client, want),
              len(mine) == want and len(used) == 1
              and [e["requestOnConnection"] for e in mine] == list(range(1, want + 1)),
              "%d calls on connections %s" % (len(mine), used))
    mine, used = connections(journal, "/ab")
    check("--keep-alive: ab's 1000 requests on at most 10 connections",
          len(mine) == 1000 and len(used) <= 10, "%d on %d" % (len(mine), len(used)))
    mine, used = connections(journal, "/wrk")
    check("--keep-alive: wrk's requests on its 10 connections",
          wrk_done and len(mine) >= int(wrk_done.group(1)) and len(used) == 10,
          "%d on %d" % (len(mine), len(used)))

    # Without --keep-alive a pooling client gets a new connection for every call, as from the
    # window.
    srv = Server("--quiet", "--journal", journal)
    outcomes = pool_outcomes("requests", "http://127.0.0.1:%d/closing" % srv.port, 5, 0)
    srv.stop()
    mine, used = connections(journal, "/closing")
    check("without --keep-alive: every call on a connection of its own",
          outcomes == ["ok"] * 5 and len(used) == 5, "%s on %s" % (outcomes, used))

    # --max-requests 5: 20 calls on four connections; the fifth reply of each says close.
    srv = Server("--keep-alive", "--max-requests", "5", "--quiet", "--journal", journal)
    import requests
    session = requests.Session()
    said = [session.get("http://127.0.0.1:%d/max" % srv.port, timeout=10).headers["Connection"]
            for _ in range(20)]
    session.close()
    srv.stop()
    mine, used = connections(journal, "/max")
    check("--max-requests 5: 20 calls on 4 connections, every fifth reply says close",
          len(used) == 4 and said == (["keep-alive"] * 4 + ["close"]) * 4
          and [e["requestOnConnection"] for e in mine] == list(range(1, 6)) * 4,
          "%s on %s" % (said, used))

    # --keep-alive-timeout 1: an idle connection is closed after about a second, quietly.
    srv = Server("--keep-alive", "--keep-alive-timeout", "1")
    with socket.create_connection(("127.0.0.1", srv.port), timeout=20) as s:
        s.sendall(b"GET /idle HTTP/1.1\r\nHost: a\r\n\r\n")
        start = time.monotonic()
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        took = time.monotonic() - start
    code, _, _, err = srv.stop()
    check("--keep-alive-timeout 1: the idle connection ends after its reply, within a few s",
          data == kept and 0.9 <= took < 10, "%r after %.1f s" % (data[:100], took))
    check("... quietly: nothing on stderr", err == "", repr(err))

    # Over TLS and with the echo, kept the same way.
    cert = os.path.join(folder, "kept-cert.pem")
    tls_port = free_port()
    srv = Server("--keep-alive", "--echo", "--quiet", "--journal", journal, "--tls-port",
                 str(tls_port), "--tls-self-signed", "--tls-cert-out", cert)
    tls_port = srv.tls_port
    session = requests.Session()
    echoed = [session.post("https://localhost:%d/tls" % tls_port, data={"n": str(i)},
                           verify=cert, timeout=10).json()["form"] for i in range(5)]
    plain = [session.post("http://127.0.0.1:%d/echo" % srv.port, data=b"x" * i,
                          timeout=10).json()["body"] for i in range(5)]
    session.close()
    srv.stop()
    mine, used = connections(journal, "/tls")
    check("--keep-alive over TLS with --echo: 5 posts on one connection, each echoed",
          echoed == [{"n": str(i)} for i in range(5)] and len(used) == 1
          and all(e["scheme"] == "https" for e in mine), "%s on %s" % (echoed, used))
    mine, used = connections(journal, "/echo")
    check("--keep-alive with --echo: 5 posts on one connection, each its own body",
          plain == ["x" * i for i in range(5)] and len(used) == 1, "%s on %s" % (plain, used))

    # Each connection fault as each client library meets it. Outcomes that depend on timing
    # (a request sent just as the server closes) are counted; what must hold is checked.
    clients = (["requests", "urllib3", "urllib3-no-retry", "node", "curl"]
               + (["go"] if go_client else []))
    scenarios = [
        ("close-after:1", [0], 10),
        ("close-after:1", [300], 5),
        ("idle-close:100", [300], 5),
        ("idle-close:100", [97, 100, 103], 20),
        ("idle-reset:100", [97, 100, 103], 20),
        # A request fault on pooled connections, for comparison: read, then closed unanswered.
        ("close", [0], 20),
    ]
    # The error each client reports for a connection closed under it.
    closed_errors = {"requests": {"error ConnectionError"}, "urllib3": {"error MaxRetryError"},
                     "urllib3-no-retry": {"error ProtocolError"},
                     "node": {"error UND_ERR_SOCKET", "error ECONNRESET"},
                     "curl": {"error curl-000", "error exit-52"}, "go": {"error EOF"}}
    table = []
    for fault, pauses, count in scenarios:
        srv = Server("--keep-alive", "--quiet", "--fault", fault, "--seed", "1",
                     *(["--fault-rate", "0.3"] if fault == "close" else []))
        url = "http://127.0.0.1:%d/" % srv.port
        for client in clients:
            outcomes = []
            # curl's URLs follow one another without a pause.
            for pause in pauses if client != "curl" else [0]:
                if client == "curl":
                    run = subprocess.run(["curl", "-s", "-w", "%{http_code}\n"]
                                         + ["-o", "/dev/null"] * count + [url] * count,
                                         capture_output=True, text=True, timeout=60)
                    outcomes += ["ok" if l == "200" else "error curl-" + l
                                 for l in run.stdout.split()]
                    outcomes += ["error exit-%d" % run.returncode] if run.returncode else []
                else:
                    outcomes += pool_outcomes(client, url, count, pause, go_client)
            errors = [o for o in outcomes if o.startswith("error")]
            runs = 1 if client == "curl" else len(pauses)
            # A connection fault: urllib3 notices a closed connection before it reuses it and
            # its default Retry sends a request again that met one closing under it, Go sends
            # an idempotent request again, curl connects anew; Node's fetch, requests (whose
            # adapter retries nothing by default) and urllib3 without retries may fail when
            # the close meets their request, and then only with the closed connection's error,
            # as every client may under the request fault.
            may_fail = fault == "close" or client in ("node", "urllib3-no-retry", "requests")
            allowed = closed_errors[client] if may_fail else set()
            check("%s, client pausing %s ms: %s (%s)" % (fault, "/".join(map(str, pauses)), client,
                                                       summary(outcomes)),
                  len(outcomes) == count * runs and set(errors) <= allowed, "")
            table.append((fault, pauses if client != "curl" else [0], client, summary(outcomes)))
        srv.stop()
    print("kept connections, what each client made of each connection fault:")
    for fault, pauses, client, said in table:
        print("  %-15s pause %-10s %-17s %s" % (fault, "/".join(map(str, pauses)), client, said))


def dropped_after(sock):
    """Waits for the server to end the connection: whether it did so in order (not by a reset
    or not within the socket's time-out), and how long that took. Closes the socket."""
    start = time.monotonic()
    try:
        dropped = sock.recv(100) == b""
    except (ConnectionResetError, socket.timeout):
        dropped = False
    took = time.monotonic() - start
    sock.close()
    return dropped, took


def main():
    # Defaults: byte for byte the window's reply, on IPv4 and IPv6, for GET, HEAD and POST.
    srv = Server()
    check("listening line names both addresses",
          srv.first_line == "Listening on 0.0.0.0:%d [::]:%d\n" % (srv.port, srv.port),
          repr(srv.first_line))
    body = INITIAL.encode("latin-1")
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        for method in ("GET", "HEAD"):
            got, clean = ask(srv.port, ("%s /x?y=1 HTTP/1.1\r\nHost: a\r\n\r\n" % method).encode(),
                             host, family)
            # HEAD: the head of the GET reply, its Content-Length included, and no body.
            want = exact_reply(body) if method == "GET" else exact_reply(body)[:-len(body)]
            check("%s over %s: the exact reply, then closed" % (method, host),
                  got == want and clean, repr(got))
    got, clean = ask(srv.port, b"POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc")
    check("POST of HTTP/1.0 with a body", got == exact_reply(body) and clean, repr(got))
    got, clean = ask(srv.port, b"PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n")
    check("PUT: 200 with an empty body", got == exact_reply(b"") and clean, repr(got))
    got, clean = ask(srv.port, b"GET / HTTP/1.1\r\n\r\n")
    check("HTTP/1.1 without Host: 400",
          got == exact_reply(b"", "400 Bad Request") and clean, repr(got))
    curl = subprocess.run(["curl", "-s", "-g", "http://[::1]:%d/" % srv.port], capture_output=True)
    check("curl over ::1", curl.returncode == 0 and curl.stdout == body, repr(curl.stdout))
    pipelined = b"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n"
    got, clean = ask(srv.port, pipelined)
    check("no body wait by default: a pipelined request is no body, the first is answered",
          got == exact_reply(body) and clean, repr(got))
    # Framing that RFC 9112 does not take is refused, not read some other way.
    for name, request, status in (
            ("Content-Length: 1e3", b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1e3\r\n\r\n"
             b"GET /hidden HTTP/1.1\r\nHost: a\r\n\r\n", "400 Bad Request"),
            ("two different lengths", b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n"
             b"Content-Length: 3\r\n\r\nabc", "400 Bad Request"),
            ("Transfer-Encoding : chunked", b"POST / HTTP/1.1\r\nHost: a\r\n"
             b"Transfer-Encoding : chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "400 Bad Request"),
            ("a chunk size that is no number", b"POST / HTTP/1.1\r\nHost: a\r\n"
             b"Transfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", "400 Bad Request"),
            ("Transfer-Encoding: gzip, chunked", b"POST / HTTP/1.1\r\nHost: a\r\n"
             b"Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
             "501 Not Implemented")):
        got, clean = ask(srv.port, request)
        check("%s: %s, then closed" % (name, status),
              got == exact_reply(b"", status) and clean, repr(got))

    # A few thousand requests from ab: none fails, each is one whole log line.
    ab = subprocess.run(["ab", "-q", "-n", "3000", "-c", "10", "http://127.0.0.1:%d/ab" % srv.port],
                        capture_output=True, text=True)
    check("ab: 3000 requests, none failed",
          ab.returncode == 0 and re.search(r"Failed requests:\s+0\b", ab.stdout) is not None
          and re.search(r"Complete requests:\s+3000\b", ab.stdout) is not None, ab.stdout[-400:])
    # A client connected while SIGTERM arrives: still exit 0, promptly.
    held = socket.create_connection(("127.0.0.1", srv.port))
    held.sendall(b"GET / HT")
    time.sleep(0.2)
    code, took, out, err = srv.stop()
    held.close()
    check("SIGTERM with a client connected exits 0 promptly", code == 0 and took < 5,
          "code %s after %.1f s, stderr %r" % (code, took, err))
    lines = out.splitlines()[1:]
    pattern = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (\S+) ([A-Z]+) (\S+) (\S+) "
                         r"(\d{3}) (\d+) \d+\.\dms conn=\d+ req=1$")
    broken = [l for l in lines if not pattern.match(l)]
    ab_lines = [l for l in lines if " GET /ab HTTP/1.0 200 %d " % len(body) in l]
    check("one whole log line per request", not broken and len(ab_lines) == 3000,
          "%d broken (first %r), %d ab lines" % (len(broken), broken[:1], len(ab_lines)))
    check("log line of the request without Host",
          any(re.search(r" 127\.0\.0\.1 GET / HTTP/1\.1 400 0 ", l) for l in lines), "")
    check("log line over IPv6", any(" ::1 HEAD /x?y=1 HTTP/1.1 200 " in l for l in lines), "")

    # Every option, in the reply.
    srv = Server("--text", "Rida \u00fcks\nrida kaks", "--status", "404", "--header", "X-Test: 1",
                 "--header", "Cache-Control: no-store", "--quiet")
    got, clean = ask(srv.port, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
    want = exact_reply("Rida \u00fcks\r\nrida kaks".encode("latin-1"), "404 Not Found",
                       ["X-Test: 1", "Cache-Control: no-store"])
    check("--text, --status, --header in the reply", got == want and clean, repr(got))
    got, _ = ask(srv.port, b"DELETE / HTTP/1.1\r\nHost: a\r\n\r\n")
    check("other methods keep the window's empty 200", got == exact_reply(b""), repr(got))
    code, _, out, _ = srv.stop()
    check("--quiet writes nothing to stdout", code == 0 and out == "", repr(out))

    # A --header naming a line the reply writes itself takes its place.
    srv = Server("--header", "Content-Type: application/json", "--header", "connection: close",
                 "--quiet")
    got, clean = ask(srv.port, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
    lines = got.partition(b"\r\n\r\n")[0].split(b"\r\n")
    check("--header Content-Type and Connection replace the reply's own lines",
          clean and lines == [b"HTTP/1.1 200 OK", b"Content-Length: %d" % len(body),
                              b"Content-Type: application/json", b"connection: close"],
          repr(got[:300]))
    curl = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{content_type}",
                           "http://127.0.0.1:%d/" % srv.port], capture_output=True)
    check("curl reads the one Content-Type given", curl.stdout == b"application/json",
          repr(curl.stdout))
    srv.stop()

    srv = Server("--delay", "300", "--quiet")
    start = time.monotonic()
    got, _ = ask(srv.port, b"GET / HTTP/1.0\r\n\r\n")
    check("--delay waits before answering", time.monotonic() - start >= 0.3
          and got == exact_reply(body), "")
    srv.stop()

    # A client that ends its sending after a whole request still gets the reply.
    srv = Server("--quiet")
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        for name, request in (
                ("no body", b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"),
                ("a body by length", b"POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"),
                ("a chunked body", b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked"
                                   b"\r\n\r\n3\r\nabc\r\n0\r\n\r\n")):
            got, clean = ask(srv.port, request, host, family, half_close=True)
            check("half-close after %s over %s: the reply" % (name, host),
                  got == exact_reply(body) and clean, repr(got))
    srv.stop()
    # Also when a wait comes before the reply: the client's end came with its request.
    for args in (["--delay", "100"], ["--fault", "delay:50-100"], ["--fault", "slow:2000"]):
        srv = Server("--quiet", "--seed", "1", *args) if "--fault" in args else \
            Server("--quiet", *args)
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            got = [ask(srv.port, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n", host, family,
                       half_close=True) for _ in range(5)]
            check("half-close with %s over %s: the reply after the wait, 5 of 5"
                  % (" ".join(args), host), all(g == (exact_reply(body), True) for g in got),
                  repr(got[:2]))
        srv.stop()

    # Limits an operator sets.
    srv = Server("--read-timeout", "1", "--max-body", "1000", "--body-wait", "1")
    got, clean = ask(srv.port, pipelined)
    check("--body-wait 1: the window's 411 for bytes after a request without a length",
          got == exact_reply(b"", "411 Length Required") and clean, repr(got))
    silent = socket.create_connection(("127.0.0.1", srv.port))
    silent.settimeout(10)
    silent.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n")
    dropped, took = dropped_after(silent)
    check("--read-timeout 1 drops a client silent mid-request after about 1 s",
          dropped and 0.8 <= took < 5, "dropped %s after %.2f s" % (dropped, took))
    mute = socket.create_connection(("127.0.0.1", srv.port))
    mute.settimeout(10)
    dropped, took = dropped_after(mute)
    check("--read-timeout 1 drops a client that sends nothing after about 1 s",
          dropped and 0.8 <= took < 5, "dropped %s after %.2f s" % (dropped, took))
    # A byte every 0.2 s is never a second of silence; the head would take 60 s.
    dribbler = socket.create_connection(("127.0.0.1", srv.port))
    dribbler.settimeout(0.2)
    start = time.monotonic()
    got = b""
    for byte in b"GET / HTTP/1.1\r\nHost: a\r\nX-Pad: " + b"p" * 300:
        try:
            dribbler.sendall(bytes([byte]))
            got = dribbler.recv(100)
            break  # the server's end (or a reply)
        except socket.timeout:
            continue
        except OSError:
            break
    took = time.monotonic() - start
    dribbler.close()
    check("--read-timeout 1 drops a client that dribbles its head, about 1 s after its first byte",
          got == b"" and 0.8 <= took < 5, "%r after %.2f s" % (got, took))
    too_large = exact_reply(b"", "413 Request Entity Too Long")
    got, clean = ask(srv.port, b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2000\r\n\r\n"
                     + b"x" * 2000)
    check("--max-body 1000: 413 for 2000 bytes by length", got == too_large and clean, repr(got))
    got, clean = ask(srv.port, b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"7D0\r\n" + b"x" * 2000 + b"\r\n0\r\n\r\n")
    check("--max-body 1000: 413 for 2000 bytes in a chunk", got == too_large and clean, repr(got))
    got, clean = ask(srv.port, b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n"
                     + b"x" * 1000)
    check("--max-body 1000: 1000 bytes pass", got == exact_reply(body) and clean, repr(got))
    # http.client writes the whole body before it reads the reply.
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
    try:
        conn.request("POST", "/big", body=b"x" * (10 * 1024 * 1024))
        resp = conn.getresponse()
        resp.read()
        outcome = "ok %d" % resp.status
    except Exception as e:
        outcome = type(e).__name__
    finally:
        conn.close()
    check("--max-body 1000: http.client sending 10 MB gets its 413", outcome == "ok 413", outcome)
    curl = subprocess.run(["curl", "-s", "-H", "Authorization: Bearer x",
                           "http://127.0.0.1:%d/" % srv.port], capture_output=True)
    check("Authorization: Bearer gets 200 in the headless mode",
          curl.returncode == 0 and curl.stdout == body, "%s %r" % (curl.returncode, curl.stdout))
    code, _, out, err = srv.stop()
    check("the dropped client is logged on stderr", "read timed out after 1 s" in err, repr(err))
    check("a head not whole within --read-timeout is logged as such",
          "request head not complete within 1 s; connection closed" in err, repr(err))

    srv = Server("--max-connections", "2", "--quiet")
    held = [socket.create_connection(("127.0.0.1", srv.port)) for _ in range(2)]
    # The held two count once the server has accepted them, which a loaded machine may delay:
    # until then a third is still served, so ask again until one is refused (or give up). A
    # connection still ending (the start-up probe, an earlier ask) counts too, so a held one can
    # itself be refused as a third: it is then replaced.
    deadline = time.monotonic() + 20
    while True:
        held = [h if still_open(h) else socket.create_connection(("127.0.0.1", srv.port))
                for h in held]
        got, clean = ask(srv.port, b"GET / HTTP/1.0\r\n\r\n", timeout=5)
        if (got == b"" and clean and all(still_open(h) for h in held)) or \
                time.monotonic() > deadline:
            break
        time.sleep(0.1)
    check("--max-connections 2: with two open, the third is closed without data",
          got == b"" and clean and all(still_open(h) for h in held), repr(got))
    for h in held:
        h.close()
    srv.stop()

    # A text file, re-read when it changes; an unreadable file keeps the last text.
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "reply.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write("esimene\n")
        srv = Server("--text-file", path, "--quiet")
        got, _ = ask(srv.port, b"GET / HTTP/1.0\r\n\r\n")
        check("--text-file: the file's text", got == exact_reply(b"esimene\r\n"), repr(got))
        with open(path + ".new", "w", encoding="utf-8") as f:
            f.write("teine \u00f5\n")
        os.rename(path + ".new", path)
        got, _ = ask(srv.port, b"GET / HTTP/1.0\r\n\r\n")
        check("a change of the file is in the next reply",
              got == exact_reply("teine \u00f5\r\n".encode("latin-1")), repr(got))
        os.unlink(path)
        got, _ = ask(srv.port, b"GET / HTTP/1.0\r\n\r\n")
        code, _, _, err = srv.stop()
        check("a file that is gone keeps the last text and says so",
              got == exact_reply("teine \u00f5\r\n".encode("latin-1")) and "cannot read" in err,
              repr(err))

    with tempfile.TemporaryDirectory() as folder:
        tls_checks(body, folder)
    with tempfile.TemporaryDirectory() as folder:
        files_and_logs(body, folder)

    # A taken port: the window's error box text, exit 1. Bad arguments: the usage, exit 2.
    with socket.socket(socket.AF_INET6) as taken:
        taken.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        taken.bind(("::", 0))
        taken.listen()
        port = taken.getsockname()[1]
        run = subprocess.run([PROGRAM, "--headless", "--port", str(port)], capture_output=True,
                             text=True, timeout=20)
        check("a taken port exits 1 with the error box's message",
              run.returncode == 1 and run.stderr.startswith("Could not bind socket."),
              "%s %r" % (run.returncode, run.stderr))
    for args in (["--headless", "--port", "x"], ["--nonsense"], ["--headless", "--status"],
                 ["--headless", "--read-timeout", "0"], ["--headless", "--max-body", "-5"],
                 ["--headless", "--max-connections", "many"], ["--headless", "--backlog", "0"]):
        run = subprocess.run([PROGRAM] + args, capture_output=True, text=True, timeout=20)
        check("bad arguments %s exit 2 with the usage" % args,
              run.returncode == 2 and "Usage:" in run.stderr, "%s %r" % (run.returncode, run.stderr))
    run = subprocess.run([PROGRAM, "--help"], capture_output=True, text=True, timeout=20,
                         env={k: v for k, v in os.environ.items() if k != "DISPLAY"})
    check("--help needs no display and exits 0", run.returncode == 0 and "Usage:" in run.stdout, "")

    testing_clients()
    with tempfile.TemporaryDirectory() as folder:
        kept_connections(body, folder)
    with tempfile.TemporaryDirectory() as folder:
        no_window_loaded(folder)
    with tempfile.TemporaryDirectory() as folder:
        tls_library_on_demand(folder)
    with tempfile.TemporaryDirectory() as folder:
        stub_checks(folder)

    print("headless: %d checks failed" % len(failures) if failures else "headless: every check passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
