"""Call-heavy workload: deep recursion and many small function calls.

Every Python call passes through the profiler's frame-evaluation hook, so this
workload shows the per-call cost with almost no allocation in between.

Usage: python call_heavy.py [scale]
"""

import sys

sys.setrecursionlimit(10000)


def fib(n):
    # Naive recursion: about 1.6 calls per unit of result, shallow but very many.
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def descend(depth, acc):
    # Deep recursion: each level is a frame the profiler's callstack walk sees.
    if depth == 0:
        return acc
    return descend(depth - 1, acc + (depth & 7))


def add(a, b):
    return a + b


def scale(x):
    return x * 3


def clamp(x, low, high):
    return low if x < low else high if x > high else x


def pipeline(n):
    # Many tiny calls in a loop, the way small helper functions are used in real code.
    total = 0
    for i in range(n):
        total = add(total, clamp(scale(i), 0, 1000))
    return total


class Visitor(object):
    def visit(self, node):
        return getattr(self, "visit_" + node[0])(node)

    def visit_leaf(self, node):
        return node[1]

    def visit_pair(self, node):
        return self.visit(node[1]) + self.visit(node[2])


def make_tree(depth, value=1):
    if depth == 0:
        return ("leaf", value)
    return ("pair", make_tree(depth - 1, value), make_tree(depth - 1, value + 1))


def main():
    factor = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    results = []
    results.append(fib(25 + (factor > 1)))
    results.append(sum(descend(3000, 0) for _ in range(150 * factor)))
    results.append(pipeline(400000 * factor))
    tree = make_tree(15)
    results.append(sum(Visitor().visit(tree) for _ in range(4 * factor)))
    print("call_heavy: results %s" % ",".join(str(r) for r in results))


if __name__ == "__main__":
    main()
