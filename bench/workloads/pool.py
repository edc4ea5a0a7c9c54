"""Pool workload: four workers do the work, the parent waits.

With "spawn" every worker is a fresh interpreter, so under the profiler each one pays the
library's start-up; with "fork" (multiprocessing's default on Linux) every worker is a
copy of the parent that connects to it after the fork. Either way each reports its memory
and samples to the parent: this workload shows what a child process costs.

Usage: python pool.py spawn|fork [tasks]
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
    method = sys.argv[1] if len(sys.argv) > 1 else "spawn"
    tasks = int(sys.argv[2]) if len(sys.argv) > 2 else 160
    with multiprocessing.get_context(method).Pool(4) as pool:
        total = sum(pool.map(work, range(tasks), chunksize=4))
    print("%s_pool: %d tasks, checksum %d" % (method, tasks, total))


if __name__ == "__main__":
    main()
