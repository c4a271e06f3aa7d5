#!/usr/bin/env python3
"""The same mapping directory served by WireMock and by the headless server (--stubs --admin),
the same requests sent to both over raw sockets, and their answers compared: status, the
headers that matter, the body (for an unmatched request, the report's first line and the
closest stub's name). Where the README lists a deliberate difference, the case says so and
checks that the difference is the one described.

Usage: scripts/wiremock_differential.py PROGRAM JAR
"""
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

WAIT = 60  # seconds a server may take to answer its first request (a JVM on a loaded machine)
# The bytes the peer sends for its two garbage faults, whatever the stub says.
PEER_GARBAGE = b"lskdu018973t09sylgasjkfg1][]'./.sdlv"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def uid(n):
    return "00000000-0000-4000-8000-%012d" % n


def stub(n, name, request, response, **top):
    mapping = {"id": uid(n), "request": request, "response": response}
    if name:
        mapping["name"] = name
    mapping.update(top)
    return mapping


# Ids are given so that Matched-Stub-Id can be compared; no two files stub the same request,
# since the peer takes files in the order its directory listing gives.
MATCHERS = [
    stub(1, "one user", {"method": "GET", "url": "/users/1"},
         {"status": 200, "jsonBody": {"id": 1, "name": "Ann"},
          "headers": {"Content-Type": "application/json"}}),
    stub(2, "new user", {"method": "POST", "urlPath": "/users",
                         "headers": {"Content-Type": {"contains": "json"}},
                         "bodyPatterns": [{"matchesJsonPath": "$.name"}]},
         {"status": 201, "statusMessage": "Made", "body": "made"}),
    stub(3, "search", {"method": "GET", "urlPath": "/search",
                       "queryParameters": {"q": {"equalTo": "a b"}, "page": {"absent": False}}},
         {"body": "searched"}),
    stub(4, "items", {"method": "GET", "urlPattern": "/items/[0-9]+\\?sort=.*"},
         {"body": "items sorted"}),
    stub(5, "files", {"method": "GET", "urlPathPattern": "/files/[a-z]+"}, {"body": "a file"}),
    stub(6, "json order", {"method": "POST", "url": "/json/order",
                           "bodyPatterns": [{"equalToJson": {"a": [1, 2, 3], "b": 1.0},
                                             "ignoreArrayOrder": True}]},
         {"body": "order ignored"}),
    stub(7, "json extra", {"method": "POST", "url": "/json/extra",
                           "bodyPatterns": [{"equalToJson": "{\"a\": {\"b\": 1}}",
                                             "ignoreExtraElements": True}]},
         {"body": "extra ignored"}),
    stub(8, "json filter", {"method": "POST", "url": "/json/filter",
                            "bodyPatterns": [{"matchesJsonPath":
                                              "$.items[?(@.price > 10 && @.kind == 'book')]"}]},
         {"body": "dear book"}),
    stub(9, "json sub", {"method": "POST", "url": "/json/sub",
                         "bodyPatterns": [{"matchesJsonPath": {"expression": "$.name",
                                                               "equalTo": "Ann"}}]},
         {"body": "ann"}),
    stub(10, "header ci", {"method": "GET", "url": "/hdr/ci",
                           "headers": {"X-Mode": {"equalTo": "fast", "caseInsensitive": True}}},
         {"body": "ci"}),
    stub(11, "header neg", {"method": "GET", "url": "/hdr/neg",
                            "headers": {"X-Tag": {"doesNotContain": "bad"},
                                        "X-Num": {"matches": "[0-9]+"},
                                        "X-No": {"doesNotMatch": "n.*"}}},
         {"body": "neg"}),
    stub(12, "header contains case", {"method": "GET", "url": "/hdr/contains",
                                      "headers": {"X-C": {"contains": "ABC",
                                                          "caseInsensitive": True}}},
         {"body": "contains"}),
    stub(13, "cookie", {"method": "GET", "url": "/cookie",
                        "cookies": {"sid": {"matches": "s-[0-9]+"}}}, {"body": "cookie"}),
    stub(14, "basic", {"method": "GET", "url": "/basic",
                       "basicAuthCredentials": {"username": "u", "password": "p"}},
         {"body": "authorised"}),
    stub(15, "binary", {"method": "POST", "url": "/binary",
                        "bodyPatterns": [{"binaryEqualTo": base64.b64encode(b"\x00\x01\xff").decode()}]},
         {"body": "bytes"}),
    stub(16, "and or", {"method": "GET", "urlPath": "/logic",
                        "queryParameters": {"a": {"and": [{"contains": "x"}, {"contains": "y"}]},
                                            "b": {"or": [{"equalTo": "1"}, {"absent": True}]}}},
         {"body": "logic"}),
    stub(17, "not", {"method": "GET", "urlPath": "/not",
                     "queryParameters": {"v": {"not": {"equalTo": "no"}}}}, {"body": "not"}),
    stub(18, "has exactly", {"method": "GET", "urlPath": "/multi",
                             "queryParameters": {"id": {"hasExactly": [{"equalTo": "1"},
                                                                       {"equalTo": "2"}]}}},
         {"body": "exactly"}),
    stub(19, "any method", {"method": "ANY", "url": "/any"}, {"body": "any"}),
    stub(20, "foo method", {"method": "FOO", "url": "/foo"}, {"body": "foo"}),
    stub(21, "lower method", {"method": "get", "url": "/lower"}, {"body": "lower"}),
    stub(22, "empty equal", {"method": "POST", "url": "/empty",
                             "bodyPatterns": [{"equalTo": ""}]}, {"body": "empty matched"}),
    stub(23, "anything", {"method": "GET", "url": "/anything",
                          "headers": {"X-Any": {"anything": "anything"}}}, {"body": "anything"}),
]

