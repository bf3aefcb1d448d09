#!/usr/bin/env python3
"""Start-up time and idle memory of the coordinator.

Starts `kilnworth` RUNS times (default 20) on a fresh folder with its embedded defaults and a
new database, and measures the time from the start of the process to the moment its port
accepts a connection (polled every 0.2 ms). Then leaves one coordinator idle for two seconds
and reads its resident set size and thread count. Prints the median and the worst start and
the idle figures. Loopback only.
    bench/startup.py [path/to/kilnworth]    (RUNS=20)
"""
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "kilnworth")
runs = int(os.environ.get("RUNS", "20"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.05):
            return True
    except OSError:
        return False


def start(folder):
    """A running coordinator and the seconds it took to accept a connection."""
    port = free_port()
    with open(os.path.join(folder, "config.yaml"), "w") as f:
        f.write(f"prewarm_model: false\ndb: {folder}/kw.db\n")
    began = time.perf_counter()
    proc = subprocess.Popen([binary, "-config", "config.yaml", "-port", str(port)], cwd=folder,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = began + 10
    while not accepts(port):
        if proc.poll() is not None or time.perf_counter() > deadline:
            proc.kill()
            sys.exit(f"startup: the coordinator did not start listening (exit {proc.poll()})")
        time.sleep(0.0002)
    return proc, time.perf_counter() - began


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split()[1]
    return "?"


def main():
    times = []
    for _ in range(runs):
        with tempfile.TemporaryDirectory() as folder:
            proc, took = start(folder)
            times.append(took * 1000)
            proc.terminate()
            proc.wait(timeout=10)
    with tempfile.TemporaryDirectory() as folder:
        proc, _ = start(folder)
        time.sleep(2)
        rss_kb = int(status_field(proc.pid, "VmRSS"))
        threads = status_field(proc.pid, "Threads")
        proc.terminate()
        proc.wait(timeout=10)
    times.sort()
    print(f"start to listening, {runs} starts on a fresh folder (ms): "
          f"median {statistics.median(times):.1f}, worst {times[-1]:.1f}")
    print(f"idle after 2 s: RSS {rss_kb / 1024:.1f} MB, {threads} threads")


main()
