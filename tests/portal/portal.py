"""A fake portal for end-to-end tests: a real HTTP server on 127.0.0.1 that
answers only what a test case told it to expect, and logs every request.

Use it in-process (Portal().start()) or run it alone, which prints the port:
    python3 tests/portal/portal.py
"""
import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


MIB16 = 16 * 1024 * 1024


def sized_json(size):
    """A valid JSON document of exactly `size` bytes (at least 12): an object
    whose "data" member is a string of "a" characters."""
    head, tail = b'{"data":"', b'"}'
    assert size >= len(head) + len(tail) + 1
    return head + b"a" * (size - len(head) - len(tail)) + tail


class Expectation:
    def __init__(self, method, path, status=200, body=None, raw=None, headers=None,
                 fault=None, delay=0.0, times=1, check=None, redirect=None):
        self.method = method
        self.path = path
        self.status = status
        self.body = body
        self.raw = raw
        self.headers = dict(headers or {})
        # redirect: a path on this portal (or an absolute URL) sent as the
        # Location of a 3xx reply; the status becomes 302 unless one is given.
        self.redirect = redirect
        if redirect is not None and not 300 <= status <= 399:
            self.status = 302
        # None; "drop" or "drop-after-read": close the connection without an
        # answer; "truncate": send the head and the body, but announce 100
        # bytes more than are sent, then close.
        self.fault = fault
        self.delay = delay
        self.times = times
        self.check = check  # callable(request) -> None, may raise AssertionError
        self.seen = 0

    def matches(self, method, path):
        return self.method == method and self.path == path and self.seen < self.times


class Request:
    def __init__(self, method, path, headers, body, connection=0):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body
        self.connection = connection  # 1 for the first TCP connection accepted, 2 for the next...
        self.received = time.monotonic()

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"{self.method} {self.path}"


class Portal:
    def __init__(self):
        self.expectations = []
        self.log = []
        self.unexpected = []
        self.failures = []
        self.lock = threading.Lock()
        self.connections = 0
        self.server = None
        self.thread = None

    # --- scenario -------------------------------------------------------
    def expect(self, method, path, **kw):
        exp = Expectation(method, path, **kw)
        with self.lock:
            self.expectations.append(exp)
        return exp

    def pages(self, path, pages, meta=None, first_query="limit=100", cursor="c"):
        """Expect a paged GET of `path`: one request per entry of `pages` (each
        a list of items). Page k (from 1) is asked for with `first_query`
        followed, from the second page on, by "&cursor=" + cursor + str(k); every
        page but the last names the next one in "meta"."next_cursor", the last
        page carries `meta` (default {"total": number of all items}).
        Returns the expectations in order."""
        total = sum(len(p) for p in pages)
        last_meta = {"total": total} if meta is None else meta
        out = []
        for k, items in enumerate(pages, start=1):
            query = first_query if k == 1 else f"{first_query}&cursor={cursor}{k}"
            target = f"{path}?{query}" if query else path
            page_meta = last_meta if k == len(pages) else {"next_cursor": f"{cursor}{k + 1}"}
            out.append(self.expect("GET", target, body={"data": list(items), "meta": page_meta}))
        return out

    def requests(self):
        """(method, path with query) of every request received, in order."""
        with self.lock:
            return [(r.method, r.path) for r in self.log]

    def unmet(self):
        with self.lock:
            return [f"{e.method} {e.path}" for e in self.expectations if e.seen < e.times]

    @property
    def origin(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    # --- server ---------------------------------------------------------
    def start(self):
        portal = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                with portal.lock:
                    portal.connections += 1
                    self.connection_number = portal.connections

            def log_message(self, *args):
                pass

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                req = Request(self.command, self.path, {k.lower(): v for k, v in self.headers.items()}, body,
                              self.connection_number)
                with portal.lock:
                    portal.log.append(req)
                    exp = next((e for e in portal.expectations if e.matches(req.method, req.path)), None)
                    if exp is None:
                        portal.unexpected.append(req)
                    else:
                        exp.seen += 1
                if exp is None:
                    return self.reply(599, b'{"title":"unexpected request in test"}', {"Content-Type": "application/json"})
                if exp.check is not None:
                    try:
                        exp.check(req)
                    except AssertionError as e:  # reported at the end of the case
                        with portal.lock:
                            portal.failures.append(f"{req}: {e}")
                if exp.delay:
                    time.sleep(exp.delay)
                if exp.fault in ("drop", "drop-after-read"):
                    self.close_connection = True
                    try:
                        self.connection.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    return
                headers = {"Content-Type": "application/json"}
                if exp.redirect is not None:
                    target = exp.redirect
                    headers["Location"] = target if "://" in target else portal.origin + target
                headers.update(exp.headers)
                if exp.raw is not None:
                    data = exp.raw if isinstance(exp.raw, bytes) else exp.raw.encode()
                elif exp.body is not None:
                    data = json.dumps(exp.body).encode()
                else:
                    data = b""
                if exp.fault == "truncate":
                    self.close_connection = True
                    self.reply(exp.status, data, headers, announced=len(data) + 100)
                    return
                self.reply(exp.status, data, headers)

            def reply(self, status, data, headers, announced=None):
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data) if announced is None else announced))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        # A short poll keeps stop() (and so each test's teardown) quick.
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.02},
                                       daemon=True)
        self.thread.start()
        return self

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()


if __name__ == "__main__":
    p = Portal().start()
    print(f"listening on {p.origin}", flush=True)
    try:
        for _ in range(24):  # serves for a day at most
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        p.stop()
        sys.exit(0)
