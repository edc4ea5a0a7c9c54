"""Growth workload: a bytearray grown by += to 128 MiB, then a bytes copy of it, several times.

Usage: python bytearray_growth.py [rounds]
"""

import sys


def grow(megabytes):
    data = bytearray()
    chunk = b"q" * 16384
    for _ in range(megabytes * 64):
        data += chunk
    return bytes(data[::1024])


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 2
    total = 0
    for _ in range(rounds):
        total += len(grow(128))
    print("bytearray_growth: %d bytes sampled" % total)


if __name__ == "__main__":
    main()
