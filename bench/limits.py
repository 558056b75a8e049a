#!/usr/bin/env python3
"""Measures skiffd against a hostile local client.

  bench/limits.py [SKIFFD]     (default build/backend/cmd/skiffd/skiffd)

flood      32 clients sending chunked bodies as fast as they can for 30 s,
           reconnecting after each answer: skiffd's peak and final RSS
tricklers  4,500 connections trickling their heads a byte a second: the
           latency of a real request beside them, and skiffd's threads
streams    2,000 log stream clients on a running pipeline, then gone:
           how many were served and refused, and the threads left after
"""
import json
import os
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SKIFFD = sys.argv[1] if len(sys.argv) > 1 else "build/backend/cmd/skiffd/skiffd"


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return -1


def start(root):
    proc = subprocess.Popen(
        [SKIFFD, "--listen", "127.0.0.1:0", "--exec", "--root", root, "--ephemeral"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    port = int(line.split("127.0.0.1:")[1].split()[0])
    return proc, port


def head(port, start_line, fields=""):
    return f"{start_line} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{fields}\r\n".encode()


def request(port, path, body):
    data = json.dumps(body).encode()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head(port, "POST " + path, "Content-Type: application/json\r\n"
                   f"Content-Length: {len(data)}\r\n") + data)
    out = b""
    while chunk := s.recv(65536):
        out += chunk
    s.close()
    return out


def flood(pid, port, seconds=30, clients=32):
    chunk = b"10000\r\n" + b" " * 65536 + b"\r\n"
    start_head = head(port, "POST /api/deployment/publish",
                      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n")
    sel = selectors.DefaultSelector()

    def connect():
        s = socket.create_connection(("127.0.0.1", port))
        s.setblocking(False)
        s.sendall(start_head)
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)

    for _ in range(clients):
        connect()
    sent = 0
    answers = {}
    peak = 0
    end = time.monotonic() + seconds
    next_sample = 0
    while time.monotonic() < end:
        for key, events in sel.select(0.1):
            s = key.fileobj
            if events & selectors.EVENT_READ:
                try:
                    code = s.recv(65536)[9:12].decode() or "closed"
                except OSError:
                    code = "reset"
                answers[code] = answers.get(code, 0) + 1
                sel.unregister(s)
                s.close()
                connect()
                continue
            try:
                sent += s.send(chunk)
            except BlockingIOError:
                pass
            except OSError:
                sel.unregister(s)
                s.close()
                connect()
        if time.monotonic() > next_sample:
            peak = max(peak, status_field(pid, "VmRSS"))
            next_sample = time.monotonic() + 0.1
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    time.sleep(2)
    print(f"flood: {sent / 2**20:.0f} MiB sent in {seconds} s by {clients} clients, "
          f"answers {answers}; skiffd RSS peak {peak / 1024:.1f} MiB, "
          f"after {status_field(pid, 'VmRSS') / 1024:.1f} MiB")


def timed_request(port, body):
    t = time.monotonic()
    out = request(port, "/api/deployment/pipeline/status", body)
    assert out.startswith(b"HTTP/1.1 200"), out[:100]
    return (time.monotonic() - t) * 1000


def tricklers(pid, port, n=4500):
    status = {"header": {"user_id": 7, "workspace_key": "ws"}, "env_name": "dev", "service": "x"}
    alone = statistics.median(timed_request(port, status) for _ in range(20))
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"POST /api/deployment/publish HTTP/1.1\r\n")
        socks.append(s)
    latencies = []
    for i in range(20):
        for s in socks[i::20]:
            try:
                s.send(b"X")
            except OSError:
                pass
        latencies.append(timed_request(port, status))
        time.sleep(0.25)
    print(f"tricklers: {n} open; a real request took median "
          f"{statistics.median(latencies):.1f} ms, max {max(latencies):.1f} ms "
          f"(alone: median {alone:.1f} ms); "
          f"skiffd threads {status_field(pid, 'Threads')}")
    for s in socks:
        s.close()


def streams(pid, port, root, n=2000):
    os.makedirs(os.path.join(root, "worker"), exist_ok=True)
    publish = {"header": {"user_id": 7, "workspace_key": "ws"}, "env_name": "dev",
               "yaml": "project: shop\n",
               "publish_service_infos": [{"service_name": "worker", "version": "1",
                                          "work_dir": "worker", "steps": ["sleep 300"]}]}
    out = request(port, "/api/deployment/publish", publish)
    answer = json.loads(out.split(b"\r\n\r\n", 1)[1])
    assert not answer.get("header", {}).get("code"), answer
    project = answer["project_id"]
    path = f"GET /api/deployment/publish/logs/sse?projectId={project}&env=dev&service=worker"
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(head(port, path, "Accept: text/event-stream\r\n"))
        socks.append(s)
    served = refused = 0
    for s in socks:
        s.settimeout(10)
        first = s.recv(64)
        served += first.startswith(b"HTTP/1.1 200")
        refused += first.startswith(b"HTTP/1.1 503")
    busy = status_field(pid, "Threads")
    for s in socks:
        s.close()
    time.sleep(8)
    print(f"streams: {n} clients, {served} served, {refused} refused (503); skiffd threads "
          f"{busy} while open, {status_field(pid, 'Threads')} 8 s after they left")


def main():
    with tempfile.TemporaryDirectory() as root:
        proc, port = start(root)
        try:
            print(f"skiffd idle: RSS {status_field(proc.pid, 'VmRSS') / 1024:.1f} MiB, "
                  f"threads {status_field(proc.pid, 'Threads')}")
            flood(proc.pid, port)
            tricklers(proc.pid, port)
            streams(proc.pid, port, root)
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
