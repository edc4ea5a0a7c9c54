"""N busy Python threads.

Each thread runs the same pure-Python loop (string and integer work with a few
small allocations), so they contend for the interpreter lock the whole time:
the profiler's per-thread frame tracking and thread sampling see N live
threads. The total work is fixed, independent of N, so the plain run time
stays about the same for 1, 8 or 64 threads.

Usage: python threads.py [N]
"""

import sys
import threading

TOTAL_ITERATIONS = 19_200_000


def busy(thread_index, iterations, results):
    checksum = 0
    words = []
    for i in range(iterations):
        checksum = (checksum * 31 + i + thread_index) & 0xFFFFFFFF
        if i % 64 == 0:
            # A little allocation as well, as real worker code does.
            words.append("w%d" % (checksum & 0xFFF))
            if len(words) > 256:
                del words[:128]
    results[thread_index] = checksum ^ len(words)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 8
    per_thread = TOTAL_ITERATIONS // count
    results = [0] * count
    threads = [threading.Thread(target=busy, args=(i, per_thread, results), name="busy-%d" % i)
               for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    combined = 0
    for r in results:
        combined ^= r
    print("threads: %d threads x %d iterations, combined checksum %08x" % (count, per_thread, combined))


if __name__ == "__main__":
    main()
