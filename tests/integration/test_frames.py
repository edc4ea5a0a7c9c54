"""Frame tracking agrees with the interpreter, and fingerprints follow the callstack."""

import pytest


@pytest.mark.smoke
def test_frame_tracking_and_fingerprints(script, profile):
    path = script(
        """
        import ctypes, os, sys, threading
        lib = ctypes.CDLL(os.environ["QUILLBEAM_LIBRARY"])
        lib.quillbeam_get_callstack_fingerprint.restype = ctypes.c_uint64

        def check_deep(n):
            if n:
                return check_deep(n - 1)
            lib.quillbeam_assert_frame_correct()
            return True

        def gen():
            lib.quillbeam_assert_frame_correct()
            yield 1
            lib.quillbeam_assert_frame_correct()
            yield 2

        def here():
            return lib.quillbeam_get_callstack_fingerprint()

        def elsewhere():
            return lib.quillbeam_get_callstack_fingerprint()

        # The same frames at the same places, reached from different callers or call
        # lines: a walk must never reuse what an earlier one found for another path.
        def leaf():
            return lib.quillbeam_get_callstack_fingerprint()

        def down(n):
            if n:
                return down(n - 1)
            first = leaf()
            second = leaf()
            return first, second

        def from_one():
            return down(40)

        def from_two():
            return down(40)

        def in_thread(out):
            out.append(check_deep(30))
            out.append(here())

        print("deep", check_deep(50))
        print("gen", list(gen()))
        same = {here() for _ in range(3)}
        print("same place", len(same))
        print("other place differs", elsewhere() not in same)
        one = [from_one() for _ in range(3)]
        two = from_two()
        print("repeated walk stable", len(set(one)) == 1)
        print("call lines differ", one[0][0] != one[0][1])
        print("callers differ", two[0] != one[0][0] and two[1] != one[0][1])
        out = []
        t = threading.Thread(target=in_thread, args=(out,)); t.start(); t.join()
        print("thread", out[0], out[1] not in same)
        try:
            check_deep(5) and (1 / 0)
        except ZeroDivisionError:
            lib.quillbeam_assert_frame_correct()
            print("after exception ok")
        """
    )
    run = profile(path)
    assert run.returncode == 0, run
    assert run.stdout.splitlines() == [
        "deep True",
        "gen [1, 2]",
        "same place 1",
        "other place differs True",
        "repeated walk stable True",
        "call lines differ True",
        "callers differ True",
        "thread True True",
        "after exception ok",
    ]


