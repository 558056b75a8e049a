#!/usr/bin/env python3
"""A static event-stream server for the log benchmarks.

Serves, from memory, the bytes of event streams captured once from skiffd:
GET .../sse?...&service=NAME&... answers DIR/NAME.sse whole, with its length,
then closes. The server does nothing per event, so what a client spends on a
stream is the client's own cost, and the same bytes go to every client.

    static_sse.py PORT_FILE DIR

writes the port it listens on (127.0.0.1) to PORT_FILE once it accepts.
"""
import os
import socket
import sys
import threading
from urllib.parse import parse_qs, urlsplit


def load(directory):
    streams = {}
    for name in os.listdir(directory):
        if name.endswith(".sse"):
            with open(os.path.join(directory, name), "rb") as f:
                streams[name[: -len(".sse")]] = f.read()
    return streams


def serve(conn, streams):
    with conn:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(65536)
            if not chunk:
                return
            head += chunk
        target = head.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1")
        service = parse_qs(urlsplit(target).query).get("service", [""])[0]
        body = streams.get(service)
        if body is None:
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        conn.sendall(
            b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            b"Connection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n"
        )
        try:
            conn.sendall(body)
        except OSError:
            pass  # the client went away; its figure says so


def main():
    port_file, directory = sys.argv[1], sys.argv[2]
    streams = load(directory)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1024)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, streams), daemon=True).start()


if __name__ == "__main__":
    main()
