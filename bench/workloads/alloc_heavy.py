"""Allocation-heavy workload: many small and medium allocations of every common kind.

Lists, dicts, strings, bytes, tuples and short-lived objects are created and
dropped in a fixed, seeded pattern, so nearly every step goes through the
allocator. This is the profile where the per-allocation cost of the profiler
shows most. A modest working set (a few tens of MB) stays alive throughout, so
the peak is not trivially the interpreter itself.

Usage: python alloc_heavy.py [rounds]
"""

import random
import sys


class Order(object):
    """Plain object churned in large numbers (instance dict, attribute strings)."""

    def __init__(self, order_id, customer, lines):
        self.order_id = order_id
        self.customer = customer
        self.lines = lines
        self.total = sum(qty * price for _, qty, price in lines)


def make_strings(rng, count):
    # Formatting and joining: many short str objects, some medium ones.
    parts = ["item-%d-%s" % (rng.randrange(10000), "x" * rng.randrange(1, 40)) for _ in range(count)]
    return "|".join(parts).split("|")


def make_bytes(rng, count):
    # Medium bytes/bytearray objects, 64 B to 16 KiB: these leave the small-object
    # allocator and reach malloc directly.
    out = []
    for i in range(count):
        size = 64 << (i % 9)
        chunk = bytearray(size)
        chunk[0] = i & 0xFF
        out.append(bytes(chunk))
    return out


def make_orders(rng, count):
    orders = []
    for order_id in range(count):
        lines = [("sku%04d" % rng.randrange(5000), rng.randrange(1, 9), rng.random() * 100)
                 for _ in range(1 + order_id % 6)]
        orders.append(Order(order_id, "cust%05d" % rng.randrange(20000), lines))
    return orders


def index_orders(orders):
    # Dict churn: build, grow and throw away mappings of different sizes.
    by_customer = {}
    for order in orders:
        by_customer.setdefault(order.customer, []).append(order.order_id)
    return {k: len(v) for k, v in by_customer.items()}


def one_round(rng, keep):
    strings = make_strings(rng, 4000)
    blobs = make_bytes(rng, 900)
    orders = make_orders(rng, 2500)
    counts = index_orders(orders)
    # Keep a slice of each round alive (bounded ring), drop the rest.
    keep.append((strings[::20], blobs[::30], orders[::25]))
    if len(keep) > 40:
        keep.pop(0)
    return len(strings) + len(blobs) + len(orders) + len(counts)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 70
    rng = random.Random(1234)
    keep = []
    created = 0
    for _ in range(rounds):
        created += one_round(rng, keep)
    print("alloc_heavy: %d rounds, %d top-level objects created, %d rounds kept" % (rounds, created, len(keep)))


if __name__ == "__main__":
    main()