# Past its first chunk of frame memory (3.11+), a walk reads the frames down to the first
# one of the chunk it runs in (or, after a walk made while the thread mapped a new chunk,
# down to that walk's innermost frame) and takes the rest from the walk before, until the
# thread unmaps something. The checking build compares every such walk with the whole chain;
# here the same stack must also give the same fingerprint both ways, including after other
# functions took the place of returned frames above that first one. Every version runs it.
DEEP_WALKS = """import ctypes, mmap, os, sys
lib = ctypes.CDLL(os.environ["QUILLBEAM_LIBRARY"])
lib.quillbeam_get_callstack_fingerprint.restype = ctypes.c_uint64
sys.setrecursionlimit(10000)

def leaf(whole):
    if whole:
        # An unmapping: the next walk reads every frame.
        mmap.mmap(-1, 4096).close()
    return lib.quillbeam_get_callstack_fingerprint()

def both_ways():
    return leaf(False), leaf(False), leaf(True)

def other(n):
    return other(n - 1) if n else both_ways()

def down(n, turn):
    if n == 0:
        return [both_ways()]
    if n == turn:
        # Deeper first, then another way down over the frames that returned.
        found = down(n - 1, turn)
        return found + [other(25)] + [down(n - 1, -1)]
    return down(n - 1, turn)

# Three stacks: to the bottom, the other way, and to the bottom from the turn.
for depth, turn in ((2000, 30), (700, 600), (3000, 1)):
    found = down(depth, turn)
    print(depth, [len(set(ways)) for ways in found], len({ways[0] for ways in found}))

# A shorter walk through another caller, then the deeper frames again at the very
# places they had under the first caller: what was kept of them is stale. The
# callers call through C, so that they stand at the same place in both walks.
def inner():
    return lib.quillbeam_get_callstack_fingerprint()

def middle():
    return inner()

def first(then):
    return next(iter(then, None))

def second(then):
    return next(iter(then, None))

fingerprints = [caller(then) for caller, then in
                ((first, middle), (second, lib.quillbeam_get_callstack_fingerprint), (second, middle),
                 (first, middle))]
print("callers differ", len(set(fingerprints[:3])) == 3, fingerprints[3] == fingerprints[0])

# A walk made while mapping memory that holds no frames, then other functions in the
# places of the frames that made it, walked with nothing mapped or unmapped between.
def mapper():
    return mmap.mmap(-1, 1 << 16)

def walker():
    return lib.quillbeam_get_callstack_fingerprint()

def via_map():
    return mapper()

def via_walk():
    return walker()

def after_mapping(whole):
    kept = via_map()
    if whole:
        mmap.mmap(-1, 4096).close()
    return via_walk()

print("after a mapping", after_mapping(False) == after_mapping(True))
"""
DEEP_WALKS_OUTPUT = [
    "2000 [1, 1, 1] 3",
    "700 [1, 1, 1] 3",
    "3000 [1, 1, 1] 3",
    "callers differ True True",
    "after a mapping True",
]


def test_deep_walks_read_in_part_agree_with_whole_ones(script, profile):
    run = profile(script(DEEP_WALKS))
    assert run.returncode == 0, run
    assert run.stdout.splitlines() == DEEP_WALKS_OUTPUT


# Stacks that go down and up unevenly between two walks: generators resumed from other
# callers at other depths, exceptions unwinding, calls back from C, other threads. A walk
# that takes the frames below the lowest level reached since the last one on trust must
# still find the whole chain's callstack (the checking build compares every walk).
UNEVEN_WALKS = """import ctypes, os, sys, threading
lib = ctypes.CDLL(os.environ["QUILLBEAM_LIBRARY"])
lib.quillbeam_get_callstack_fingerprint.restype = ctypes.c_uint64
walk = lib.quillbeam_get_callstack_fingerprint
sys.setrecursionlimit(10000)

def numbers():
    while True:
        walk()
        yield
        walk()

def resume(g, d):
    return next(g) if d == 0 else resume(g, d - 1)

def fail(d):
    if d == 0:
        walk()
        raise ValueError
    return fail(d - 1)

def down(d, g):
    if d % 7 == 0:
        resume(g, d % 13)
    if d % 11 == 0:
        try:
            fail(d % 17)
        except ValueError:
            walk()
    if d % 5 == 0:
        sorted([3, 1, 2], key=lambda x: (walk(), x)[1])
    return walk() if d == 0 else down(d - 1, g)

bottoms = {}
def rounds(n, depths):
    g = numbers()
    for _ in range(n):
        for depth in depths:
            key = (threading.current_thread().name, depth)
            bottoms.setdefault(key, set()).add(down(depth, g))
        for d in (0, 100, 5, 700, 3):
            resume(g, d)

rounds(8, (50, 400, 1200, 30, 900))
threads = [threading.Thread(target=rounds, args=(3, (100, 300, 50))) for _ in range(3)]
for t in threads:
    t.start()
for t in threads:
    t.join()
# One callstack per thread and depth at the bottom, however the walks before it went.
print(len(bottoms), max(len(found) for found in bottoms.values()))
"""
UNEVEN_WALKS_OUTPUT = ["14 1"]


def test_uneven_walks_agree_with_whole_ones(script, profile):
    run = profile(script(UNEVEN_WALKS))
    assert run.returncode == 0, run
    assert run.stdout.splitlines() == UNEVEN_WALKS_OUTPUT
