"""Growth workload: lists grown one append at a time to millions of items, built and dropped.

The list's item array grows by reallocation, the shape of most data-gathering loops.

Usage: python list_growth.py [rounds]
"""

import sys


def build(count):
    items = []
    for i in range(count):
        items.append(i & 0xFF)
    return items


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    total = 0
    for _ in range(rounds):
        total += len(build(4000000))
    print("list_growth: %d items appended" % total)


if __name__ == "__main__":
    main()
