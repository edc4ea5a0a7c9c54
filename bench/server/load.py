#!/usr/bin/env python3
"""Load run of the report service: 32 concurrent clients, each registering and uploading
20 archives of 5 MiB, against quillbeam-server on SQLite and on PostgreSQL; every archive
is read back and compared. Throughput is set against the loopback copy rate of the same
harness (its own null service), and the server's memory is read after each of two
identical rounds: it must not grow with the number of uploads.

    bench/server/load.py --build build [--clients 32] [--archives 20] [--size-mib 5] [--runs 1]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "integration"))


def rss_kib(pid, field="VmRSS"):
    with open("/proc/{}/status".format(pid)) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def run_load(tool, args, port=None, keys=None):
    argv = [tool, "--clients", str(args.clients), "--archives", str(args.archives),
            "--size", str(args.size_mib * 1024 * 1024)]
    argv += ["--sink"] if port is None else ["--port", str(port), "--keys", keys]
    done = subprocess.run(argv, stdout=subprocess.PIPE, universal_newlines=True, check=True, timeout=3600)
    return json.loads(done.stdout)


def measure_backend(name, server_bin, tool, args, data, database=None):
    store = ["--data", data] + (["--database", database] if database else [])
    keys_path = os.path.join(data, "..", name + "-keys.txt")
    with open(keys_path, "w") as keys:
        for c in range(args.clients):
            out = subprocess.run([server_bin, "keys", "add"] + store + ["load-{}".format(c)], check=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, universal_newlines=True).stdout
            fields = dict(line.split(": ", 1) for line in out.strip().splitlines())
            keys.write("{} {}\n".format(fields["access key"], fields["access secret"]))
    server = subprocess.Popen([server_bin, "serve", "--listen", "127.0.0.1:0"] + store, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, universal_newlines=True)
    try:
        url = server.stdout.readline().split()[-1]
        port = int(url.rsplit(":", 1)[1])
        rounds = []
        for _ in range(2):
            result = run_load(tool, args, port, keys_path)
            result["rss_mib"] = rss_kib(server.pid) / 1024
            rounds.append(result)
        peak = rss_kib(server.pid, "VmHWM") / 1024
    finally:
        server.terminate()
        server.wait(timeout=120)
    return rounds, peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--clients", type=int, default=32)
    parser.add_argument("--archives", type=int, default=20)
    parser.add_argument("--size-mib", type=int, default=5)
    parser.add_argument("--sink-runs", type=int, default=9)
    parser.add_argument("--backends", default="sqlite,postgres")
    args = parser.parse_args()
    server_bin = os.path.join(args.build, "quillbeam-server")
    subprocess.run(["cmake", "--build", args.build, "--target", "quillbeam-server-load"], check=True,
                   stdout=subprocess.DEVNULL)
    tool = os.path.join(args.build, "quillbeam-server-load")
    total = args.clients * args.archives
    print("load: {} clients x {} archives of {} MiB = {} uploads of {:.0f} MiB each round".format(
        args.clients, args.archives, args.size_mib, total, total * args.size_mib))

    sink = [run_load(tool, args) for _ in range(args.sink_runs)]
    rates = [r["mib_per_s"] for r in sink]
    loopback = max(rates)
    print("loopback copy rate (same harness, null service), {} runs: best {:.0f} MiB/s, median {:.0f} MiB/s".format(
        len(rates), loopback, statistics.median(rates)))

    root = tempfile.mkdtemp(prefix="quillbeam-load-")
    cluster = None
    try:
        for backend in args.backends.split(","):
            data = os.path.join(root, backend)
            os.makedirs(data)
            database = None
            if backend == "postgres":
                from server_support import PostgresCluster, postgres_bin_dir

                if postgres_bin_dir() is None:
                    print("postgres: skipped (PostgreSQL server programs not installed)")
                    continue
                cluster = PostgresCluster().start()
                database = cluster.url()
            rounds, peak = measure_backend(backend, server_bin, tool, args, data, database)
            for n, r in enumerate(rounds, 1):
                print("{} round {}: {:.0f} MiB/s = {:.0%} of the loopback copy rate; upload p50 {:.0f} ms, p99 {:.0f} ms; "
                      "register p50 {:.1f} ms, p99 {:.1f} ms; lost {}, corrupted {}, errors {}; server RSS after "
                      "{} uploads: {:.0f} MiB; first sign-in of {} keys (slow hash, untimed above): {:.1f} s".format(
                          backend, n, r["mib_per_s"], r["mib_per_s"] / loopback, r["upload_p50_ms"],
                          r["upload_p99_ms"], r["create_p50_ms"], r["create_p99_ms"], r["lost"], r["corrupted"],
                          r["errors"], n * r["uploads"], r["rss_mib"], args.clients, r["first_login_s"]))
            print("{}: server peak RSS {:.0f} MiB".format(backend, peak))
            if cluster is not None:
                cluster.stop()
                cluster = None
    finally:
        if cluster is not None:
            cluster.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
