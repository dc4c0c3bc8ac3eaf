#!/usr/bin/env python3
"""A loopback HTTP server for scripts/bench: answers every GET with a JSON
document chosen by the last path segment, with a Content-Length.

  rowsN     {"data": [N rows of six fields]}
  empties   a list of {} of 16 MiB
  numbers   a list of small numbers of 16 MiB

Prints "listening on http://127.0.0.1:PORT" once ready."""
import http.server
import re
import sys

LIMIT = 16 * 1024 * 1024


def row(i):
    return ('{"id":%d,"name":"thing-%06d","status":"%s","note":"first line of note %d\\n'
            'second line\\nthird line of text","count":%d,"price":%d.%02d}'
            % (i, i, "active" if i % 3 else "paused", i, i % 1000, i % 500, i % 100))


def rows(n):
    return ('{"data":[' + ",".join(row(i) for i in range(n)) + ']}').encode()


def filled(item):
    count = (LIMIT - 2 + 1) // (len(item) + 1)
    return ("[" + ",".join([item] * count) + "]").encode()


CACHE = {}


def body_for(name):
    if name not in CACHE:
        m = re.fullmatch(r"rows(\d+)", name)
        if m:
            CACHE[name] = rows(int(m.group(1)))
        elif name == "empties":
            CACHE[name] = filled("{}")
        elif name == "numbers":
            CACHE[name] = filled("7")
        else:
            return None
    return CACHE[name]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        name = self.path.split("?", 1)[0].rstrip("/").rsplit("/", 1)[-1]
        body = body_for(name)
        if body is None:
            self.send_response(404)
            body = b'{"title":"not found"}'
        else:
            self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    for name in sys.argv[1:]:
        body_for(name)
    print("listening on http://127.0.0.1:%d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
