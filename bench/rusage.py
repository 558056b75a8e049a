#!/usr/bin/env python3
"""Runs a command with its output to /dev/null and prints "WALL CPU STATUS":
its wall seconds, its user + system seconds as wait4 reports them (to the
microsecond, where /usr/bin/time rounds to ten milliseconds), and its exit
status. The command inherits this process's CPU affinity (taskset)."""
import os
import sys
import time

start = time.monotonic()
pid = os.fork()
if pid == 0:
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)
    os.execvp(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
wall = time.monotonic() - start
print(f"{wall:.4f} {usage.ru_utime + usage.ru_stime:.4f} {os.waitstatus_to_exitcode(status)}")
