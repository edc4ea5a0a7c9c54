"""Fork-pool workload: four workers of multiprocessing's default context (fork on
Linux) do the work, the parent waits.

Every worker is a copy of the parent, so under the profiler each one connects to the
parent after the fork and reports its memory and samples there; beside spawn_pool, this
workload shows what a forked child process costs.

Usage: python fork_pool.py [tasks]
"""

import multiprocessing
import sys


def work(seed):
    # Some allocation and some arithmetic per task, as a data-processing step would do.
    rows = [(i * seed) % 9973 for i in range(60000)]
    table = {}
    for value in rows:
        table[value % 512] = table.get(value % 512, 0) + value
    blob = bytearray(2 * 1024 * 1024)
    blob[seed % len(blob)] = 1
    return sum(table.values()) + len(blob)


def main():
    tasks = int(sys.argv[1]) if len(sys.argv) > 1 else 160
    with multiprocessing.Pool(4) as pool:
        total = sum(pool.map(work, range(tasks), chunksize=4))
    print("fork_pool: %d tasks, checksum %d" % (tasks, total))


if __name__ == "__main__":
    main()
