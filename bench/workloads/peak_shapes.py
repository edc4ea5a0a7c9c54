"""Peak workload: one shape of Python memory built twice and dropped, with the peak it held.

With `tracemalloc` as the second argument the peak printed is tracemalloc's own (what the
program asked for, without the allocator's rounding and free room); with `rss`, how far
the resident set grew above where it stood before the work (what the process held, read
from the kernel); profiled with `reported`, the profiler's (`job_status()["peak_memory_kb"]`).
Each prints "peak <KiB>".

Usage: python peak_shapes.py SHAPE tracemalloc|rss|reported
       python peak_shapes.py --shapes
"""

import sys


def list_append():
    items = []
    for _ in range(4000000):
        items.append(None)
    return len(items)


def bytearray_growth():
    data = bytearray()
    chunk = b"x" * 65536
    for _ in range(64 * 16):
        data += chunk
    return len(data)


def large_buffers():
    held = [bytearray(16 << 20) for _ in range(4)]
    return sum(len(b) for b in held)


def dict_of_strings():
    return len({i: str(i) for i in range(500000)})


def small_tuples():
    return len([(i, i + 0.5) for i in range(400000)])


SHAPES = ("list_append", "bytearray_growth", "large_buffers", "dict_of_strings", "small_tuples")


def main():
    if sys.argv[1:] == ["--shapes"]:
        print("\n".join(SHAPES))
        return
    shape, mode = (sys.argv[1:] + ["", ""])[:2]
    if shape not in SHAPES or mode not in ("tracemalloc", "rss", "reported"):
        sys.exit(__doc__)
    work = globals()[shape]
    if mode == "tracemalloc":
        import tracemalloc

        tracemalloc.start()
        for _ in range(2):
            work()
        print("peak %d" % (tracemalloc.get_traced_memory()[1] // 1024))
    elif mode == "rss":
        import resource

        with open("/proc/self/statm") as statm:
            before = int(statm.read().split()[1]) * resource.getpagesize() // 1024
        for _ in range(2):
            work()
        print("peak %d" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before))
    else:
        from quillbeam.api import job_status

        for _ in range(2):
            work()
        print("peak %d" % job_status()["peak_memory_kb"])


if __name__ == "__main__":
    main()
