#!/usr/bin/env python3
"""The headless server with --stubs beside WireMock (when its jar is given), with the same
directories of 1 and 1000 mapping files: start-up to the first stubbed reply (exec to reply,
median of several), RSS idle and after many requests with the journal on (the JSONL file of
--journal for ours), RSS with the admin API's journal in memory (--admin; WireMock's journal is
always in memory) after those requests and after as many again, and server CPU per request under
wrk -c 10 with Connection: close, the server pinned to one CPU and wrk to others.

Usage: bench/stub_bench.py PROGRAM [--wiremock JAR] [--starts N] [--requests N] [--seconds S]
                           [--admin-only]
Prints a table; the figures that count are the ratios between the servers in the same run.
"""
import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_stubs(root, count):
    """count mapping files, each an exact GET of its own path; /p/0 is the last loaded."""
    os.makedirs(os.path.join(root, "mappings"))
    os.makedirs(os.path.join(root, "__files"))
    for i in range(count):
        with open(os.path.join(root, "mappings", "m%04d.json" % i), "w") as f:
            json.dump({"request": {"method": "GET", "url": "/p/%d" % i},
                       "response": {"status": 200, "body": "stub %d\n" % i,
                                    "headers": {"Content-Type": "text/plain"}}}, f)


def first_reply(port, path, deadline):
    """Polls until a GET of path gets a 200; False when the deadline passes first."""
    request = ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path).encode()
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(request)
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                if data.startswith(b"HTTP/1.1 200"):
                    return True
        except OSError:
            time.sleep(0.0005)
    return False


def start(server, root, port, journal=None, cpu=None, admin=False):
    if server["kind"] == "quolen":
        args = [server["program"], "--headless", "--port", str(port), "--stubs", root, "--quiet"]
        if journal:
            args += ["--journal", journal]
        if admin:
            args += ["--admin"]
    else:
        args = ["java", "-jar", server["jar"], "--port", str(port), "--root-dir", root,
                "--disable-banner"]
        if not journal and not admin:
            args += ["--no-request-journal"]
    if cpu is not None:
        args = ["taskset", "-c", str(cpu)] + args
    return subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def cpu_seconds(pid):
    # Across the whole process (every thread), user and system.
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def startup(server, root, runs):
    times = []
    for _ in range(runs):
        port = free_port()
        begun = time.monotonic()
        proc = start(server, root, port)
        ok = first_reply(port, "/p/0", begun + 60)
        times.append((time.monotonic() - begun) * 1000 if ok else float("nan"))
        stop(proc)
    return statistics.median(times)


def memory(server, root, requests, folder):
    port = free_port()
    journal = os.path.join(folder, "journal")
    proc = start(server, root, port, journal=journal)
    first_reply(port, "/p/0", time.monotonic() + 60)
    time.sleep(1)
    idle = rss_kib(proc.pid)
    subprocess.run(["ab", "-q", "-n", str(requests), "-c", "10", "http://127.0.0.1:%d/p/0" % port],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    loaded = rss_kib(proc.pid)
    stop(proc)
    if os.path.exists(journal):
        os.unlink(journal)
    return idle, loaded


def journal_held(port):
    """meta.total of the admin API's journal: the entries it holds."""
    # HTTP/1.0, so that the reply is not chunked.
    request = b"GET /__admin/requests?limit=1 HTTP/1.0\r\nHost: x\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data.split(b"\r\n\r\n", 1)[1])["meta"]["total"]


def admin_memory(server, root, requests):
    """RSS with the journal in memory: after requests, then after as many again (ours holds
    --max-journal-entries, 100000 by default, and drops the oldest beyond them)."""
    port = free_port()
    proc = start(server, root, port, admin=True)
    first_reply(port, "/p/0", time.monotonic() + 60)
    time.sleep(1)
    found = [(rss_kib(proc.pid), journal_held(port))]
    for _ in range(2):
        subprocess.run(["ab", "-q", "-n", str(requests), "-c", "10",
                        "http://127.0.0.1:%d/p/0" % port],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        found.append((rss_kib(proc.pid), journal_held(port)))
    stop(proc)
    return found


def cpu_per_request(server, root, seconds):
    port = free_port()
    proc = start(server, root, port, cpu=0)
    first_reply(port, "/p/0", time.monotonic() + 60)
    # A warm-up, then the measured run.
    subprocess.run(["taskset", "-c", "1-2", "wrk", "-t2", "-c10", "-d2s", "-H", "Connection: close",
                    "http://127.0.0.1:%d/p/0" % port], capture_output=True)
    before = cpu_seconds(proc.pid)
    run = subprocess.run(["taskset", "-c", "1-2", "wrk", "-t2", "-c10", "-d%ds" % seconds,
                          "-H", "Connection: close", "http://127.0.0.1:%d/p/0" % port],
                         capture_output=True, text=True)
    used = cpu_seconds(proc.pid) - before
    stop(proc)
    done = int(re.search(r"(\d+) requests in", run.stdout).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", run.stdout)
    return used / max(done, 1) * 1e6, done, int(errors.group(1)) if errors else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--wiremock", help="the standalone jar (npm package wiremock)")
    parser.add_argument("--starts", type=int, default=10)
    parser.add_argument("--requests", type=int, default=100000)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--admin-only", action="store_true",
                        help="only the memory with the admin API's journal in memory")
    args = parser.parse_args()
    servers = [{"name": "quolentest", "kind": "quolen", "program": args.program}]
    if args.wiremock:
        servers.append({"name": "WireMock", "kind": "wiremock", "jar": args.wiremock})
    folder = tempfile.mkdtemp(prefix="quolen-stubs.")
    try:
        roots = {}
        for count in (1, 1000):
            roots[count] = os.path.join(folder, "stubs%d" % count)
            make_stubs(roots[count], count)
        print("%-10s %6s %12s %10s %12s %12s %9s %26s %21s %21s" % (
            "server", "stubs", "start ms", "RSS idle", "RSS loaded", "CPU us/req", "requests",
            "admin: RSS (held) idle", "after N", "after 2N"))
        for server in servers:
            for count in (1, 1000):
                root = roots[count]
                row, note = "%-10s %6d" % (server["name"], count), ""
                if args.admin_only:
                    row += "%12s %10s %12s %12s %9s" % ("-", "-", "-", "-", "-")
                else:
                    started = startup(server, root, args.starts)
                    idle, loaded = memory(server, root, args.requests, folder)
                    cpu, done, bad = cpu_per_request(server, root, args.seconds)
                    row += " %12.1f %6d KiB %8d KiB %12.1f %9d" % (started, idle, loaded, cpu, done)
                    if bad:
                        note = "  (%d not 2xx)" % bad
                for rss, held in admin_memory(server, root, args.requests):
                    row += " %10d KiB (%6d)" % (rss, held)
                print(row + note, flush=True)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
