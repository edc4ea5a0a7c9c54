"""Nightly request-log rollup.

A typical batch ETL step: take a day's worth of web-server access records, parse
them, drop the malformed ones, roll them up per (region, endpoint) and write a
small CSV summary that a dashboard picks up later.

The raw records are synthesised here (seeded, so every run is identical) so the
job needs nothing but the standard library. The shape mirrors the real thing:
the whole day is parsed into memory first because the rollup needs percentiles,
which is exactly where this job's memory peak comes from (`load_records`).

Usage: python etl_job.py [--records N] [--output DIR]
"""

import argparse
import csv
import io
import os
import random
import statistics
import tempfile
import time
from collections import defaultdict, namedtuple

REGIONS = ["eu-west", "eu-central", "us-east", "us-west", "ap-south", "ap-northeast"]
ENDPOINTS = [
    "/api/v1/orders", "/api/v1/orders/{id}", "/api/v1/customers", "/api/v1/customers/{id}",
    "/api/v1/invoices", "/api/v1/search", "/api/v1/login", "/api/v1/logout",
    "/static/app.js", "/static/app.css", "/healthz", "/metrics",
]
METHODS = ["GET", "GET", "GET", "POST", "PUT", "DELETE"]
STATUSES = [200] * 40 + [201] * 4 + [204] * 2 + [301, 304, 400, 401, 403, 404, 404, 500, 502, 503]

# One parsed access-log line. A namedtuple keeps the records compact while still
# readable in the rollup code.
Record = namedtuple("Record", "ts region endpoint method status latency_ms bytes_sent user_agent")

DEFAULT_RECORDS = 350_000


def synthetic_log_lines(count, seed=20240501):
    """Yield CSV lines as the log shipper would deliver them.

    About one line in 500 is deliberately damaged (truncated or with a
    non-numeric latency) so the parser's validation path is exercised.
    """
    rng = random.Random(seed)
    # Drawing every field separately from the generator dominates the run time,
    # so draw one 64-bit word per line and carve the fields out of it, with the
    # latency taken from a pre-drawn log-normal table (real latencies are skewed).
    latency_table = [round(rng.lognormvariate(3.0, 0.8), 2) for _ in range(4096)]
    n_reg, n_end, n_met, n_sta = len(REGIONS), len(ENDPOINTS), len(METHODS), len(STATUSES)
    day_start = 1714521600  # 2024-05-01T00:00:00Z
    for i in range(count):
        bits = rng.getrandbits(64)
        ts = day_start + (i * 86400) // count
        region = REGIONS[bits % n_reg]
        bits //= n_reg
        endpoint = ENDPOINTS[bits % n_end]
        bits //= n_end
        method = METHODS[bits % n_met]
        bits //= n_met
        status = STATUSES[bits % n_sta]
        bits //= n_sta
        latency = latency_table[bits & 4095]
        bits >>= 12
        sent = 200 + (bits & 0xFFFF)
        bits >>= 16
        agent = "client/%d.%d (build %05d)" % (1 + bits % 5, (bits >> 3) % 20, i % 99991)
        line = "%d,%s,%s,%s,%d,%s,%d,%s" % (ts, region, endpoint, method, status, latency, sent, agent)
        if i % 500 == 499:
            line = line[: len(line) // 2] if i % 1000 == 999 else line.replace(",%s," % latency, ",n/a,")
        yield line


def load_records(lines):
    """Parse and validate every line, keeping the whole day in memory.

    This is the job's memory peak: several hundred thousand records with their
    strings, ints and floats stay alive until the rollup is done.
    """
    records = []
    rejected = 0
    for row in csv.reader(lines):
        if len(row) != 8:
            rejected += 1
            continue
        try:
            records.append(Record(
                int(row[0]), row[1], row[2], row[3], int(row[4]),
                float(row[5]), int(row[6]), row[7],
            ))
        except ValueError:
            rejected += 1
    return records, rejected


def percentile(sorted_values, fraction):
    """Nearest-rank percentile of an already sorted list."""
    if not sorted_values:
        return 0.0
    index = min(len(sorted_values) - 1, max(0, int(round(fraction * len(sorted_values))) - 1))
    return sorted_values[index]


def roll_up(records):
    """Group by (region, endpoint) and compute the figures the dashboard shows."""
    latencies = defaultdict(list)
    errors = defaultdict(int)
    traffic = defaultdict(int)
    for rec in records:
        key = (rec.region, rec.endpoint)
        latencies[key].append(rec.latency_ms)
        traffic[key] += rec.bytes_sent
        if rec.status >= 500:
            errors[key] += 1

    rows = []
    for key in sorted(latencies):
        values = latencies[key]
        values.sort()
        rows.append({
            "region": key[0],
            "endpoint": key[1],
            "requests": len(values),
            "errors": errors[key],
            "p50_ms": percentile(values, 0.50),
            "p95_ms": percentile(values, 0.95),
            "p99_ms": percentile(values, 0.99),
            "mean_ms": round(statistics.fmean(values) if hasattr(statistics, "fmean")
                             else sum(values) / len(values), 2),
            "mib_sent": round(traffic[key] / 1048576.0, 1),
        })
    return rows


def write_summary(rows, output_dir):
    path = os.path.join(output_dir, "rollup.csv")
    buffer = io.StringIO()
    writer = csv.DictWriter(buffer, fieldnames=list(rows[0].keys()))
    writer.writeheader()
    writer.writerows(rows)
    with open(path, "w", newline="") as handle:
        handle.write(buffer.getvalue())
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=DEFAULT_RECORDS)
    parser.add_argument("--output", help="directory for rollup.csv (default: a temporary one)")
    args = parser.parse_args()

    started = time.perf_counter()
    records, rejected = load_records(synthetic_log_lines(args.records))
    parsed_at = time.perf_counter()
    rows = roll_up(records)
    # The raw records are not needed any more; give the memory back before writing.
    del records

    if args.output:
        os.makedirs(args.output, exist_ok=True)
        path = write_summary(rows, args.output)
    else:
        with tempfile.TemporaryDirectory(prefix="etl-rollup-") as tmp:
            path = write_summary(rows, tmp)
            path = "(temporary) " + os.path.basename(path)
    finished = time.perf_counter()

    total_requests = sum(r["requests"] for r in rows)
    total_errors = sum(r["errors"] for r in rows)
    worst = max(rows, key=lambda r: r["p99_ms"])
    print("etl_job: parsed %d records, rejected %d" % (total_requests, rejected))
    print("etl_job: %d groups, %d server errors (%.2f%%)"
          % (len(rows), total_errors, 100.0 * total_errors / total_requests))
    print("etl_job: slowest p99 %s %s = %.2f ms" % (worst["region"], worst["endpoint"], worst["p99_ms"]))
    print("etl_job: summary written to %s" % path)
    print("etl_job: parse %.2f s, rollup+write %.2f s"
          % (parsed_at - started, finished - parsed_at))


if __name__ == "__main__":
    main()
