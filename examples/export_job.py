"""Partitioned data export with a thread pool.

Renders a customer table into JSON-lines partitions, then compresses,
checksums and writes the partitions with a pool of worker threads, and finally
writes a manifest - the shape of a typical "export to the data lake" batch job.

The rows are synthesised from a seeded generator, so every run produces the
same partitions and the same checksums. Compression and hashing release the
interpreter lock, so the workers genuinely overlap; the per-line validation
they also do is plain Python and competes for the lock, which is what a
thread timeline of this job shows. The memory peak is the rendered partitions,
all held at once by `render_partitions` before they are handed to the pool.

Usage: python export_job.py [--rows N] [--partitions N] [--workers N] [--output DIR]
"""

import argparse
import hashlib
import json
import os
import random
import tempfile
import threading
import time
import zlib
from concurrent.futures import ThreadPoolExecutor

FIRST = ["Ada", "Bram", "Chloe", "Dmitri", "Elif", "Farah", "Goran", "Hana", "Ines", "Jonas", "Kaito", "Lena"]
LAST = ["Andersen", "Baptiste", "Costa", "Dubois", "Eriksen", "Fischer", "Garcia", "Horvat", "Ivanova", "Jansen"]
PLANS = ["free", "starter", "team", "business", "enterprise"]
COUNTRIES = ["DE", "FR", "NL", "SE", "PL", "ES", "IT", "PT", "DK", "FI", "IE", "AT"]

DEFAULT_ROWS = 360_000
DEFAULT_PARTITIONS = 24


def customer_rows(count, seed=42):
    """Yield one customer dict per row, as a database cursor would."""
    rng = random.Random(seed)
    for customer_id in range(1, count + 1):
        bits = rng.getrandbits(64)
        first = FIRST[bits % len(FIRST)]
        last = LAST[(bits >> 8) % len(LAST)]
        yield {
            "id": customer_id,
            "name": "%s %s" % (first, last),
            "email": "%s.%s%d@example.com" % (first.lower(), last.lower(), customer_id),
            "plan": PLANS[(bits >> 16) % len(PLANS)],
            "country": COUNTRIES[(bits >> 24) % len(COUNTRIES)],
            "seats": 1 + (bits >> 32) % 250,
            "mrr_cents": (bits >> 40) % 500_000,
            "active": bool((bits >> 60) & 1),
        }


def render_partitions(rows, partitions):
    """Serialise every row into its partition (by customer id) as JSON lines.

    All partitions are kept in memory until the writers take them: this is the
    job's memory peak.
    """
    buckets = [[] for _ in range(partitions)]
    encode = json.JSONEncoder(sort_keys=True, separators=(",", ":")).encode
    for row in rows:
        buckets[row["id"] % partitions].append(encode(row))
    return [("\n".join(lines) + "\n").encode("utf-8") for lines in buckets]


def validate_partition(payload):
    """Cheap per-line sanity check done before shipping (pure Python on purpose)."""
    lines = 0
    revenue = 0
    for line in payload.split(b"\n"):
        if not line:
            continue
        lines += 1
        # The revenue figure feeds the manifest totals; parse only that field.
        start = line.index(b'"mrr_cents":') + 12
        end = line.index(b",", start)
        revenue += int(line[start:end])
    return lines, revenue


def ship_partition(index, payload, output_dir):
    """Compress, checksum and write one partition; runs on a worker thread."""
    lines, revenue = validate_partition(payload)
    compressed = zlib.compress(payload, 6)
    digest = hashlib.sha256(compressed).hexdigest()
    path = os.path.join(output_dir, "customers-%03d.jsonl.z" % index)
    with open(path, "wb") as handle:
        handle.write(compressed)
    return {
        "partition": index,
        "rows": lines,
        "mrr_cents": revenue,
        "raw_bytes": len(payload),
        "compressed_bytes": len(compressed),
        "sha256": digest,
        "worker": threading.current_thread().name,
    }


def export(rows, partitions, workers, output_dir):
    payloads = render_partitions(rows, partitions)
    with ThreadPoolExecutor(max_workers=workers, thread_name_prefix="exporter") as pool:
        futures = [pool.submit(ship_partition, i, p, output_dir) for i, p in enumerate(payloads)]
        # Drop our references so each partition is freed as soon as its worker is done.
        del payloads
        manifest = [f.result() for f in futures]
    with open(os.path.join(output_dir, "manifest.json"), "w") as handle:
        json.dump(manifest, handle, indent=1, sort_keys=True)
    return manifest


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=DEFAULT_ROWS)
    parser.add_argument("--partitions", type=int, default=DEFAULT_PARTITIONS)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--output", help="directory for the partitions (default: a temporary one)")
    args = parser.parse_args()

    started = time.perf_counter()
    if args.output:
        os.makedirs(args.output, exist_ok=True)
        manifest = export(customer_rows(args.rows), args.partitions, args.workers, args.output)
    else:
        with tempfile.TemporaryDirectory(prefix="export-job-") as tmp:
            manifest = export(customer_rows(args.rows), args.partitions, args.workers, tmp)
    elapsed = time.perf_counter() - started

    raw = sum(m["raw_bytes"] for m in manifest)
    packed = sum(m["compressed_bytes"] for m in manifest)
    combined = hashlib.sha256("".join(m["sha256"] for m in manifest).encode()).hexdigest()
    print("export_job: %d rows in %d partitions, %d workers"
          % (sum(m["rows"] for m in manifest), len(manifest), args.workers))
    print("export_job: %.1f MiB raw -> %.1f MiB compressed (%.1f%%)"
          % (raw / 1048576.0, packed / 1048576.0, 100.0 * packed / raw))
    print("export_job: total MRR %.2f EUR, manifest digest %s"
          % (sum(m["mrr_cents"] for m in manifest) / 100.0, combined[:16]))
    print("export_job: %.2f s" % elapsed)


if __name__ == "__main__":
    main()
