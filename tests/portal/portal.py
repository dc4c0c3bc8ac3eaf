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


class Expectation:
    def __init__(self, method, path, status=200, body=None, raw=None, headers=None,
                 fault=None, delay=0.0, times=1, check=None):
        self.method = method
        self.path = path
        self.status = status
        self.body = body
        self.raw = raw
        self.headers = dict(headers or {})
        self.fault = fault  # None, "drop", "drop-after-read"
        self.delay = delay
        self.times = times
        self.check = check  # callable(request) -> None, may raise AssertionError
        self.seen = 0

    def matches(self, method, path):
        return self.method == method and self.path == path and self.seen < self.times


class Request:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body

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

            def log_message(self, *args):
                pass

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                req = Request(self.command, self.path, {k.lower(): v for k, v in self.headers.items()}, body)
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
                headers.update(exp.headers)
                if exp.raw is not None:
                    data = exp.raw if isinstance(exp.raw, bytes) else exp.raw.encode()
                elif exp.body is not None:
                    data = json.dumps(exp.body).encode()
                else:
                    data = b""
                self.reply(exp.status, data, headers)

            def reply(self, status, data, headers):
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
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
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        p.stop()
        sys.exit(0)
