#!/usr/bin/env python3
"""Crash safety of the coordinator's files: kill -9 during writes, then check every file.

Each round starts the coordinator on the same folder, sends configuration write-backs
(PUT /api/ui/prefs), provider adds and deletes (the secrets file), vector memory saves
(POST /api/memory, memory enabled) and SQLite writes (memos, sessions) from a few threads,
and kills the process with SIGKILL at a random moment. Then every YAML and JSON file in the
folder must parse, the database must pass PRAGMA integrity_check, and the next round's start
must read it all back. Loopback only; run on demand.

  bench/kill_test.py [--rounds 30] [--build build]
Binaries: <build>/kilnworth and <build>/tests/fake_model_server, or KW_COORDINATOR /
KW_FAKE_MODEL_SERVER.
"""
import argparse
import json
import os
import random
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

import yaml


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(base, method, path, body=None, timeout=5):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def wait_up(base, proc, seconds=15):
    end = time.time() + seconds
    while time.time() < end:
        if proc.poll() is not None:
            return False
        try:
            if request(base, "GET", "/health", timeout=1) == 200:
                return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def writer(base, kind, stop, counts, lock):
    n = 0
    while not stop.is_set():
        n += 1
        tag = f"{threading.get_ident() % 10000}-{n}"
        try:
            if kind == "prefs":
                status = request(base, "PUT", "/api/ui/prefs",
                                 {"theme": random.choice(["dark", "light"]), "font_size": random.randint(10, 20),
                                  "terminal_shell": "sh"})
            elif kind == "providers":
                name = f"p{random.randint(0, 20)}"
                if random.random() < 0.3:
                    status = request(base, "DELETE", f"/api/providers/{name}")
                else:
                    status = request(base, "POST", "/api/providers",
                                     {"name": name, "provider": "openai", "base_url": "http://127.0.0.1:9/v1",
                                      "model": "m", "api_key": "sk-" + tag})
            elif kind == "memory":
                status = request(base, "POST", "/api/memory", {"text": f"note {tag} " + "x" * random.randint(0, 400)})
            elif kind == "memo":
                status = request(base, "POST", "/api/memo", {"text": f"memo {tag}", "author": "kill"})
            else:
                status = request(base, "POST", "/api/sessions", {"title": f"s {tag}"})
            with lock:
                counts[kind] = counts.get(kind, 0) + (1 if status < 400 else 0)
        except OSError:
            return  # the coordinator is gone


def check_files(folder):
    """Names of files that do not parse, and temporary files left behind."""
    torn, leftovers = [], []
    for root, _, files in os.walk(folder):
        for f in files:
            path = os.path.join(root, f)
            rel = os.path.relpath(path, folder)
            try:
                if f.endswith((".yaml", ".yml")):
                    with open(path) as fh:
                        yaml.safe_load(fh)
                elif f.endswith(".json"):
                    with open(path) as fh:
                        json.load(fh)
                elif f.endswith(".db"):
                    con = sqlite3.connect(path)
                    try:
                        result = con.execute("PRAGMA integrity_check").fetchall()
                    finally:
                        con.close()
                    if result != [("ok",)]:
                        torn.append(f"{rel}: {result[:3]}")
                elif ".tmp" in f or f.startswith("."):
                    if f not in (".secrets.yaml",):
                        leftovers.append(rel)
            except Exception as e:  # noqa: BLE001 - any failure to read is the finding
                torn.append(f"{rel}: {e}")
    return torn, leftovers


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=30)
    ap.add_argument("--build", default=os.environ.get("KW_BUILD_DIR", "build"))
    args = ap.parse_args()
    # Absolute: the coordinator starts in its own folder.
    coord_bin = os.path.abspath(os.environ.get("KW_COORDINATOR", os.path.join(args.build, "kilnworth")))
    fake_bin = os.path.abspath(os.environ.get("KW_FAKE_MODEL_SERVER", os.path.join(args.build, "tests", "fake_model_server")))

    folder = tempfile.mkdtemp(prefix="kw-kill-")
    fake_port, port = free_port(), free_port()
    fake = subprocess.Popen([fake_bin, "-port", str(fake_port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(os.path.join(folder, "config.yaml"), "w") as fh:
        fh.write("prewarm_model: false\nheartbeat: 1s\ndb: kw.db\nsecrets_file: .secrets.yaml\n"
                 f"provider:\n  ollama_url: http://127.0.0.1:{fake_port}\n"
                 "memory:\n  enabled: true\n  dir: data/memory\n")
    env = dict(os.environ, HOME=folder)
    base = f"http://127.0.0.1:{port}"
    all_torn, all_leftovers, counts, lock = [], set(), {}, threading.Lock()
    rounds = 0
    try:
        for rnd in range(args.rounds):
            log = open(os.path.join(folder, "..", os.path.basename(folder) + ".log"), "ab")
            proc = subprocess.Popen([coord_bin, "-config", "config.yaml", "-port", str(port)], cwd=folder,
                                    stdout=log, stderr=log, env=env)
            if not wait_up(base, proc):
                proc.kill()
                proc.wait()
                all_torn.append(f"round {rnd}: the coordinator did not start on the files the last kill left")
                break
            stop = threading.Event()
            threads = [threading.Thread(target=writer, args=(base, k, stop, counts, lock), daemon=True)
                       for k in ("prefs", "providers", "memory", "memo", "sessions") for _ in range(2)]
            for t in threads:
                t.start()
            time.sleep(random.uniform(0.3, 1.5))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            stop.set()
            for t in threads:
                t.join(timeout=10)
            rounds += 1
            torn, leftovers = check_files(folder)
            all_torn += [f"round {rnd}: {t}" for t in torn]
            all_leftovers.update(leftovers)
        # A clean start after the last kill must clear what the kills left.
        proc = subprocess.Popen([coord_bin, "-config", "config.yaml", "-port", str(port)], cwd=folder,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        started = wait_up(base, proc)
        proc.terminate()
        proc.wait()
        _, remaining = check_files(folder)
        print(f"rounds: {rounds}")
        print("successful writes before the kills: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
        print(f"torn files: {len(all_torn)}")
        for t in all_torn:
            print("  " + t)
        print(f"temporary files the kills left: {len(all_leftovers)}; "
              f"left after the next start: {', '.join(remaining) if started else 'the coordinator did not start'}"
              f"{'none' if started and not remaining else ''}")
        return 1 if all_torn or remaining or not started else 0
    finally:
        fake.terminate()
        fake.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    raise SystemExit(main())
