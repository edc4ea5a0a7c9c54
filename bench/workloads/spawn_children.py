"""Spawn-children workload: "spawn" children that do nothing, started one after another.

Each child is a fresh interpreter that pays the start-up of a profiled child (the launcher,
the library's start-up, the connection to the parent) and its exit; as the children run
one at a time, their cost adds up instead of hiding behind each other.

Usage: python spawn_children.py [children]
"""

import multiprocessing
import sys


def nothing():
    pass


def main():
    children = int(sys.argv[1]) if len(sys.argv) > 1 else 8
    context = multiprocessing.get_context("spawn")
    for _ in range(children):
        child = context.Process(target=nothing)
        child.start()
        child.join()
        if child.exitcode != 0:
            sys.exit("spawn_children: a child exited with %s" % child.exitcode)
    print("spawn_children: %d children" % children)


if __name__ == "__main__":
    main()
