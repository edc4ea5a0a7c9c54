"""Large-buffer workload: 600 buffers of 8 MiB written page by page, one in ten kept.

The shape of array-heavy data jobs: big blocks come and go, a share of them stays.

Usage: python large_buffers.py [count]
"""

import sys

PAGE = 4096


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 600
    kept = []
    stamp = b"x" * ((8 << 20) // PAGE)
    for i in range(count):
        block = bytearray(8 << 20)
        block[::PAGE] = stamp
        if i % 10 == 0:
            kept.append(block)
    print("large_buffers: %d kept of %d" % (len(kept), count))


if __name__ == "__main__":
    main()