PRIORITIES = {"mappings": [
    stub(30, "prio low", {"method": "GET", "url": "/prio"}, {"body": "p2"}, priority=2),
    stub(31, "prio high", {"method": "GET", "url": "/prio"}, {"body": "p1"}, priority=1),
    stub(32, "prio none", {"method": "GET", "url": "/prio"}, {"body": "p-none"}),
    stub(33, "tie older", {"method": "GET", "url": "/tie"}, {"body": "older"}, priority=3),
    stub(34, "tie newer", {"method": "GET", "url": "/tie"}, {"body": "newer"}, priority=3),
    stub(35, "default five", {"method": "GET", "url": "/five"}, {"body": "absent is 5"}),
    stub(36, "explicit six", {"method": "GET", "url": "/five"}, {"body": "six"}, priority=6),
]}

RESPONSES = {"mappings": [
    stub(40, "headers", {"method": "GET", "url": "/resp/headers"},
         {"headers": {"X-One": "1", "X-Many": ["a", "b"], "Content-Type": "text/plain"},
          "body": "h"}),
    stub(41, None, {"method": "GET", "url": "/resp/base64"},
         {"base64Body": base64.b64encode(b"bin\x00ary").decode()}),
    stub(42, "file", {"method": "GET", "url": "/resp/file"}, {"bodyFileName": "sub/report.txt"}),
    stub(43, "no content", {"method": "GET", "url": "/resp/204"}, {"status": 204}),
    stub(44, "odd status", {"method": "GET", "url": "/resp/999"}, {"status": 999}),
    stub(45, "message", {"method": "GET", "url": "/resp/message"},
         {"status": 203, "statusMessage": "Fine Thanks", "body": "m"}),
    stub(46, "json compact", {"method": "GET", "url": "/resp/json"},
         {"jsonBody": {"a": [1, 2], "b": "\u00e9", "c": 1.0}}),
    stub(47, "body wins", {"method": "GET", "url": "/resp/wins"},
         {"body": "text", "jsonBody": {"x": 1}, "base64Body": "eA=="}),
    stub(48, "delayed", {"method": "GET", "url": "/resp/delay"},
         {"body": "late", "fixedDelayMilliseconds": 150}),
    stub(49, "dribble", {"method": "GET", "url": "/resp/dribble"},
         {"body": "0123456789", "chunkedDribbleDelay": {"numberOfChunks": 5, "totalDuration": 250}}),
    stub(50, "reset", {"method": "GET", "url": "/fault/reset"}, {"fault": "CONNECTION_RESET_BY_PEER"}),
    stub(51, "empty", {"method": "GET", "url": "/fault/empty"}, {"fault": "EMPTY_RESPONSE"}),
    stub(52, "malformed", {"method": "GET", "url": "/fault/malformed"},
         {"status": 201, "body": "abc", "fault": "MALFORMED_RESPONSE_CHUNK"}),
    stub(53, "random", {"method": "GET", "url": "/fault/random"}, {"fault": "RANDOM_DATA_THEN_CLOSE"}),
    stub(54, "delayed reset", {"method": "GET", "url": "/fault/late-reset"},
         {"fault": "CONNECTION_RESET_BY_PEER", "fixedDelayMilliseconds": 100}),
    stub(55, "uniform", {"method": "GET", "url": "/resp/uniform"},
         {"body": "u", "delayDistribution": {"type": "uniform", "lower": 20, "upper": 40}}),
]}

