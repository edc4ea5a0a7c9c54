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
