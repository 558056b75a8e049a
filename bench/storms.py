#!/usr/bin/env python3
"""Log endpoints that misbehave as real servers and fronts do, for bench/run.

    storms.py PORT_FILE STATS_FILE

Listens on a free port of 127.0.0.1 (written to PORT_FILE), serves until
SIGTERM, then writes to STATS_FILE one line per service: the service, the
number of stream connections and of polls it made, and the seconds between
its first and its last stream connection.

The service name of the stream path chooses the behaviour:
  retry    a "retry:" block and nothing else, then a clean end
  noid     the whole log again on every connection, events without ids,
           then a clean end (no "close")
  newid    the whole log again under new ids on every connection, then a cut
  replay   the whole log again with the same ids (Last-Event-ID ignored),
           then a clean end
A poll answers with the whole log, ended, whatever cursor it carries.
"""

import json
import signal
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

LINES = [f"line {i}\n" for i in range(1, 6)]


def piece(end, text, has_next=True):
    return json.dumps({"publish_logs": [{"stage_id": 1, "total_size": end,
                                         "item": {"log": text, "has_next": has_next}}]})


def pieces():
    out, end = [], 0
    for text in LINES:
        end += len(text)
        out.append(piece(end, text))
    return out


stats = {}
lock = threading.Lock()


def note(service, kind):
    with lock:
        s = stats.setdefault(service, {"streams": 0, "polls": 0, "first": None, "last": None})
        s[kind] += 1
        if kind == "streams":
            now = time.monotonic()
            s["first"] = s["first"] or now
            s["last"] = now
        return s["streams"]


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up mid-answer is what a storm is made of


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))

    def do_GET(self):
        service = parse_qs(urlparse(self.path).query).get("service", [""])[0]
        n = note(service, "streams")
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        events = ""
        if service == "retry":
            events = "retry: 1000\n\n"
        elif service == "noid":
            events = "".join(f"data: {p}\n\n" for p in pieces())
        elif service == "newid":
            events = "".join(f"id: {n}-{i}\ndata: {p}\n\n" for i, p in enumerate(pieces()))
        elif service == "replay":
            events = "".join(f"id: {i}\ndata: {p}\n\n" for i, p in enumerate(pieces()))
        self.chunk(events.encode())
        if service == "newid":
            # A cut: half a chunk, then the connection goes.
            self.wfile.write(b"40\r\nid: x")
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        self.wfile.write(b"0\r\n\r\n")
        self.close_connection = True

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = json.loads(self.rfile.read(length) or b"{}")
        note(body.get("service", ""), "polls")
        end = sum(len(t) for t in LINES)
        data = piece(end, "".join(LINES), has_next=False).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def main():
    port_file, stats_file = sys.argv[1], sys.argv[2]
    server = Server(("127.0.0.1", 0), Handler)

    def stop(*_):
        threading.Thread(target=server.shutdown).start()

    signal.signal(signal.SIGTERM, stop)
    with open(port_file, "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()
    with open(stats_file, "w") as f:
        for service, s in sorted(stats.items()):
            span = (s["last"] - s["first"]) if s["first"] else 0
            f.write(f"{service} {s['streams']} {s['polls']} {span:.3f}\n")


if __name__ == "__main__":
    main()