SCENARIOS = {"mappings": [
    stub(60, "todo empty", {"method": "GET", "url": "/todo"}, {"body": "empty"},
         scenarioName="todo", requiredScenarioState="Started", newScenarioState="added"),
    stub(61, "todo one", {"method": "GET", "url": "/todo"}, {"body": "one item"},
         scenarioName="todo", requiredScenarioState="added"),
    stub(62, "todo add", {"method": "POST", "url": "/todo"}, {"status": 201, "body": "added"},
         scenarioName="todo", newScenarioState="added"),
    stub(63, "gate open", {"method": "GET", "url": "/gate"}, {"body": "open"},
         priority=1, scenarioName="gate", requiredScenarioState="B"),
    stub(64, "gate shut", {"method": "GET", "url": "/gate"}, {"body": "shut"},
         priority=9, scenarioName="gate", newScenarioState="B"),
]}


def write_root(root):
    os.makedirs(os.path.join(root, "mappings", "more"))
    os.makedirs(os.path.join(root, "__files", "sub"))
    for i, mapping in enumerate(MATCHERS):
        with open(os.path.join(root, "mappings", "m%02d.json" % i), "w") as f:
            json.dump(mapping, f, indent=1)
    for name, content in (("more/priorities.json", PRIORITIES), ("responses.json", RESPONSES),
                          ("scenarios.json", SCENARIOS)):
        with open(os.path.join(root, "mappings", name), "w") as f:
            json.dump(content, f, indent=1)
    with open(os.path.join(root, "__files", "sub", "report.txt"), "w") as f:
        f.write("quarterly report\n")
    with open(os.path.join(root, "__files", "plain.txt"), "w") as f:
        f.write("served from the files\n")


