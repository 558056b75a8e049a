#!/usr/bin/env python3
"""Measures skiffd against a hostile local client.

  bench/limits.py [SKIFFD [SECTION...]]
                    (default build/backend/cmd/skiffd/skiffd, every section)

flood      32 clients sending chunked bodies as fast as they can for 30 s,
           reconnecting after each answer: skiffd's peak and final RSS
tricklers  4,500 connections trickling their heads a byte a second: the
           latency of a real request beside them, and skiffd's threads
streams    2,000 log stream clients on a running pipeline, then gone:
           how many were served and refused, and the threads left after
held       bodies held back, each kept up by reconnecting: 1,300
           connections that send a whole head with Expect: 100-continue
           and no body; 1,300 that send most of a body, then a byte a
           second; 16 that send 16 MiB less 10 bytes and stall. Beside
           each, the latency of a stop and a publish (median of 20) against
           the same requests idle, and the publishes refused
"""
import json
import multiprocessing
import os
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SKIFFD = sys.argv[1] if len(sys.argv) > 1 else "build/backend/cmd/skiffd/skiffd"
SECTIONS = sys.argv[2:] or ["flood", "tricklers", "streams", "held"]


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


def hold(port, how, n, stop):
    """Keeps n connections holding their bodies back, until stop is set:
    one that is answered or dropped is replaced at once."""
    length = {"expect": 1000, "trickle": 100000, "budget": 16 << 20}[how]
    fields = "Content-Type: application/json\r\n" f"Content-Length: {length}\r\n"
    if how == "expect":
        fields += "Expect: 100-continue\r\n"
    first = head(port, "POST /api/deployment/publish", fields)
    first += {"expect": b"", "trickle": b" " * 60000, "budget": b" " * (length - 10)}[how]
    sel = selectors.DefaultSelector()

    def connect():
        s = socket.create_connection(("127.0.0.1", port))
        try:
            s.sendall(first)
        except OSError:
            pass
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)

    for _ in range(n):
        connect()
    next_byte = time.monotonic() + 1
    while not stop.is_set():
        for key, _ in sel.select(0.1):
            # A 100 Continue leaves the connection held; its end does not.
            try:
                if key.fileobj.recv(65536):
                    continue
            except OSError:
                pass
            sel.unregister(key.fileobj)
            key.fileobj.close()
            connect()
        if how == "trickle" and time.monotonic() > next_byte:
            for key in list(sel.get_map().values()):
                try:
                    key.fileobj.send(b" ")
                except OSError:
                    pass
            next_byte = time.monotonic() + 1
    for key in list(sel.get_map().values()):
        key.fileobj.close()


def timed(port, path, body):
    t = time.monotonic()
    out = request(port, path, body)
    ms = (time.monotonic() - t) * 1000
    answer = json.loads(out.split(b"\r\n\r\n", 1)[1]) if out.startswith(b"HTTP/1.1 200") else {}
    code = answer.get("code", answer.get("header", {}).get("code", 0)) if answer else out[9:12]
    return ms, code


def real_requests(port, root):
    """The median latency of a stop and of a publish, and the publishes
    refused, over 20 of each."""
    os.makedirs(os.path.join(root, "real"), exist_ok=True)
    ident = {"user_id": 7, "workspace_key": "held"}
    stop = {"header": ident, "env_name": "dev"}
    publish = {"header": ident, "env_name": "dev", "yaml": "project: held\n",
               "publish_service_infos": [{"service_name": "real", "version": "1",
                                          "work_dir": "real", "steps": ["true"]}]}
    stops, publishes, refused = [], [], 0
    for _ in range(20):
        stops.append(timed(port, "/api/deployment/publish/stop", stop)[0])
        ms, code = timed(port, "/api/deployment/publish", publish)
        publishes.append(ms)
        refused += code not in (0, None)
        time.sleep(0.1)
    return statistics.median(stops), statistics.median(publishes), refused


def held(pid, port, root):
    idle_stop, idle_publish, _ = real_requests(port, root)
    print(f"held: idle: stop median {idle_stop:.1f} ms, publish median {idle_publish:.1f} ms")
    for how, n in (("expect", 1300), ("trickle", 1300), ("budget", 16)):
        stop = multiprocessing.Event()
        attacker = multiprocessing.Process(target=hold, args=(port, how, n, stop))
        attacker.start()
        time.sleep(3)
        threads = status_field(pid, "Threads")
        stop_ms, publish_ms, refused = real_requests(port, root)
        stop.set()
        attacker.join()
        print(f"held: {how} x{n}: stop median {stop_ms:.1f} ms ({stop_ms / idle_stop:.2f}x), "
              f"publish median {publish_ms:.1f} ms ({publish_ms / idle_publish:.2f}x), "
              f"{refused} of 20 publishes refused; skiffd threads {threads}")
        time.sleep(3)


def main():
    with tempfile.TemporaryDirectory() as root:
        proc, port = start(root)
        try:
            print(f"skiffd idle: RSS {status_field(proc.pid, 'VmRSS') / 1024:.1f} MiB, "
                  f"threads {status_field(proc.pid, 'Threads')}")
            if "flood" in SECTIONS:
                flood(proc.pid, port)
            if "tricklers" in SECTIONS:
                tricklers(proc.pid, port)
            if "streams" in SECTIONS:
                streams(proc.pid, port, root)
            if "held" in SECTIONS:
                held(proc.pid, port, root)
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