class Answer:
    """What a raw socket got: the bytes, how the connection ended, and the parsed reply."""

    def __init__(self, data, ending, elapsed):
        self.data, self.ending, self.elapsed = data, ending, elapsed
        self.status = self.reason = None
        self.headers = []  # (name, value) in order
        self.body = b""
        self.chunks = None  # the chunk sizes, for a chunked body
        self.parse()

    def parse(self):
        head, sep, rest = self.data.partition(b"\r\n\r\n")
        if not sep or not head.startswith(b"HTTP/1."):
            return
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ", 2)
        self.status = int(parts[1])
        self.reason = parts[2] if len(parts) > 2 else ""
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.append((name.strip(), value.strip()))
        if (self.header("Transfer-Encoding") or "").lower() == "chunked":
            self.chunks, self.body = [], b""
            while True:
                size_line, sep, rest = rest.partition(b"\r\n")
                try:
                    size = int(size_line.split(b";")[0], 16)
                except ValueError:
                    self.chunks = None
                    self.body = size_line + sep + rest  # not a chunk: kept as sent
                    return
                if size == 0 or not sep:
                    return
                self.chunks.append(size)
                self.body += rest[:size]
                rest = rest[size + 2:]
        else:
            self.body = rest

    def header(self, name):
        values = self.values(name)
        return values[0] if values else None

    def values(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def __repr__(self):
        shown = self.data if len(self.data) < 600 else self.data[:600] + b"..."
        return "<%s after %d bytes: %r>" % (self.ending, len(self.data), shown)


def complete(data):
    """Whether data holds a whole reply: its head and the body its framing announces."""
    head, sep, rest = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    answer = Answer(data, "open", 0)
    length = answer.header("Content-Length")
    if length is not None:
        return len(rest) >= int(length)
    if (answer.header("Transfer-Encoding") or "").lower() == "chunked":
        return rest.endswith(b"0\r\n\r\n")
    return answer.status in (204, 304)


def ask(port, method, path, headers=(), body=b""):
    """One request; read to the close, or with a Connection header of the caller's, to the end
    of the reply (so that a peer keeping the connection shows its own framing)."""
    keep = any(name.lower() == "connection" for name, _ in headers)
    request = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (method, path, port)
    if not keep:
        request += "Connection: close\r\n"
    for name, value in headers:
        request += "%s: %s\r\n" % (name, value)
    if body or method in ("POST", "PUT"):
        request += "Content-Length: %d\r\n" % len(body)
    data, ending = b"", "eof"
    begun = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(request.encode("latin-1") + b"\r\n" + body)
        try:
            while not (keep and complete(data)):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            else:
                ending = "whole"
        except ConnectionResetError:
            ending = "reset"
    return Answer(data, ending, time.monotonic() - begun)


def admin(port, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else b""
    headers = [("Content-Type", "application/json")] if body is not None else []
    answer = ask(port, method, "/__admin" + path, headers, data)
    if answer.status is None or answer.status >= 300:
        raise RuntimeError("admin %s %s on port %d: %r" % (method, path, port, answer))
    return json.loads(answer.body) if answer.body.strip() else None


# The headers compared: those a stub sets and those the peer adds to a matched reply. Framing
# (Content-Length against chunked), Connection, Vary and Date are a documented difference.
def headers_that_matter(answer):
    shown = {}
    for name, value in answer.headers:
        key = name.lower()
        if key in ("content-type", "matched-stub-id", "matched-stub-name") or key.startswith("x-"):
            shown.setdefault(key, []).append(value)
    return shown


def report_summary(answer):
    """The unmatched report's first line and the closest stub's name (None without one)."""
    lines = answer.body.decode("utf-8", "replace").split("\n")
    first = next((line for line in lines if line.strip()), "")
    name = None
    dashes = [i for i, line in enumerate(lines) if line.startswith("-" * 100)]
    if len(dashes) >= 2:
        rows = lines[dashes[1] + 1:]
        # A blank row, then the stub's name and a blank row when it has one, then the method.
        if len(rows) > 2 and rows[1].split("|")[0].strip() and not rows[2].split("|")[0].strip():
            name = rows[1].split("|")[0].strip()
    return first.strip(), name


def same(*, report=False, chunks=False, min_ms=0, matched=None):
    """The comparison of a case both servers must answer alike: a report of an unmatched request
    or, unless matched is False, a reply of the stub the case is about (so that two equal wrong
    answers do not pass)."""
    if matched is None:
        matched = not report

    def compare(peer, ours):
        def view(a):
            shown = {"ending": a.ending, "status": a.status, "headers": headers_that_matter(a)}
            if a.status is None:
                shown["bytes"] = a.data
            elif report:
                shown["report"] = report_summary(a)
            else:
                shown["body"] = a.body
            if chunks:
                shown["chunks"] = a.chunks
            return shown

        p, o = view(peer), view(ours)
        differences = ["%s: peer %r, ours %r" % (k, p.get(k), o.get(k))
                       for k in dict.fromkeys(list(p) + list(o)) if p.get(k) != o.get(k)]
        if report and (peer.status != 404 or p["report"][0] != "Request was not matched"
                       or not p["report"][1]):
            differences.append("the peer's answer is no report naming a closest stub")
        if matched and peer.status is not None and not peer.header("Matched-Stub-Id"):
            differences.append("the peer matched no stub")
        for who, a in (("peer", peer), ("ours", ours)):
            if a.elapsed * 1000 < min_ms:
                differences.append("%s answered after %.0f ms, before the stub's %d ms" % (
                    who, a.elapsed * 1000, min_ms))
        return differences

    compare.deliberate = False
    return compare


def deliberate(why, check):
    """A case the README lists as a difference: check(peer, ours) returns what is not as said."""

    def compare(peer, ours):
        return check(peer, ours)

    compare.deliberate = why
    return compare


def problems(*pairs):
    return [text for ok, text in pairs if not ok]


def docroot_difference(peer, ours):
    return problems(
        (peer.status == 200 and peer.body == b"served from the files\n",
         "the peer should serve __files/plain.txt"),
        (ours.status == 404 and b"Request was not matched" in ours.body,
         "ours should answer 404 with the report"))


def malformed_difference(peer, ours):
    return problems(
        (peer.status == 200 and peer.data.endswith(b"\r\n\r\n" + PEER_GARBAGE)
         and peer.header("Matched-Stub-Id") is None,
         "the peer should send a bare 200 head, then its fixed bytes"),
        (ours.status == 201 and (ours.header("Transfer-Encoding") or "").lower() == "chunked"
         and ours.data.split(b"\r\n\r\n", 1)[1].startswith(b"zz\r\nabc"),
         "ours should send the stub's 201, chunked, then the size line zz and the body"),
        (ours.ending == "eof" and peer.ending == "eof", "both should close"))


def random_difference(peer, ours):
    return problems(
        (peer.data == PEER_GARBAGE, "the peer should send its fixed 36 bytes"),
        (len(ours.data) == 36 and not ours.data.startswith(b"HTTP/") and ours.data != PEER_GARBAGE,
         "ours should send 36 bytes of its own, no status line"),
        (ours.ending == "eof" and peer.ending == "eof", "both should close"))


def framing_difference(peer, ours):
    # The peer chunks a body it did not dribble on a connection it keeps, and ends it by the
    # close on one the client closes; ours sends its length. Same content otherwise.
    keep = peer.ending == "whole"
    chunked = (peer.header("Transfer-Encoding") or "").lower() == "chunked"
    return problems(
        (peer.header("Content-Length") is None and chunked == keep,
         "the peer should send the body %s" % ("chunked" if keep else "to the close")),
        (ours.header("Content-Length") == str(len(ours.body))
         and ours.header("Transfer-Encoding") is None, "ours should send a Content-Length"),
        (peer.status == ours.status and peer.body == ours.body
         and headers_that_matter(peer) == headers_that_matter(ours),
         "status, headers and body should agree (peer %r, ours %r)" % (
             (peer.status, headers_that_matter(peer), peer.body),
             (ours.status, headers_that_matter(ours), ours.body))))


def dribble_difference(peer, ours):
    # On a connection the client closes the peer dribbles the bare body; ours still chunks it.
    return problems(
        (peer.header("Transfer-Encoding") is None and peer.header("Content-Length") is None
         and peer.chunks is None, "the peer should send the body to the close, unchunked"),
        (ours.chunks == [2, 2, 2, 2, 2], "ours should send five chunks of two bytes"),
        (peer.status == ours.status and peer.body == ours.body
         and headers_that_matter(peer) == headers_that_matter(ours),
         "status, headers and body should agree"),
        (min(peer.elapsed, ours.elapsed) * 1000 >= 250, "both should take the whole duration"))


BASIC = "Basic " + base64.b64encode(b"u:p").decode()
JSON = [("Content-Type", "application/json")]
KEEP = [("Connection", "keep-alive")]

# (name, method, path, headers, body, comparison); run in order: the scenario cases depend on it.
CASES = [
    ("url: exact, jsonBody with the stub's Content-Type", "GET", "/users/1", [], b"", same()),
    ("url: the query is part of it", "GET", "/users/1?x=1", [], b"", same(report=True)),
    ("urlPath, header contains, matchesJsonPath: 201 and the stub's reason", "POST", "/users",
     JSON, b'{"name":"Bo"}', same()),
    ("urlPath: the header missing is unmatched", "POST", "/users", [], b'{"name":"Bo"}',
     same(report=True)),
    ("matchesJsonPath: the member missing is unmatched", "POST", "/users", JSON, b'{"x":1}',
     same(report=True)),
    ("queryParameters: decoded, absent:false means absent", "GET", "/search?q=a%20b", [], b"",
     same()),
    ("queryParameters: +, a blank", "GET", "/search?q=a+b", [], b"", same()),
    ("queryParameters: absent:false refuses a present page", "GET", "/search?q=a%20b&page=1", [],
     b"", same(report=True)),
    ("urlPattern: whole path and query", "GET", "/items/42?sort=up", [], b"", same()),
    ("urlPattern: no partial match", "GET", "/items/42x?sort=up", [], b"", same(report=True)),
    ("urlPathPattern: whole path, any query", "GET", "/files/abc?v=1", [], b"", same()),
    ("urlPathPattern: no partial match", "GET", "/files/abc/def", [], b"", same(report=True)),
    ("equalToJson: array order ignored, 1.0 equals 1", "POST", "/json/order", [],
     b'{"b": 1, "a": [3, 1, 2]}', same()),
    ("equalToJson: an extra element is a mismatch there", "POST", "/json/order", [],
     b'{"b": 1, "a": [3, 1, 2], "c": 0}', same(report=True)),
    ("equalToJson as a string: extra elements ignored", "POST", "/json/extra", [],
     b'{"a": {"b": 1, "c": 2}, "d": [1]}', same()),
    ("equalToJson: a body that is no JSON", "POST", "/json/extra", [], b'a=1', same(report=True)),
    ("matchesJsonPath: filter with && and a comparison", "POST", "/json/filter", [],
     b'{"items":[{"price":5,"kind":"book"},{"price":12,"kind":"book"}]}', same()),
    ("matchesJsonPath: no element passes the filter", "POST", "/json/filter", [],
     b'{"items":[{"price":12,"kind":"pen"}]}', same(report=True)),
    ("matchesJsonPath with a sub-matcher", "POST", "/json/sub", [], b'{"name":"Ann"}', same()),
    ("matchesJsonPath with a sub-matcher: another value", "POST", "/json/sub", [],
     b'{"name":"Bo"}', same(report=True)),
    ("equalTo caseInsensitive", "GET", "/hdr/ci", [("X-Mode", "FAST")], b"", same()),
    ("doesNotContain, matches, doesNotMatch; a missing header passes doesNotMatch", "GET",
     "/hdr/neg", [("X-Tag", "good"), ("X-Num", "123")], b"", same()),
    ("doesNotContain refuses", "GET", "/hdr/neg", [("X-Tag", "a bad one"), ("X-Num", "1")], b"",
     same(report=True)),
    ("matches is whole-value", "GET", "/hdr/neg", [("X-Tag", "good"), ("X-Num", "12a")], b"",
     same(report=True)),
    ("of repeated header lines one passing is enough", "GET", "/hdr/neg",
     [("X-Tag", "good"), ("X-Num", "x"), ("X-Num", "7")], b"", same()),
    ("contains ignores caseInsensitive", "GET", "/hdr/contains", [("X-C", "xabcx")], b"",
     same(report=True)),
    ("contains, case as given", "GET", "/hdr/contains", [("X-C", "xABCx")], b"", same()),
    ("cookies: matches one of several", "GET", "/cookie", [("Cookie", "a=1; sid=s-42")], b"",
     same()),
    ("cookies: no partial match", "GET", "/cookie", [("Cookie", "sid=s-42x")], b"",
     same(report=True)),
    ("basicAuthCredentials", "GET", "/basic", [("Authorization", BASIC)], b"", same()),
    ("basicAuthCredentials: wrong password", "GET", "/basic",
     [("Authorization", "Basic " + base64.b64encode(b"u:q").decode())], b"", same(report=True)),
    ("binaryEqualTo", "POST", "/binary", [], b"\x00\x01\xff", same()),
    ("binaryEqualTo: one byte off", "POST", "/binary", [], b"\x00\x01\xfe", same(report=True)),
    ("and, or with absent", "GET", "/logic?a=xy", [], b"", same()),
    ("or: the other branch", "GET", "/logic?a=yx&b=1", [], b"", same()),
    ("and: one part fails", "GET", "/logic?a=x", [], b"", same(report=True)),
    ("not: passes when missing", "GET", "/not", [], b"", same()),
    ("not: refuses its value", "GET", "/not?v=no", [], b"", same(report=True)),
    ("hasExactly: any order", "GET", "/multi?id=2&id=1", [], b"", same()),
    ("hasExactly: one too many", "GET", "/multi?id=1&id=2&id=2", [], b"", same(report=True)),
    ("method ANY takes DELETE", "DELETE", "/any", [], b"", same()),
    ("a method of its own", "FOO", "/foo", [], b"", same()),
    ("a lower-case stub method never matches", "GET", "/lower", [], b"", same(report=True)),
    ("an empty body counts as none", "POST", "/empty", [], b"", same(report=True)),
    ("anything passes a missing header", "GET", "/anything", [], b"", same()),
    ("priority: 1 beats 2 and none", "GET", "/prio", [], b"", same()),
    ("priority tie: the later in its file wins", "GET", "/tie", [], b"", same()),
    ("priority: none counts as 5, before 6", "GET", "/five", [], b"", same()),
    ("headers: repeated values, Content-Type", "GET", "/resp/headers", KEEP, b"",
     deliberate("the framing of a body", framing_difference)),
    ("headers, the connection closed by the client", "GET", "/resp/headers", [], b"",
     deliberate("the framing of a body", framing_difference)),
    ("base64Body: bytes, no Content-Type", "GET", "/resp/base64", [], b"", same()),
    ("bodyFileName under __files", "GET", "/resp/file", [], b"", same()),
    ("204 without a body", "GET", "/resp/204", [], b"", same()),
    ("status 999", "GET", "/resp/999", [], b"", same()),
    ("statusMessage as the reason", "GET", "/resp/message", [], b"",
     deliberate("the framing of a body", lambda p, o: framing_difference(p, o) + problems(
         (p.reason == o.reason == "Fine Thanks", "both reasons should be 'Fine Thanks' (peer %r, ours %r)"
          % (p.reason, o.reason))))),
    ("jsonBody compact, no Content-Type", "GET", "/resp/json", [], b"", same()),
    ("body beats jsonBody and base64Body", "GET", "/resp/wins", [], b"", same()),
    ("fixedDelayMilliseconds before the reply", "GET", "/resp/delay", [], b"", same(min_ms=150)),
    ("uniform delay", "GET", "/resp/uniform", [], b"", same(min_ms=20)),
    ("chunkedDribbleDelay: five chunks of two bytes", "GET", "/resp/dribble", KEEP, b"",
     same(chunks=True, min_ms=250)),
    ("chunkedDribbleDelay, the connection closed by the client", "GET", "/resp/dribble", [], b"",
     deliberate("ours chunks a dribbled body on every connection", dribble_difference)),
    ("CONNECTION_RESET_BY_PEER: a reset, no byte", "GET", "/fault/reset", [], b"", same()),
    ("a delay, then the fault", "GET", "/fault/late-reset", [], b"", same(min_ms=100)),
    ("EMPTY_RESPONSE: a close, no byte", "GET", "/fault/empty", [], b"", same()),
    ("MALFORMED_RESPONSE_CHUNK", "GET", "/fault/malformed", [], b"",
     deliberate("ours keeps the stub's status and sends the size line zz", malformed_difference)),
    ("RANDOM_DATA_THEN_CLOSE", "GET", "/fault/random", [], b"",
     deliberate("ours draws its 36 bytes from the seed", random_difference)),
    ("scenario: Started", "GET", "/todo", [], b"", same()),
    ("scenario: moved on", "GET", "/todo", [], b"", same()),
    ("scenario: stays", "GET", "/todo", [], b"", same()),
    ("scenario: no required state matches in every state", "POST", "/todo", [], b"", same()),
    ("scenario: the state is checked before priority", "GET", "/gate", [], b"", same()),
    ("scenario: then the priority-1 stub", "GET", "/gate", [], b"", same()),
    ("unmatched: the closest stub by URL", "GET", "/users/2", [], b"", same(report=True)),
    ("unmatched: the closest stub by method", "PUT", "/users/1", [], b"", same(report=True)),
    ("unmatched GET of a file under __files", "GET", "/plain.txt", [], b"",
     deliberate("ours serves no file for an unmatched GET", docroot_difference)),
]

# After every stub is removed through the admin API.
NO_STUBS = [
    ("unmatched with no stubs: the text that says so", "GET", "/users/1", [], b"",
     same(matched=False)),
]


def start(args, log):
    return subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT)


def wait_ready(port, proc, name, log):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            break
        try:
            if ask(port, "GET", "/__admin/mappings").status == 200:
                return
        except OSError:
            pass
        time.sleep(0.05)
    log.flush()
    with open(log.name, errors="replace") as f:
        sys.stderr.write(f.read()[-4000:])
    raise SystemExit("differential: %s did not come up on port %d" % (name, port))


def run_cases(cases, peer_port, our_port, counts):
    for name, method, path, headers, body, compare in cases:
        peer = ask(peer_port, method, path, headers, body)
        ours = ask(our_port, method, path, headers, body)
        try:
            differences = compare(peer, ours)
        except Exception as error:  # an answer the comparison could not read is a failure too
            differences = ["the comparison failed: %r" % error]
        kind = "deliberate: " + compare.deliberate if compare.deliberate else "same"
        if differences:
            counts["failed"] += 1
            print("FAIL %s %s  [%s] (%s)" % (method, path, name, kind))
            print("  peer: %r" % peer)
            print("  ours: %r" % ours)
            for line in differences:
                print("  differs: %s" % line)
        else:
            counts["passed"] += 1
            print("ok   %s %s  [%s] (%s)" % (method, path, name, kind))
        counts["deliberate" if compare.deliberate else "same"] += 1


def main():
    program, jar = sys.argv[1], sys.argv[2]
    folder = tempfile.mkdtemp(prefix="quolen-differential.")
    procs = []
    try:
        root = os.path.join(folder, "root")
        write_root(root)
        peer_port, our_port = free_port(), free_port()
        peer_log = open(os.path.join(folder, "peer.log"), "w")
        our_log = open(os.path.join(folder, "ours.log"), "w")
        procs.append(start(["java", "-jar", jar, "--port", str(peer_port), "--root-dir", root,
                            "--disable-banner"], peer_log))
        procs.append(start([program, "--headless", "--port", str(our_port), "--stubs", root,
                            "--admin", "--quiet", "--seed", "1"], our_log))
        wait_ready(our_port, procs[1], "quolentest", our_log)
        wait_ready(peer_port, procs[0], "WireMock", peer_log)
        loaded = [len(admin(p, "GET", "/mappings")["mappings"]) for p in (peer_port, our_port)]
        if loaded[0] != loaded[1]:
            raise SystemExit("differential: the peer loaded %d stubs, ours %d" % tuple(loaded))
        counts = {"passed": 0, "failed": 0, "same": 0, "deliberate": 0}
        run_cases(CASES, peer_port, our_port, counts)
        for port in (peer_port, our_port):
            # One by one: the peer's DELETE of every mapping deletes the mapping files.
            for mapping in admin(port, "GET", "/mappings")["mappings"]:
                admin(port, "DELETE", "/mappings/" + mapping["id"])
        run_cases(NO_STUBS, peer_port, our_port, counts)
        print("differential: %d cases (%d alike, %d deliberate differences), %d failed" % (
            counts["passed"] + counts["failed"], counts["same"], counts["deliberate"],
            counts["failed"]))
        return 1 if counts["failed"] else 0
    finally:
        for proc in procs:
            proc.terminate()
        for proc in procs:
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
